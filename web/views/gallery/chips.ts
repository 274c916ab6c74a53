// The tags row of a task card: which chips a task gets and what they say.
import { DEFAULT_MODEL } from '../../core/settings'
import { batchIdOf, type TaskRecord } from '../../core/tasks'
import { AUTO_VALUE, compareParamKey, geminiResolutionLabel, geminiVariantLabel } from '../shared/taskParams'

// 'batch': the profile chip of a task sent to several profiles at once.
export type ChipKind = 'profile' | 'batch' | 'model' | 'mask' | 'param'

export interface TaskChip {
  key: string
  kind: ChipKind
  // Shown before the value ("质量"); absent for the profile, model and mask chips.
  label?: string
  value: string
  // The value is what the provider reported instead of the request.
  mismatch: boolean
}

type ChipTask = Pick<
  TaskRecord,
  'apiProfileName' | 'apiProvider' | 'apiProviderType' | 'apiModel' | 'maskImageId' | 'params' | 'actualParams' | 'batchId'
>

export function taskChips(task: ChipTask): TaskChip[] {
  const chips: TaskChip[] = []
  const gemini = task.apiProviderType === 'gemini'
  const params = task.params as unknown as Record<string, unknown> | undefined
  const actual = task.actualParams as unknown as Record<string, unknown> | undefined
  const profile = task.apiProfileName || task.apiProvider
  if (profile) {
    chips.push({ key: 'profile', kind: batchIdOf(task) === null ? 'profile' : 'batch', value: profile, mismatch: false })
  }
  if (!gemini && task.apiModel && task.apiModel !== DEFAULT_MODEL) {
    chips.push({ key: 'model', kind: 'model', value: task.apiModel, mismatch: false })
  }
  if (task.maskImageId) chips.push({ key: 'mask', kind: 'mask', value: '局部重绘', mismatch: false })

  const param = (key: string, label: string, value: string, mismatch = false) =>
    chips.push({ key, kind: 'param', label, value, mismatch })

  if (gemini) {
    param('geminiAspectRatio', '比例', String(params?.geminiAspectRatio || '1:1'))
    param('geminiResolution', '分辨率', geminiResolutionLabel(params?.geminiResolution))
    param('geminiVariant', '模型', geminiVariantLabel(params?.geminiVariant))
  } else {
    const openAiChips: [string, string, string][] = [
      ['quality', '质量', AUTO_VALUE],
      ['size', '尺寸', AUTO_VALUE],
      ['output_format', '格式', 'png'],
    ]
    for (const [key, label, plain] of openAiChips) {
      const comparison = compareParamKey(key, params, actual)
      if (comparison.requested !== plain || comparison.mismatch) param(key, label, comparison.shown, comparison.mismatch)
    }
  }
  const count = compareParamKey('n', params, actual)
  if (Number(params?.n) > 1 || count.mismatch) param('n', '数量', count.shown, count.mismatch)
  return chips
}
