// What the detail view's information half says about a task: the source
// line, the parameter cells with requested and actual values, the revised
// prompt and the creation line.
import type { TaskRecord } from '../../core/tasks'
import { compareParam, geminiResolutionLabel, geminiVariantLabel, paramText } from '../shared/taskParams'

export const GEMINI_PRO_MODEL_ID = 'gemini-3.0-pro-image'
export const GEMINI_FLASH_MODEL_ID = 'gemini-3.1-flash-image'
export const CHIP_ROW_MIN_OFFSET_PX = 8

type SourceTask = Pick<TaskRecord, 'apiProvider' | 'apiProfileName' | 'apiProviderType' | 'apiModel' | 'params'>

export function hasSource(task: SourceTask): boolean {
  return Boolean(task.apiProvider || task.apiProfileName || task.apiModel)
}

export function sourceModelText(task: SourceTask): string {
  if (task.apiProviderType === 'gemini') {
    const model = task.params?.geminiVariant === 'pro' ? GEMINI_PRO_MODEL_ID : GEMINI_FLASH_MODEL_ID
    const ratio = (task.params?.geminiAspectRatio || '1:1').replace(/:/g, '-')
    return `${model}_${ratio}_${task.params?.geminiResolution || '2k'}`
  }
  return task.apiModel || '未知模型'
}

export function sourceParts(task: SourceTask): string[] {
  return ['本地后端', task.apiProfileName || '未知配置', sourceModelText(task)]
}

export type ParamBadge = 'mismatch' | 'resolved'

export interface ParamCell {
  key: string
  label: string
  value: string
  // Set with a badge: the provider's value shown after the requested one.
  actual?: string
  badge?: ParamBadge
}

type CellTask = Pick<TaskRecord, 'apiProviderType' | 'params' | 'actualParams' | 'actualParamsByImage'>

function comparedCell(key: string, label: string, requested: unknown, actual: unknown): ParamCell {
  const comparison = compareParam(requested, actual)
  if (comparison.mismatch || comparison.resolvedAuto) {
    return {
      key,
      label,
      value: comparison.requested,
      actual: comparison.actual ?? '',
      badge: comparison.mismatch ? 'mismatch' : 'resolved',
    }
  }
  return { key, label, value: comparison.shown }
}

// `shownImageId` is the output on screen: per-image values win over the
// task's when the provider reported them.
export function paramCells(task: CellTask, shownImageId: string | undefined): ParamCell[] {
  const params = (task.params ?? {}) as unknown as Record<string, unknown>
  const taskActual = task.actualParams as unknown as Record<string, unknown> | undefined
  const count = comparedCell('n', '数量', params.n, taskActual?.n)
  if (task.apiProviderType === 'gemini') {
    return [
      { key: 'geminiAspectRatio', label: '比例', value: paramText(params.geminiAspectRatio) || '1:1' },
      { key: 'geminiResolution', label: '分辨率', value: geminiResolutionLabel(params.geminiResolution) },
      { key: 'geminiVariant', label: '模型', value: geminiVariantLabel(params.geminiVariant) },
      count,
    ]
  }
  const perImage = shownImageId ? task.actualParamsByImage?.[shownImageId] : undefined
  const actual = (perImage ?? taskActual) as Record<string, unknown> | undefined
  const cell = (key: string, label: string) => comparedCell(key, label, params[key], actual?.[key])
  const cells = [cell('size', '尺寸'), cell('quality', '质量'), cell('output_format', '格式'), cell('moderation', '审核'), count]
  if (params.output_compression !== null && params.output_compression !== undefined) {
    cells.push(cell('output_compression', '压缩率'))
  }
  return cells
}

// The provider's rewording of the prompt, when it says something new.
export function revisedPromptToShow(
  task: Pick<TaskRecord, 'prompt' | 'revisedPromptByImage'>,
  shownImageId: string | undefined,
): string | null {
  const revised = (shownImageId ? task.revisedPromptByImage?.[shownImageId] : undefined)?.trim() ?? ''
  if (!revised || revised === (task.prompt ?? '').trim()) return null
  return revised
}

export function createdAtLine(createdAt: number, elapsedText: string | null): string {
  const when = new Date(createdAt).toLocaleString('zh-CN')
  return elapsedText ? `创建于 ${when} · 耗时 ${elapsedText}` : `创建于 ${when}`
}

export function chipRowOffset(imageLeft: number, halfLeft: number): number {
  return Math.max(CHIP_ROW_MIN_OFFSET_PX, imageLeft - halfLeft)
}

export function wrapIndex(index: number, length: number): number {
  if (length <= 0) return 0
  return ((index % length) + length) % length
}

export function counterText(index: number, length: number): string {
  return `${index + 1} / ${length}`
}
