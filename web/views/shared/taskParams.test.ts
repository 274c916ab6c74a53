// @vitest-environment node
import { describe, expect, test } from 'vitest'
import { compareParam, compareParamKey, geminiResolutionLabel, geminiVariantLabel } from './taskParams'

describe('requested versus actual', () => {
  test.each([
    // requested, actual, shown, mismatch, resolvedAuto
    ['low', 'high', 'high', true, false],
    ['auto', 'high', 'high', false, true],
    ['auto', 'auto', 'auto', false, false],
    ['high', 'high', 'high', false, false],
    ['high', undefined, 'high', false, false],
    ['high', null, 'high', false, false],
    ['high', '', 'high', false, false],
    [2, 1, '1', true, false],
    [2, '2', '2', false, false],
    ['1024x1024', '1024x1536', '1024x1536', true, false],
    [undefined, 'webp', 'webp', true, false],
  ])('%s answered with %s', (requested, actual, shown, mismatch, resolvedAuto) => {
    const comparison = compareParam(requested, actual)
    expect(comparison).toMatchObject({ shown, mismatch, resolvedAuto })
    expect(comparison.actual).toBe(actual === undefined || actual === null || actual === '' ? null : String(actual))
  })

  test('by key, with either side missing', () => {
    expect(compareParamKey('quality', { quality: 'low' }, { quality: 'high' }).mismatch).toBe(true)
    expect(compareParamKey('quality', { quality: 'low' }, undefined).shown).toBe('low')
    expect(compareParamKey('quality', undefined, undefined).shown).toBe('')
  })
})

test.each([
  ['2k', '2K'],
  ['4k', '4K'],
  ['512', '512'],
  ['', '2K'],
  [undefined, '2K'],
])('Gemini resolution %s reads %s', (value, label) => {
  expect(geminiResolutionLabel(value)).toBe(label)
})

test.each([
  ['pro', 'Pro'],
  ['flash', 'Flash'],
  [undefined, 'Flash'],
  ['other', 'Flash'],
])('Gemini variant %s reads %s', (value, label) => {
  expect(geminiVariantLabel(value)).toBe(label)
})
