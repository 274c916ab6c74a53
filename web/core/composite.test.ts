import { describe, expect, test } from 'vitest'
import { makeTask } from '../test/appHarness'
import { compositeFormat, hasRawOutputs, shownOutputs } from './composite'
import { defaultParams } from './settings'

describe('compositeFormat', () => {
  test.each([
    ['OpenAI PNG drops any compression', 'openai', 'png', 80, 'data:image/jpeg;base64,', { format: 'png', compression: null }],
    ['OpenAI JPEG keeps its compression', 'openai', 'jpeg', 80, 'data:image/png;base64,', { format: 'jpeg', compression: 80 }],
    ['OpenAI WebP without compression', 'openai', 'webp', null, undefined, { format: 'webp', compression: null }],
    ['OpenAI compression is kept within 0-100', 'openai', 'webp', 150, undefined, { format: 'webp', compression: 100 }],
    ['an unknown format is stored as PNG', 'openai', 'tiff', 50, undefined, { format: 'png', compression: null }],
    ['Gemini keeps a JPEG a JPEG', 'gemini', 'webp', 70, 'data:image/jpeg;base64,', { format: 'jpeg', compression: null }],
    ['Gemini keeps a WebP a WebP', 'gemini', 'png', null, 'data:IMAGE/WEBP;base64,', { format: 'webp', compression: null }],
    ['Gemini stores anything else as PNG', 'gemini', 'jpeg', 70, 'data:image/gif;base64,', { format: 'png', compression: null }],
  ] as const)('%s', (_case, type, format, compression, dataUrl, expected) => {
    const task = makeTask({ apiProviderType: type, params: { ...defaultParams, output_format: format, output_compression: compression } })
    expect(compositeFormat(task, dataUrl)).toEqual(expected)
  })
})

describe('shownOutputs', () => {
  test.each([
    ['composited outputs, composite asked', ['c1', 'c2'], ['r1', 'r2'], false, ['c1', 'c2'], true],
    ['composited outputs, raw asked', ['c1', 'c2'], ['r1', 'r2'], true, ['r1', 'r2'], true],
    ['partly composited, raw asked', ['c1', 'r2'], ['r1', 'r2'], true, ['r1', 'r2'], true],
    ['no raw outputs', ['o1'], undefined, true, ['o1'], false],
    ['raw list of another length is ignored', ['c1', 'c2'], ['r1'], true, ['c1', 'c2'], false],
    ['raw list equal to the outputs offers nothing', ['o1'], ['o1'], true, ['o1'], false],
  ])('%s', (_case, outputImages, rawOutputImages, raw, expected, offered) => {
    const task = makeTask({ outputImages, ...(rawOutputImages ? { rawOutputImages } : {}) })
    expect(shownOutputs(task, raw)).toEqual(expected)
    expect(hasRawOutputs(task)).toBe(offered)
  })
})
