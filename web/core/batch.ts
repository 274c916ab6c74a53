// One prompt sent to several provider profiles at once: which profiles the
// next submission goes to, what each provider type cannot take of the
// composer's parameters, and which tasks of a batch stand side by side.
import { defaultParams, normalizeSettings, type GenerationParams, type ProviderType } from './settings'
import { batchIdOf, bySubmission, type TaskRecord } from './tasks'

export const MIN_BATCH_PROFILES = 2
export const MAX_BATCH_PROFILES = 4

// The parameters each provider type sends (the count goes to both).
const PARAMS_OF_TYPE: Record<ProviderType, readonly (keyof GenerationParams)[]> = {
  openai: ['size', 'quality', 'output_format', 'output_compression', 'moderation'],
  gemini: ['geminiVariant', 'geminiAspectRatio', 'geminiResolution'],
}

// The names the composer and the detail view give them.
export const PARAM_LABELS: Readonly<Record<string, string>> = Object.freeze({
  size: '尺寸',
  quality: '质量',
  output_format: '格式',
  output_compression: '压缩率',
  moderation: '审核',
  geminiVariant: '模型',
  geminiAspectRatio: '比例',
  geminiResolution: '分辨率',
})

export const UNSUPPORTED_PREFIX = '该服务商不支持：'

function providerType(type: string | null | undefined): ProviderType {
  return type === 'gemini' ? 'gemini' : 'openai'
}

// What the user set in the composer (whose controls are those of `shownType`)
// that a profile of `targetType` cannot take: the parameters of the shown type
// that the target type does not send and that differ from their defaults. A
// value left at its default was no choice, so dropping it needs no note.
export function unsupportedParams(
  params: GenerationParams,
  shownType: ProviderType | string,
  targetType: ProviderType | string,
): (keyof GenerationParams)[] {
  const shown = providerType(shownType)
  const target = providerType(targetType)
  if (shown === target) return []
  return PARAMS_OF_TYPE[shown].filter((key) => {
    if (key === 'output_compression') return params.output_format !== 'png' && params.output_compression !== null
    return params[key] !== defaultParams[key]
  })
}

// The note on the card of a task that did not send some of them; null when it sent all.
export function unsupportedNote(keys: readonly string[] | null | undefined): string | null {
  if (!Array.isArray(keys)) return null
  const labels = keys.filter((key) => typeof key === 'string').map((key) => PARAM_LABELS[key] ?? key)
  return labels.length > 0 ? UNSUPPORTED_PREFIX + labels.join('、') : null
}

// The profiles the next submission goes to when it goes to several: the chosen
// ids that still name a profile, in the order they were chosen; empty when
// fewer than two remain (the submission then goes to the active profile alone).
export function chosenBatchProfileIds(settings: unknown, chosen: readonly string[]): string[] {
  const { profiles } = normalizeSettings(settings)
  const existing = new Set(profiles.map((profile) => profile.id))
  const ids = [...new Set(chosen)].filter((id) => existing.has(id))
  return ids.length >= MIN_BATCH_PROFILES ? ids.slice(0, MAX_BATCH_PROFILES) : []
}

// What toggling one profile in the "发送到" list gives. The list always keeps
// one profile: a single one left becomes the active profile, and more than
// the most that can be compared are not taken.
export function toggleSendTo(
  shown: readonly string[],
  id: string,
): { sendTo: string[]; active: string | null } | null {
  const next = shown.includes(id) ? shown.filter((entry) => entry !== id) : [...shown, id]
  if (next.length === 0 || next.length > MAX_BATCH_PROFILES) return null
  if (next.length === 1) return { sendTo: [], active: next[0] }
  return { sendTo: next, active: null }
}

// The ids the "发送到" list shows as chosen.
export function shownSendTo(settings: unknown, chosen: readonly string[]): string[] {
  const batch = chosenBatchProfileIds(settings, chosen)
  if (batch.length > 0) return batch
  const normalized = normalizeSettings(settings)
  return normalized.activeProfileId ? [normalized.activeProfileId] : []
}

export function tasksOfBatch(tasks: readonly TaskRecord[], batchId: string): TaskRecord[] {
  return tasks.filter((task) => batchIdOf(task) === batchId).sort(bySubmission)
}

// The columns of the comparison: per profile of the batch, in the order the
// profiles were sent to, its latest task (a retried task stands in for the one
// it retried).
export function comparisonColumns(tasks: readonly TaskRecord[], batchId: string): TaskRecord[] {
  // A Map keeps the place of a key's first entry when the key is set again.
  const latest = new Map<string, TaskRecord>()
  for (const task of tasksOfBatch(tasks, batchId)) latest.set(task.apiProfileId || task.apiProfileName || task.id, task)
  return [...latest.values()]
}

// The profiles a batch went to, in order, for reusing it.
export function profileIdsOfBatch(tasks: readonly TaskRecord[], batchId: string): string[] {
  return [...new Set(tasksOfBatch(tasks, batchId).map((task) => task.apiProfileId).filter((id) => !!id))]
}
