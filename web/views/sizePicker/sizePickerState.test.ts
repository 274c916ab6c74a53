import { describe, expect, it } from 'vitest'
import {
  customRatioInvalid,
  initialSizePickerState,
  isExtremeRatio,
  showsAdjustmentWarning,
  sizePickerResult,
  type SizePickerState,
} from './sizePickerState'

describe('initialSizePickerState', () => {
  it.each([
    ['auto', true, { mode: 'auto', tier: '1K', ratio: '1:1', width: '1024', height: '1024', customRatio: '16:9' }],
    ['', true, { mode: 'auto' }],
    ['auto', false, { mode: 'ratio', ratio: '4:3' }],
    ['2048x1152', true, { mode: 'ratio', tier: '2K', ratio: '16:9' }],
    ['1024x1024', true, { mode: 'ratio', tier: '1K', ratio: '1:1' }],
    ['2880x2880', true, { mode: 'ratio', tier: '4K', ratio: '1:1' }],
    ['1000x1000', true, { mode: 'resolution', width: '1000', height: '1000', ratio: '1:1', tier: '1K' }],
    ['1000 × 700', false, { mode: 'resolution', width: '1000', height: '700', ratio: '4:3' }],
    ['huge', true, { mode: 'resolution', width: '1024', height: '1024' }],
  ] as const)('from %j (allowAuto %s)', (size, allowAuto, expected) => {
    expect(initialSizePickerState(size, allowAuto)).toMatchObject(expected)
  })
})

const state = (overrides: Partial<SizePickerState>): SizePickerState => ({
  ...initialSizePickerState('auto'),
  ...overrides,
})

describe('sizePickerResult and the warning', () => {
  it.each([
    ['auto', state({ mode: 'auto' }), 'auto', false],
    ['2K 16:9', state({ mode: 'ratio', tier: '2K', ratio: '16:9' }), '2048x1152', false],
    ['1K 21:9', state({ mode: 'ratio', tier: '1K', ratio: '21:9' }), '2384x1024', false],
    ['custom 5:4', state({ mode: 'ratio', ratio: 'custom', customRatio: '5:4' }), '1280x1024', false],
    ['custom 4:1 is extreme', state({ mode: 'ratio', ratio: 'custom', customRatio: '4:1' }), '2880x960', true],
    ['custom abc', state({ mode: 'ratio', ratio: 'custom', customRatio: 'abc' }), '', false],
    ['a preset ignores the custom text', state({ mode: 'ratio', ratio: '1:1', customRatio: 'abc' }), '1024x1024', false],
    ['exact legal dimensions', state({ mode: 'resolution', width: '1024', height: '1536' }), '1024x1536', false],
    ['adjusted dimensions', state({ mode: 'resolution', width: '1000', height: '1000' }), '1008x1008', true],
    ['typed with a fraction reads the integer', state({ mode: 'resolution', width: '1024.7', height: '1024' }), '1024x1024', false],
    ['width 0', state({ mode: 'resolution', width: '0', height: '1024' }), '', false],
    ['empty height', state({ mode: 'resolution', width: '1024', height: '' }), '', false],
    ['letters', state({ mode: 'resolution', width: 'wide', height: '1024' }), '', false],
  ])('%s', (_name, input, result, warning) => {
    expect(sizePickerResult(input)).toBe(result)
    expect(showsAdjustmentWarning(input, sizePickerResult(input))).toBe(warning)
  })
})

it.each([
  ['custom', 'abc', true],
  ['custom', '2.39:1', false],
  ['custom', '0:1', true],
  ['1:1', 'abc', false],
])('customRatioInvalid(ratio %s, text %j) is %s', (ratio, customRatio, expected) => {
  expect(customRatioInvalid(state({ ratio, customRatio }))).toBe(expected)
})

it.each([
  ['4:1', true],
  ['1:3.5', true],
  ['3:1', false],
  ['5:4', false],
  ['x', false],
])('isExtremeRatio(%j) is %s', (text, expected) => {
  expect(isExtremeRatio(text)).toBe(expected)
})
