// @vitest-environment node
import { describe, expect, test } from 'vitest'
import { defaultParams } from './settings'
import {
  changedParams,
  clampImageCount,
  inputImageLimit,
  legalizeSize,
  MAX_EDGE,
  MAX_PIXELS,
  MIN_PIXELS,
  normalizeParams,
  normalizeSizeText,
  parseRatio,
  ratioLabel,
  ratioOptions,
  sizeForTierAndRatio,
  sizeTiers,
  splitSizeText,
  tierAndRatioOfSize,
} from './sizes'

describe('legalizeSize', () => {
  test.each([
    [100, 100, 816, 816],
    [1000, 1000, 1008, 1008],
    [800, 600, 944, 720],
    [5000, 1000, 2304, 768],
    [3000, 100, 1408, 480],
    [4000, 4000, 2880, 2880],
    [1024, 1536, 1024, 1536],
    [0, 0, 816, 816],
  ])('%i x %i gives %i x %i', (width, height, wantWidth, wantHeight) => {
    expect(legalizeSize(width, height)).toEqual({ width: wantWidth, height: wantHeight })
  })

  test('results obey every rule over a spread of inputs', () => {
    for (const width of [1, 17, 333, 1024, 2500, 3841, 9000]) {
      for (const height of [1, 99, 640, 2048, 5555, 12000]) {
        const size = legalizeSize(width, height)
        expect(size.width % 16, `${width}x${height}`).toBe(0)
        expect(size.height % 16).toBe(0)
        expect(Math.max(size.width, size.height)).toBeLessThanOrEqual(MAX_EDGE)
        expect(size.width * size.height).toBeLessThanOrEqual(MAX_PIXELS)
        expect(size.width * size.height).toBeGreaterThanOrEqual(MIN_PIXELS)
      }
    }
  })
})

describe('normalizeSizeText', () => {
  test.each([
    ['  1000 × 1000 ', '1008x1008'],
    ['1024X1536', '1024x1536'],
    ['800 x 600', '944x720'],
    ['auto', 'auto'],
    ['  big one  ', 'big one'],
    ['1024x', '1024x'],
    ['', ''],
  ])('%j gives %j', (input, expected) => {
    expect(normalizeSizeText(input)).toBe(expected)
  })

  test('splitSizeText keeps the typed numbers', () => {
    expect(splitSizeText(' 1000 × 0999 ')).toEqual({ width: '1000', height: '0999' })
    expect(splitSizeText('1000:999')).toBeNull()
  })
})

describe('parseRatio', () => {
  test.each([
    ['16:9', { width: 16, height: 9 }],
    [' 2.39 : 1 ', { width: 2.39, height: 1 }],
    ['4x3', { width: 4, height: 3 }],
    ['5×4', { width: 5, height: 4 }],
    ['0:1', null],
    ['1:', null],
    ['-1:2', null],
    ['.5:1', null],
    ['wide', null],
  ])('%j gives %j', (input, expected) => {
    expect(parseRatio(input)).toEqual(expected)
  })
})

describe('ratioLabel', () => {
  test.each([
    [1024, 1536, '2:3'],
    [1920, 1080, '16:9'],
    [1824, 1024, '≈16:9'],
    [1360, 1024, '≈4:3'],
    [1024, 1200, '≈1:1'],
    [1000, 700, '≈7:5'],
    [1280, 1000, '≈9:7'],
    [2000, 1000, '2:1'],
    [0, 100, ''],
    [100, Number.NaN, ''],
    [3000, 1000, '3:1'],
    [1009, 97, '1009:97'],
  ])('%s x %s gives %j', (width, height, expected) => {
    expect(ratioLabel(width, height)).toBe(expected)
  })
})

describe('sizeForTierAndRatio', () => {
  const table: Record<string, [string, string, string]> = {
    '1:1': ['1024x1024', '2048x2048', '2880x2880'],
    '3:2': ['1536x1024', '2048x1360', '3520x2336'],
    '2:3': ['1024x1536', '1360x2048', '2336x3520'],
    '16:9': ['1824x1024', '2048x1152', '3840x2160'],
    '9:16': ['1024x1824', '1152x2048', '2160x3840'],
    '4:3': ['1360x1024', '2048x1536', '3312x2480'],
    '3:4': ['1024x1360', '1536x2048', '2480x3312'],
    '21:9': ['2384x1024', '2048x880', '3840x1648'],
  }

  test('matches the picker table for every tier and preset ratio', () => {
    const produced: Record<string, string[]> = {}
    for (const { value } of ratioOptions) {
      produced[value] = sizeTiers.map((tier) => sizeForTierAndRatio(tier, value) ?? 'none')
    }
    expect(produced).toEqual(table)
  })

  test('an unreadable ratio gives none', () => {
    expect(sizeForTierAndRatio('2K', 'square')).toBeNull()
  })

  test.each([
    ['2048x1152', { tier: '2K', ratio: '16:9' }],
    [' 1024 × 1024 ', { tier: '1K', ratio: '1:1' }],
    ['4000x4000', { tier: '4K', ratio: '1:1' }],
    ['1000x1000', null],
    ['auto', null],
  ])('tier and ratio of %j', (size, expected) => {
    expect(tierAndRatioOfSize(size)).toEqual(expected)
  })
})

describe('parameter helpers', () => {
  test.each([
    [0, 1],
    [7.9, 5],
    [2.9, 2],
    [-3, 1],
    [Number.NaN, 1],
    ['3', 1],
    [undefined, 1],
  ])('clampImageCount(%s, 5) is %i', (value, expected) => {
    expect(clampImageCount(value, 5)).toBe(expected)
  })

  test('normalizeParams legalises the size, clamps n and drops compression for png', () => {
    expect(
      normalizeParams({ ...defaultParams, size: ' 1000 × 1000 ', n: 7.9, output_format: 'png', output_compression: 80 }),
    ).toEqual({ ...defaultParams, size: '1008x1008', n: 5, output_compression: null })
    expect(normalizeParams({ ...defaultParams, size: '   ', output_format: 'webp', output_compression: 80 })).toEqual({
      ...defaultParams,
      size: 'auto',
      output_format: 'webp',
      output_compression: 80,
    })
  })

  test('changedParams lists only the members that differ', () => {
    const next = { ...defaultParams, size: '1024x1024', n: 2 }
    expect(changedParams(defaultParams, next)).toEqual({ size: '1024x1024', n: 2 })
    expect(changedParams(defaultParams, { ...defaultParams })).toEqual({})
  })

  test.each([
    ['gemini', 14],
    ['openai', 16],
    ['something', 16],
  ])('inputImageLimit(%s) is %i', (type, limit) => {
    expect(inputImageLimit(type)).toBe(limit)
  })
})
