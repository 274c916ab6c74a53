import { describe, expect, it } from 'vitest'
import { mentionToken } from '../../core/mentions'
import { activeMentionQuery, mentionCandidates, mentionPopupLeft, moveHighlight } from './autocomplete'

const two = [{ id: 'a' }, { id: 'b' }]

describe('activeMentionQuery', () => {
  const M1 = mentionToken(0)
  it.each([
    ['a bare @', '画@', 2, two, { start: 1, query: '' }],
    ['@ and a digit', '画@2', 3, two, { start: 1, query: '2' }],
    ['a blank after @', '画@ ', 3, two, null],
    ['no @', '画画', 2, two, null],
    ['no images', '画@', 2, [], null],
    ['caret inside a tag', `x${M1}`, 2, two, null],
    ['caret right after a tag', `x${M1}`, 4, two, null],
    ['caret before a tag', `@${M1}`, 1, two, { start: 0, query: '' }],
    ['query after a tag and a blank', `${M1} @图`, 7, two, { start: 4, query: '图' }],
    ['caret before the @', '画@2', 1, two, null],
  ])('%s', (_name, raw, caret, images, expected) => {
    expect(activeMentionQuery(raw, caret, images)).toEqual(expected)
  })
})

describe('mentionCandidates', () => {
  it.each([
    ['', 2, [0, 1]],
    ['2', 2, [1]],
    ['图', 3, [0, 1, 2]],
    ['图2', 3, [1]],
    ['1', 12, [0, 9, 10, 11]],
    ['x', 3, []],
  ])('query %j over %s images', (query, count, expected) => {
    expect(mentionCandidates(query, count)).toEqual(expected)
  })
})

it.each([
  [0, 3, 1, 1],
  [2, 3, 1, 0],
  [0, 3, -1, 2],
  [1, 3, -1, 0],
  [0, 0, 1, 0],
] as const)('moveHighlight(%s of %s by %s) = %s', (current, count, step, expected) => {
  expect(moveHighlight(current, count, step)).toBe(expected)
})

describe('mentionPopupLeft', () => {
  // editor at x = 300 in a 1280 px window: the popup (256 px) fits while its left stays at or
  // below 1280 - 8 - 256 - 300 = 716
  it.each([
    ['at the caret', 120, 300, 1280, 120],
    ['at the start of the line', 0, 300, 1280, 0],
    ['just fits', 716, 300, 1280, 716],
    ['near the right edge', 800, 300, 1280, 716],
    ['past the right edge', 980, 300, 1280, 716],
    ['a window narrower than editor and popup', 200, 20, 240, -12],
  ])('%s', (_name, caret, editorLeft, viewport, expected) => {
    expect(mentionPopupLeft(caret, editorLeft, viewport)).toBe(expected)
  })
})
