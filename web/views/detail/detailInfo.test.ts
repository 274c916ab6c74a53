// @vitest-environment node
import { describe, expect, test } from 'vitest'
import { defaultParams } from '../../core/settings'
import { makeTask } from '../../test/appHarness'
import {
  chipRowOffset,
  counterText,
  createdAtLine,
  hasSource,
  paramCells,
  revisedPromptToShow,
  sourceParts,
  wrapIndex,
} from './detailInfo'

const cellText = (cells: ReturnType<typeof paramCells>) =>
  cells.map((cell) => `${cell.label} ${cell.value}${cell.badge ? ` | ${cell.actual} (${cell.badge})` : ''}`)

describe('parameter cells', () => {
  test('OpenAI: requested auto resolved is grey, a changed concrete value is yellow', () => {
    const task = makeTask({
      params: { ...defaultParams, quality: 'low', size: 'auto', output_format: 'jpeg', output_compression: 80, n: 2 },
      actualParams: { ...defaultParams, quality: 'high', size: '1024x1024', output_format: 'jpeg', n: 1 },
    })
    expect(cellText(paramCells(task, undefined))).toEqual([
      '尺寸 auto | 1024x1024 (resolved)',
      '质量 low | high (mismatch)',
      '格式 jpeg',
      '审核 auto',
      '数量 2 | 1 (mismatch)',
      '压缩率 80',
    ])
  })

  test('per-image values win over the task values, except the count', () => {
    const task = makeTask({
      outputImages: ['one', 'two'],
      params: { ...defaultParams, quality: 'auto', n: 2 },
      actualParams: { ...defaultParams, quality: 'medium', n: 2 },
      actualParamsByImage: { two: { quality: 'high', size: '1536x1024', n: 1 } },
    })
    expect(cellText(paramCells(task, 'one'))).toEqual(['尺寸 auto', '质量 auto | medium (resolved)', '格式 png', '审核 auto', '数量 2'])
    expect(cellText(paramCells(task, 'two'))).toEqual([
      '尺寸 auto | 1536x1024 (resolved)',
      '质量 auto | high (resolved)',
      '格式 png',
      '审核 auto',
      '数量 2',
    ])
  })

  test('Gemini: ratio, resolution, variant and count', () => {
    const task = makeTask({
      apiProviderType: 'gemini',
      params: { ...defaultParams, geminiAspectRatio: '', geminiResolution: '4k', geminiVariant: 'pro', n: 2 },
      actualParams: { ...defaultParams, n: 1 },
    })
    expect(cellText(paramCells(task, undefined))).toEqual(['比例 1:1', '分辨率 4K', '模型 Pro', '数量 2 | 1 (mismatch)'])
  })
})

describe('source line', () => {
  test.each([
    [{}, ['本地后端', '默认配置', 'gpt-image-2']],
    [{ apiProfileName: '', apiModel: '' }, ['本地后端', '未知配置', '未知模型']],
    [
      { apiProviderType: 'gemini', params: { ...defaultParams, geminiVariant: 'pro', geminiAspectRatio: '16:9', geminiResolution: '4k' } },
      ['本地后端', '默认配置', 'gemini-3.0-pro-image_16-9_4k'],
    ],
    [
      { apiProviderType: 'gemini', params: { ...defaultParams, geminiAspectRatio: '', geminiResolution: '' } },
      ['本地后端', '默认配置', 'gemini-3.1-flash-image_1-1_2k'],
    ],
  ] as const)('%o', (overrides, parts) => {
    expect(sourceParts(makeTask(overrides as Parameters<typeof makeTask>[0]))).toEqual(parts)
  })

  test('shown only when the task names a provider, profile or model', () => {
    expect(hasSource(makeTask())).toBe(true)
    expect(hasSource(makeTask({ apiProvider: '' as 'backend', apiProfileName: '', apiModel: '' }))).toBe(false)
    expect(hasSource(makeTask({ apiProvider: '' as 'backend', apiProfileName: '', apiModel: 'm' }))).toBe(true)
  })
})

test.each([
  ['  a fox  ', { one: 'a fox' }, 'one', null],
  ['a fox', { one: '  A red fox in snow \n' }, 'one', 'A red fox in snow'],
  ['a fox', { one: '   ' }, 'one', null],
  ['a fox', { one: 'A red fox' }, 'two', null],
  ['a fox', undefined, 'one', null],
  ['a fox', { one: 'A red fox' }, undefined, null],
] as const)('prompt %j with revised %o for %s shows %j', (prompt, revised, shown, expected) => {
  expect(revisedPromptToShow({ prompt, revisedPromptByImage: revised }, shown)).toBe(expected)
})

test('created-at line in the zh-CN convention, with the duration when there is one', () => {
  const createdAt = new Date(2025, 2, 14, 9, 5, 7).getTime()
  expect(createdAtLine(createdAt, '01:05')).toBe('创建于 2025/3/14 09:05:07 · 耗时 01:05')
  expect(createdAtLine(createdAt, null)).toBe('创建于 2025/3/14 09:05:07')
})

test.each([
  [300, 100, 200],
  [105, 100, 8],
  [100, 100, 8],
  [50, 100, 8],
])('image at %d in a half at %d: chips at %d', (imageLeft, halfLeft, offset) => {
  expect(chipRowOffset(imageLeft, halfLeft)).toBe(offset)
})

test('output browsing wraps both ways', () => {
  const seen = [0, 1, 2, 3].map((step) => counterText(wrapIndex(step, 3), 3))
  expect(seen).toEqual(['1 / 3', '2 / 3', '3 / 3', '1 / 3'])
  expect(wrapIndex(-1, 3)).toBe(2)
  expect(wrapIndex(5, 0)).toBe(0)
})
