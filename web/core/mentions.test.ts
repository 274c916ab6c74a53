// @vitest-environment node
import { describe, expect, test } from 'vitest'
import {
  findMentionQuery,
  insertMention,
  isCaretInsideMention,
  mentionLabel,
  mentionMatchesQuery,
  mentionsToProviderText,
  mentionToken,
  remapMentions,
  splitPromptSegments,
  stripMentionMarkers,
  visibleToRawIndex,
} from './mentions'

const S = '\u2063'
const E = '\u2064'
const m = (number: number) => mentionToken(number - 1)
const images = (...ids: string[]) => ids.map((id) => ({ id, dataUrl: '' }))

test('tokens and labels', () => {
  expect(mentionLabel(0)).toBe('@图1')
  expect(mentionToken(2)).toBe(`${S}@图3${E}`)
  expect(stripMentionMarkers(`a ${m(1)} b${S}`)).toBe('a @图1 b')
})

describe('visibleToRawIndex', () => {
  const raw = `ab ${m(1)} c`
  // visible: "ab @图1 c"
  test.each([
    [0, 0],
    [3, 4], // the "@": just after the start marker
    [5, 6], // the digit
    [6, 8], // the blank after the mention, past its end marker
    [8, raw.length], // end of the visible text
    [50, raw.length],
  ])('visible %i maps to raw %i', (visible, expected) => {
    expect(visibleToRawIndex(raw, visible)).toBe(expected)
  })
})

describe('isCaretInsideMention', () => {
  const raw = `x${m(12)}y`
  // visible: "x@图12y"; the mention spans visible 1..5
  test.each([
    [0, false],
    [1, false],
    [2, true],
    [5, true],
    [6, false],
  ])('offset %i is inside: %s', (offset, expected) => {
    expect(isCaretInsideMention(raw, offset)).toBe(expected)
  })
})

describe('findMentionQuery', () => {
  test.each([
    ['see @图2', 8, 1, { start: 4, query: '图2' }],
    ['a @b @', 6, 1, { start: 5, query: '' }],
    ['see @图 2', 9, 1, null],
    ['no at sign', 10, 1, null],
    ['see @图2', 8, 0, null],
    ['@abc', 2, 1, { start: 0, query: 'a' }],
  ])('%j at %i with %i images', (text, caret, count, expected) => {
    expect(findMentionQuery(text, caret, images(...Array.from({ length: count }, (_, i) => `i${i}`)))).toEqual(
      expected,
    )
  })
})

test('mentionMatchesQuery picks images by number and label', () => {
  const matching = (query: string) =>
    Array.from({ length: 16 }, (_, index) => index).filter((index) => mentionMatchesQuery(query, index)).map((i) => i + 1)
  expect(matching('1')).toEqual([1, 10, 11, 12, 13, 14, 15, 16])
  expect(matching('图')).toHaveLength(16)
  expect(matching(' ')).toHaveLength(16)
  expect(matching('图1')).toEqual([1, 10, 11, 12, 13, 14, 15, 16])
  expect(matching('图2')).toEqual([2])
  expect(matching('x')).toEqual([])
})

test('insertMention replaces the query with a token and places the caret after the label', () => {
  const raw = `${m(1)} and @`
  // visible: "@图1 and @"; replace the trailing "@" (visible 8..9) by image 2
  expect(insertMention(raw, 8, 9, 1)).toEqual({ prompt: `${m(1)} and ${m(2)}`, cursor: 11 })
  expect(insertMention('', 0, 0, 0)).toEqual({ prompt: m(1), cursor: 3 })
})

test.each([
  // visible "ab@图1": a mention typed right before the existing one keeps both whole
  ['at a mention\'s leading edge', `ab${m(1)}`, 2, 2, `ab${m(2)}${m(1)}`],
  // visible "ab@@图1": the query "@" right before a mention is replaced, the mention kept
  ['replacing a query that ends at a mention', `ab@${m(1)}`, 2, 3, `ab${m(2)}${m(1)}`],
  ['at the very start', `${m(1)}`, 0, 0, `${m(2)}${m(1)}`],
])('insertMention %s never cuts a marker off its mention', (_case, raw, start, end, prompt) => {
  expect(insertMention(raw, start, end, 1).prompt).toBe(prompt)
})

describe('remapMentions', () => {
  test('removing the first of three images renumbers and marks the removed one', () => {
    const before = images('a', 'b', 'c')
    const after = images('b', 'c')
    expect(remapMentions(`${m(1)} ${m(2)} ${m(3)}`, before, after)).toBe(`@已移除图片 ${m(1)} ${m(2)}`)
  })

  test('a mention without an old image stays as it is', () => {
    expect(remapMentions(`${m(5)}`, images('a'), images('a'))).toBe(m(5))
  })

  test('an equivalent id keeps the mention on the replacement', () => {
    const before = images('a', 'b')
    const after = images('edited-b', 'a')
    expect(remapMentions(`${m(2)} on ${m(1)}`, before, after, { b: 'edited-b' })).toBe(`${m(1)} on ${m(2)}`)
  })

  test('reordering swaps numbers', () => {
    expect(remapMentions(`${m(1)}${m(2)}`, images('a', 'b'), images('b', 'a'))).toBe(`${m(2)}${m(1)}`)
  })

  test('prototype names in the map are not treated as entries', () => {
    expect(remapMentions(m(1), images('constructor'), images('constructor'), {})).toBe(m(1))
  })
})

describe('splitPromptSegments', () => {
  test('mentions of existing images become segments, others stay in the text', () => {
    const raw = `put ${m(1)} next to ${m(3)}, like ${m(2)}`
    expect(splitPromptSegments(raw, images('a', 'b'))).toEqual([
      { type: 'text', text: 'put ' },
      { type: 'mention', text: '@图1', imageIndex: 0 },
      { type: 'text', text: ' next to @图3, like ' },
      { type: 'mention', text: '@图2', imageIndex: 1 },
    ])
  })

  test('a text without segments yields one text segment', () => {
    expect(splitPromptSegments('', images('a'))).toEqual([{ type: 'text', text: '' }])
    expect(splitPromptSegments(`${S}${E}`, images())).toEqual([{ type: 'text', text: '' }])
  })

  test('adjacent mentions leave out empty text', () => {
    expect(splitPromptSegments(`${m(1)}${m(1)}`, images('a'))).toEqual([
      { type: 'mention', text: '@图1', imageIndex: 0 },
      { type: 'mention', text: '@图1', imageIndex: 0 },
    ])
  })
})

describe('mentionsToProviderText', () => {
  test.each([
    [`use ${m(3)}`, 2, 'use @图3'],
    [`use ${m(3)}`, 3, 'use [image 3]'],
    [`use ${m(3)}`, undefined, 'use [image 3]'],
    [`${m(1)} and ${m(2)}`, 2, '[image 1] and [image 2]'],
    [`stray ${S}marker${E}`, 1, `stray ${S}marker${E}`],
    [`${S}@图0${E}`, 2, '@图0'],
  ])('%j with %s images', (raw, count, expected) => {
    expect(mentionsToProviderText(raw, count)).toBe(expected)
  })
})
