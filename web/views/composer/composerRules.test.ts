import { describe, expect, it } from 'vitest'
import { defaultParams, normalizeSettings, type GenerationParams } from '../../core/settings'
import { createInitialAppState } from '../../core/store'
import type { TaskRecord } from '../../core/tasks'
import { makeTask } from '../../test/appHarness'
import {
  clearDialogRequest,
  collapsedSummary,
  commitCompressionText,
  commitCountText,
  countExceedsLimit,
  deriveComposer,
  editorHeight,
  enterKeyAction,
  handleSwipe,
  paramsCorrection,
  planIntake,
  submitButtonState,
  type ComposerInputs,
} from './composerRules'

const openai = { id: 'o1', name: 'OpenAI', type: 'openai', model: 'gpt-image-2', hasApiKey: true }
const gemini = { id: 'g1', name: 'Gemini', type: 'gemini', model: 'gemini-img', hasApiKey: true }
const adb = { id: 'a1', name: 'ADB', type: 'openai', mode: 'adb', model: 'gpt-image-2', hasApiKey: true }
const keyless = { id: 'k1', name: 'No key', type: 'openai', model: 'gpt-image-2', hasApiKey: false }

function inputs(overrides: Partial<ComposerInputs> & { profiles?: object[]; active?: string; reuse?: boolean } = {}): ComposerInputs {
  const { profiles = [openai], active, reuse = false, ...rest } = overrides
  const settings = normalizeSettings({ profiles, activeProfileId: active ?? (profiles[0] as { id: string })?.id, reuseTaskApiProfileTemporarily: reuse })
  return { ...createInitialAppState(), settings, prompt: 'a cat', ...rest }
}

const images = (count: number) => Array.from({ length: count }, (_, index) => ({ id: `i${index}`, dataUrl: '' }))

describe('deriveComposer', () => {
  it.each([
    ['ready', inputs(), { configured: true, busy: false, canSubmit: true, limit: 16, gemini: false }],
    ['blank prompt', inputs({ prompt: '  \n ' }), { canSubmit: false }],
    ['no profiles: the built-in profile has no key', inputs({ profiles: [] }), { configured: false, canSubmit: false }],
    ['a profile without a key', inputs({ profiles: [keyless] }), { configured: false }],
    ['a running task', inputs({ tasks: [makeTask({ status: 'running' })] as TaskRecord[] }), { busy: true, canSubmit: false }],
    ['gemini limit', inputs({ profiles: [gemini], inputImages: images(14) }), { gemini: true, limit: 14, atLimit: true, canSubmit: true }],
    ['over the gemini limit', inputs({ profiles: [gemini], inputImages: images(15) }), { overLimit: true, canSubmit: false }],
    ['restricted quality under adb', inputs({ profiles: [adb] }), { restrictedQuality: true }],
    [
      'borrowed profile decides the type',
      inputs({ profiles: [openai, gemini], active: 'o1', reuse: true, reusedTaskApiProfileId: 'g1' }),
      { gemini: true, limit: 14 },
    ],
    [
      'borrowing ignored while the option is off',
      inputs({ profiles: [openai, gemini], active: 'o1', reusedTaskApiProfileId: 'g1' }),
      { gemini: false },
    ],
    [
      'mask target index',
      inputs({ inputImages: images(3), maskDraft: { targetImageId: 'i0', maskDataUrl: 'm', updatedAt: 1 } }),
      { maskTargetIndex: 0 },
    ],
  ])('%s', (_name, state, expected) => {
    expect(deriveComposer(state)).toMatchObject(expected)
  })
})

describe('paramsCorrection', () => {
  const params = (overrides: Partial<GenerationParams>) => ({ ...defaultParams, ...overrides })
  it.each([
    ['already normal', params({}), false, {}],
    ['size legalised', params({ size: '1000x1000' }), false, { size: '1008x1008' }],
    ['empty size becomes auto', params({ size: ' ' }), false, { size: 'auto' }],
    ['count clamped', params({ n: 9 }), false, { n: 5 }],
    ['png clears compression', params({ output_format: 'png', output_compression: 80 }), false, { output_compression: null }],
    ['jpeg keeps compression', params({ output_format: 'jpeg', output_compression: 150 }), false, {}],
    ['restricted quality auto → medium', params({ quality: 'auto' }), true, { quality: 'medium' }],
    ['restricted quality keeps high', params({ quality: 'high' }), true, {}],
    ['unrestricted keeps xhigh', params({ quality: 'xhigh' }), false, {}],
  ])('%s', (_name, input, restricted, expected) => {
    expect(paramsCorrection(input, restricted)).toEqual(expected)
  })
})

describe('enterKeyAction', () => {
  const keys = (shiftKey = false, ctrlKey = false, metaKey = false) => ({ shiftKey, ctrlKey, metaKey })
  it.each([
    [true, keys(), 'submit'],
    [true, keys(true), 'newline'],
    [true, keys(false, true), 'none'],
    [true, keys(false, false, true), 'none'],
    [false, keys(), 'newline'],
    [false, keys(true), 'newline'],
    [false, keys(false, true), 'submit'],
    [false, keys(false, false, true), 'submit'],
  ])('enterSubmit %s with %o → %s', (enterSubmit, pressed, expected) => {
    expect(enterKeyAction(enterSubmit, pressed)).toBe(expected)
  })
})

describe('submitButtonState', () => {
  const ready = { busy: false, configured: true, canSubmit: true, overLimit: false, limit: 16 }
  it.each([
    ['ready', ready, false, { title: '生成图像 (Ctrl+Enter)', disabled: false, muted: false, tooltip: null }],
    ['with a mask', ready, true, { title: '提交遮罩编辑 (Ctrl+Enter)', disabled: false }],
    ['cannot submit', { ...ready, canSubmit: false }, false, { disabled: true, muted: false }],
    ['over the limit', { ...ready, canSubmit: false, overLimit: true, limit: 14 }, false, { title: '参考图最多 14 张', disabled: true }],
    [
      'busy',
      { ...ready, busy: true, canSubmit: false },
      false,
      { title: '已有任务正在请求，请等待完成', disabled: true, tooltip: '已有任务正在请求，请等待完成' },
    ],
    [
      'not configured: grey but clickable',
      { ...ready, configured: false, canSubmit: false },
      false,
      { title: '请先创建并选择服务商配置', disabled: false, muted: true, tooltip: '尚未完成 API 配置，请在右上角设置中进行' },
    ],
    [
      'not configured and busy',
      { ...ready, configured: false, busy: true, canSubmit: false },
      false,
      { title: '已有任务正在请求，请等待完成', disabled: true, muted: false },
    ],
  ])('%s', (_name, derived, mask, expected) => {
    expect(submitButtonState(derived, mask)).toMatchObject(expected)
  })
})

it.each([
  ['', 80, null],
  ['  ', 80, null],
  ['abc', 80, 80],
  ['150', 80, 150],
  ['-5', null, -5],
  ['42.5', null, 42.5],
])('commitCompressionText(%j, %s) = %s', (text, stored, expected) => {
  expect(commitCompressionText(text, stored)).toBe(expected)
})

it.each([
  ['', 3, 1],
  ['x', 3, 3],
  ['9', 1, 5],
  ['0', 3, 1],
  ['-2', 3, 1],
  ['2.9', 1, 2],
  ['4', 1, 4],
])('commitCountText(%j, stored %s) = %s with limit 5', (text, stored, expected) => {
  expect(commitCountText(text, stored, 5)).toBe(expected)
})

it.each([
  ['9', true],
  ['6', true],
  ['5', false],
  ['', false],
  ['abc', false],
])('countExceedsLimit(%j) is %s', (text, expected) => {
  expect(countExceedsLimit(text, 5)).toBe(expected)
})

describe('planIntake', () => {
  const file = (type: string, name = type) => new File(['x'], name, { type })
  it('refuses at the limit', () => {
    expect(planIntake([file('image/png')], 16, 16)).toEqual({ refused: true, accepted: [], dropped: 0 })
  })
  it('takes images in order up to the room left and counts the rest', () => {
    const files = [file('image/png', 'a'), file('text/plain', 't'), file('image/jpeg', 'b'), file('image/webp', 'c')]
    const plan = planIntake(files, 15, 16)
    expect(plan.accepted.map((f) => f.name)).toEqual(['a'])
    expect(plan).toMatchObject({ refused: false, dropped: 2 })
  })
  it('ignores non-images without counting them as dropped', () => {
    const plan = planIntake([file('text/plain'), file('image/png', 'p')], 0, 16)
    expect(plan.accepted.map((f) => f.name)).toEqual(['p'])
    expect(plan.dropped).toBe(0)
  })
})

it.each([
  // innerHeight, strip, content → height, scroll
  [1000, 0, 10, 42, false],
  [1000, 0, 100, 100, false],
  [1000, 60, 300, 200, true],
  [300, 60, 300, 80, true],
  [300, 60, 60, 60, false],
])('editorHeight(%s, %s, %s) = %s', (inner, strip, content, height, scroll) => {
  expect(editorHeight(inner, strip, content)).toEqual({ height, scroll })
})

it.each([
  [5, { swipe: false, collapse: null }],
  [20, { swipe: true, collapse: null }],
  [31, { swipe: true, collapse: true }],
  [-31, { swipe: true, collapse: false }],
])('handleSwipe(%s)', (dy, expected) => {
  expect(handleSwipe(dy)).toEqual(expected)
})

it.each([
  [3, false, '3 张参考图'],
  [3, true, '1 张遮罩主图 · 2 张参考图'],
])('collapsedSummary(%s, %s)', (count, mask, expected) => {
  expect(collapsedSummary(count, mask)).toBe(expected)
})

it.each([
  [4, true, { title: '清空全部输入图', message: '确定要清空遮罩主图、3 张参考图和当前遮罩吗？' }],
  [4, false, { title: '清空参考图', message: '确定要清空全部 4 张参考图吗？' }],
])('clearDialogRequest(%s, %s)', (count, mask, expected) => {
  expect(clearDialogRequest(count, mask)).toEqual(expected)
})
