import { describe, expect, it } from 'vitest'
import { mentionToken, spliceIndex } from '../../core/mentions'
import {
  caretTarget,
  copiedText,
  insertMentionAt,
  insertTextAt,
  normalizeLineBreaks,
  offsetOutsideEditor,
  snapInsideTag,
  type CaretPiece,
} from './caret'

const M1 = mentionToken(0)
const M2 = mentionToken(1)

describe('snapInsideTag', () => {
  it.each([
    // offset inside a tag of 3 visible characters ("@图1")
    [0, 'caret', 0],
    [1, 'caret', 0],
    [1.5, 'caret', 3],
    [2, 'caret', 3],
    [3, 'caret', 3],
    [2, 'start', 0],
    [1, 'end', 3],
  ] as const)('offset %s as %s snaps to %s', (offset, edge, expected) => {
    expect(snapInsideTag(offset, 3, edge)).toBe(expected)
  })
})

describe('offsetOutsideEditor', () => {
  it.each([
    ['precedes', 'caret', 0],
    ['precedes', 'end', 0],
    ['follows', 'start', 12],
    ['follows', 'caret', 12],
    ['other', 'start', 0],
    ['other', 'caret', 0],
    ['other', 'end', 12],
  ] as const)('%s as %s reads %s', (relation, edge, expected) => {
    expect(offsetOutsideEditor(relation, edge, 12)).toBe(expected)
  })
})

describe('caretTarget', () => {
  const pieces: CaretPiece[] = [
    { kind: 'text', length: 4 },
    { kind: 'tag', length: 3 },
    { kind: 'text', length: 2 },
  ]
  it.each([
    [0, { piece: 0, place: 'at', offset: 0 }],
    [4, { piece: 0, place: 'at', offset: 4 }],
    [5, { piece: 1, place: 'before' }],
    [6, { piece: 1, place: 'after' }],
    [7, { piece: 1, place: 'after' }],
    [8, { piece: 2, place: 'at', offset: 1 }],
    [9, { piece: 2, place: 'at', offset: 2 }],
    [50, { piece: 2, place: 'at', offset: 2 }],
    [-3, { piece: 0, place: 'at', offset: 0 }],
  ])('visible offset %s lands at %o', (offset, expected) => {
    expect(caretTarget(pieces, offset)).toEqual(expected)
  })

  it.each([
    [[], 3, { piece: -1, place: 'after' }],
    [[{ kind: 'tag', length: 3 }], 0, { piece: 0, place: 'before' }],
    [[{ kind: 'tag', length: 3 }], 9, { piece: 0, place: 'after' }],
    [[{ kind: 'tag', length: 3 }, { kind: 'tag', length: 3 }], 3, { piece: 0, place: 'after' }],
    [[{ kind: 'tag', length: 3 }, { kind: 'tag', length: 3 }], 4, { piece: 1, place: 'before' }],
  ] as const)('edge layout %o at %s', (layout, offset, expected) => {
    expect(caretTarget(layout, offset)).toEqual(expected)
  })
})

describe('copiedText', () => {
  const raw = `画${M1} 和 ${M2}的猫`
  // visible: 画@图1 和 @图2的猫 (0..12)
  it.each([
    ['a lone tag', 1, 4, '@图1'],
    ['a tag with blanks around it, trimmed', 1, 5, '@图1'],
    ['a tag with blanks on both sides', 6, 10, '@图2'],
    ['text and a tag, untrimmed, no markers', 0, 6, '画@图1 和'],
    ['all of it', 0, 12, '画@图1 和 @图2的猫'],
    ['reversed range', 4, 1, '@图1'],
    ['plain text keeps its blanks', 4, 7, ' 和 '],
  ])('%s', (_name, start, end, expected) => {
    expect(copiedText(raw, start, end)).toBe(expected)
  })
})

describe('splicing at visible offsets', () => {
  const raw = `a${M1}b`
  it.each([
    [0, 0],
    [1, 1], // the tag's leading edge: before its start marker
    [4, 6], // right after the tag: after its end marker
    [5, 7],
  ])('spliceIndex at %s is %s', (offset, expected) => {
    expect(spliceIndex(raw, offset)).toBe(expected)
  })

  it.each([
    ['before a tag keeps the tag whole', 1, 1, 'X', `aX${M1}b`, 2],
    ['after a tag', 4, 4, 'X', `a${M1}Xb`, 5],
    ['over a selected tag', 1, 4, 'X', 'aXb', 2],
    ['a range ending at a tag edge', 0, 1, 'XY', `XY${M1}b`, 2],
    ['at the end', 5, 5, '\n', `a${M1}b\n`, 6],
  ])('insertTextAt %s', (_name, start, end, text, prompt, cursor) => {
    expect(insertTextAt(raw, start, end, text)).toEqual({ prompt, cursor })
  })

  it('insertMentionAt replaces an @query by the marked mention and puts the caret after it', () => {
    // visible "a@图1b@2" with the caret at the end; "@2" starts at 5
    expect(insertMentionAt(`a${M1}b@2`, 5, 7, 1)).toEqual({ prompt: `a${M1}b${M2}`, cursor: 8 })
  })

  it('insertMentionAt right before a tag does not split it', () => {
    expect(insertMentionAt(raw, 1, 1, 1)).toEqual({ prompt: `a${M2}${M1}b`, cursor: 4 })
  })
})

it.each([
  ['a\r\nb', 'a\nb'],
  ['a\rb\r\r\nc', 'a\nb\n\nc'],
  ['plain', 'plain'],
])('normalizeLineBreaks(%j)', (text, expected) => {
  expect(normalizeLineBreaks(text)).toBe(expected)
})
