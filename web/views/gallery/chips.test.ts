// @vitest-environment node
import { expect, test } from 'vitest'
import { defaultParams } from '../../core/settings'
import { makeTask } from '../../test/appHarness'
import { taskChips } from './chips'

const text = (overrides: Parameters<typeof makeTask>[0]) =>
  taskChips(makeTask(overrides)).map((chip) =>
    [chip.label, chip.value].filter(Boolean).join(' ') + (chip.mismatch ? ' !' : ''),
  )

test.each([
  ['a default OpenAI task shows only its profile', {}, ['默认配置']],
  ['the provider stands in for a missing profile name', { apiProfileName: '' }, ['backend']],
  ['a non-default model gets a chip', { apiModel: 'gpt-image-1' }, ['默认配置', 'gpt-image-1']],
  ['an empty model gets none', { apiModel: '' }, ['默认配置']],
  ['a mask adds the partial-edit chip', { maskImageId: 'm' }, ['默认配置', '局部重绘']],
  [
    'requested values other than the defaults',
    { params: { ...defaultParams, quality: 'high', size: '1024x1536', output_format: 'webp', n: 3 } },
    ['默认配置', '质量 high', '尺寸 1024x1536', '格式 webp', '数量 3'],
  ],
  [
    'the actual value is shown when present',
    {
      params: { ...defaultParams, quality: 'high', n: 2 },
      actualParams: { ...defaultParams, quality: 'high', n: 2, size: '1024x1024' },
    },
    ['默认配置', '质量 high', '数量 2'],
  ],
  [
    'mismatches show even for default requests, flagged',
    {
      params: { ...defaultParams, quality: 'low', output_format: 'png', n: 2 },
      actualParams: { ...defaultParams, quality: 'high', output_format: 'jpeg', n: 1 },
    },
    ['默认配置', '质量 high !', '格式 jpeg !', '数量 1 !'],
  ],
  [
    'an auto request resolved by the provider is no mismatch and no chip',
    { params: { ...defaultParams }, actualParams: { ...defaultParams, quality: 'high', size: '1024x1024' } },
    ['默认配置'],
  ],
  [
    'Gemini tasks show ratio, resolution and variant, never the OpenAI model chip',
    {
      apiProviderType: 'gemini',
      apiModel: 'gemini-x',
      params: { ...defaultParams, geminiAspectRatio: '16:9', geminiResolution: '4k', geminiVariant: 'pro' },
    },
    ['默认配置', '比例 16:9', '分辨率 4K', '模型 Pro'],
  ],
  [
    'Gemini defaults',
    { apiProviderType: 'gemini', params: { ...defaultParams, geminiAspectRatio: '', geminiResolution: '', n: 2 } },
    ['默认配置', '比例 1:1', '分辨率 2K', '模型 Flash', '数量 2'],
  ],
] as const)('%s', (_, overrides, expected) => {
  expect(text(overrides as Parameters<typeof makeTask>[0])).toEqual(expected)
})
