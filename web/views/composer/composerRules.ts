// The composer's derived values and small rules, as plain functions of the
// store state and of what the user did.
import type { GenerationParams, ProviderProfile } from '../../core/settings'
import { changedParams, hasRestrictedQuality, inputImageLimit, MAX_IMAGES_PER_REQUEST, paramsForProfile } from '../../core/sizes'
import { effectiveProfile, type AppState } from '../../core/store'

export interface ComposerDerived {
  profile: ProviderProfile
  limit: number
  configured: boolean
  busy: boolean
  canSubmit: boolean
  atLimit: boolean
  overLimit: boolean
  countLimit: number
  gemini: boolean
  restrictedQuality: boolean
  // Index of the mask target among the input images, or -1.
  maskTargetIndex: number
}

export type ComposerInputs = Pick<
  AppState,
  'settings' | 'reusedTaskApiProfileId' | 'prompt' | 'inputImages' | 'maskDraft' | 'tasks'
>

export function deriveComposer(state: ComposerInputs): ComposerDerived {
  const profile = effectiveProfile(state)
  const gemini = profile.type === 'gemini'
  const limit = inputImageLimit(profile.type)
  const configured = profile.id.trim() !== '' && profile.hasApiKey !== false
  const busy = state.tasks.some((task) => task.status === 'running')
  const count = state.inputImages.length
  const targetId = state.maskDraft?.targetImageId
  return {
    profile,
    limit,
    configured,
    busy,
    canSubmit: state.prompt.trim() !== '' && configured && !busy && count <= limit,
    atLimit: count >= limit,
    overLimit: count > limit,
    countLimit: MAX_IMAGES_PER_REQUEST,
    gemini,
    restrictedQuality: hasRestrictedQuality(profile),
    maskTargetIndex: targetId === undefined ? -1 : state.inputImages.findIndex((image) => image.id === targetId),
  }
}

// What the composer writes back after parameters, images or the profile
// changed: only the members normalisation actually changes, and a quality the
// restricted mode does not offer becomes "medium".
export function paramsCorrection(params: GenerationParams, restrictedQuality: boolean): Partial<GenerationParams> {
  return changedParams(params, paramsForProfile(params, restrictedQuality))
}

export type EnterAction = 'submit' | 'newline' | 'none'

export function enterKeyAction(enterSubmit: boolean, keys: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }): EnterAction {
  if (keys.ctrlKey || keys.metaKey) return enterSubmit ? 'none' : 'submit'
  if (keys.shiftKey) return 'newline'
  return enterSubmit ? 'submit' : 'newline'
}

export interface SubmitButtonState {
  title: string
  disabled: boolean
  // Not configured and not busy: looks disabled but opens the settings.
  muted: boolean
  tooltip: string | null
}

export const NOT_CONFIGURED_TITLE = '请先创建并选择服务商配置'
export const NOT_CONFIGURED_TOOLTIP = '尚未完成 API 配置，请在右上角设置中进行'
export const BUSY_TEXT = '已有任务正在请求，请等待完成'

export function submitButtonState(
  derived: Pick<ComposerDerived, 'busy' | 'configured' | 'canSubmit' | 'overLimit' | 'limit'>,
  hasMaskDraft: boolean,
): SubmitButtonState {
  const { busy, configured, canSubmit, overLimit, limit } = derived
  let title: string
  if (!busy && !configured) title = NOT_CONFIGURED_TITLE
  else if (busy) title = BUSY_TEXT
  else if (overLimit) title = `参考图最多 ${limit} 张`
  else if (hasMaskDraft) title = '提交遮罩编辑 (Ctrl+Enter)'
  else title = '生成图像 (Ctrl+Enter)'
  return {
    title,
    disabled: busy || (configured && !canSubmit),
    muted: !configured && !busy,
    tooltip: busy ? BUSY_TEXT : !configured ? NOT_CONFIGURED_TOOLTIP : null,
  }
}

// Compression text committed on blur: empty clears, a non-number keeps the
// stored value, any number is stored as typed (no clamping).
export function commitCompressionText(text: string, stored: number | null): number | null {
  if (text.trim() === '') return null
  const value = Number(text)
  return Number.isFinite(value) ? value : stored
}

// Count text committed on blur: empty means 1, a non-number keeps the stored
// count, a number is cut to an integer and clamped to [1, limit].
export function commitCountText(text: string, stored: number, limit: number): number {
  if (text.trim() === '') return 1
  const value = Number(text)
  if (!Number.isFinite(value)) return stored
  const whole = Math.trunc(value)
  return Math.min(limit, Math.max(1, whole))
}

export function countExceedsLimit(text: string, limit: number): boolean {
  const value = Number(text)
  return text.trim() !== '' && Number.isFinite(value) && value > limit
}

export const countHintText = (max: number) => `当前服务商最多一次生成 ${max} 张`

export interface IntakePlan {
  // Already at the limit: nothing is taken, the limit toast shows.
  refused: boolean
  accepted: File[]
  dropped: number
}

export function planIntake(files: readonly File[], current: number, limit: number): IntakePlan {
  if (current >= limit) return { refused: true, accepted: [], dropped: 0 }
  const images = files.filter((file) => file.type.startsWith('image/'))
  const room = limit - current
  return { refused: false, accepted: images.slice(0, room), dropped: Math.max(0, images.length - room) }
}

export const limitReachedText = (max: number) => `参考图数量已达上限（${max} 张），无法继续添加`
export const droppedImagesText = (max: number, dropped: number) => `已达上限 ${max} 张，${dropped} 张图片被丢弃`

export const EDITOR_MIN_HEIGHT = 42

// The editor's height: as tall as its content within the budget, which leaves
// room for the strip and the rest of the panel; `scroll` when cut.
export function editorHeight(innerHeight: number, stripHeight: number, contentHeight: number): { height: number; scroll: boolean } {
  const budget = Math.max(innerHeight * 0.4 - (stripHeight + 140), 80)
  const wanted = Math.max(contentHeight, EDITOR_MIN_HEIGHT)
  return wanted > budget ? { height: budget, scroll: true } : { height: wanted, scroll: false }
}

// A grab-handle touch: beyond 10 px it is a swipe (no toggle on release);
// beyond 30 px down it collapses, up it expands.
export function handleSwipe(deltaY: number): { swipe: boolean; collapse: boolean | null } {
  const swipe = Math.abs(deltaY) > 10
  if (deltaY > 30) return { swipe, collapse: true }
  if (deltaY < -30) return { swipe, collapse: false }
  return { swipe, collapse: null }
}

export function collapsedSummary(count: number, hasMaskTarget: boolean): string {
  return hasMaskTarget ? `1 张遮罩主图 · ${count - 1} 张参考图` : `${count} 张参考图`
}

export function clearDialogRequest(count: number, hasMaskTarget: boolean): { title: string; message: string } {
  return hasMaskTarget
    ? { title: '清空全部输入图', message: `确定要清空遮罩主图、${count - 1} 张参考图和当前遮罩吗？` }
    : { title: '清空参考图', message: `确定要清空全部 ${count} 张参考图吗？` }
}
