// Masked edits that keep every pixel outside the mask: after a run that sent
// a mask, each stored output is laid into the mask's target image by the host,
// and the provider's own image is kept beside the composite. A composite that
// cannot be made leaves the provider's image as the output, with the reason.
import { compositeMaskedOutput, errorText, type CompositeFormat } from './host'
import type { TaskRecord } from './tasks'

export interface CompositedOutputs {
  outputImages: string[]
  // Present when at least one output was composited.
  rawOutputImages?: string[]
  compositeNote?: string
}

type MaskedTask = Pick<TaskRecord, 'apiProviderType' | 'params' | 'maskImageId' | 'maskTargetImageId'>

export function sentMask(task: Pick<TaskRecord, 'maskImageId' | 'maskTargetImageId'>): boolean {
  return Boolean(task.maskImageId && task.maskTargetImageId)
}

// From a data URL's declared type, or a media type as it is.
function formatOfDataUrl(source: string | undefined): CompositeFormat {
  const type = (/^data:([^;,]+)/i.exec(source ?? '')?.[1] ?? source)?.toLowerCase()
  if (type === 'image/jpeg' || type === 'image/jpg') return 'jpeg'
  if (type === 'image/webp') return 'webp'
  return 'png'
}

// The format the composite is stored in: the task's output format for an
// OpenAI-type profile (the provider was asked for it); a Gemini-type profile
// is never asked for one, so its own image's format is kept.
export function compositeFormat(
  task: Pick<TaskRecord, 'apiProviderType' | 'params'>,
  rawDataUrl: string | undefined,
): { format: CompositeFormat; compression: number | null } {
  if (task.apiProviderType === 'gemini') return { format: formatOfDataUrl(rawDataUrl), compression: null }
  const wanted = task.params?.output_format
  const format: CompositeFormat = wanted === 'jpeg' || wanted === 'webp' ? wanted : 'png'
  const compression = task.params?.output_compression
  return {
    format,
    compression:
      format !== 'png' && typeof compression === 'number' && Number.isFinite(compression)
        ? Math.min(100, Math.max(0, Math.round(compression)))
        : null,
  }
}

function noteOf(failures: { index: number; text: string }[], count: number): string | undefined {
  if (failures.length === 0) return undefined
  const texts = [...new Set(failures.map((failure) => failure.text))]
  if (count === 1 || (failures.length === count && texts.length === 1)) return texts[0]
  return failures.map((failure) => `第 ${failure.index + 1} 张：${failure.text}`).join('\n')
}

// One host call per output, in order. Never rejects: a failure keeps that
// output as the provider made it.
export async function compositeOutputs(
  task: MaskedTask,
  rawIds: readonly string[],
  // Each output's data URL or media type.
  rawDataUrls: readonly (string | undefined)[],
  directory: string,
): Promise<CompositedOutputs> {
  const outputs: string[] = []
  const failures: { index: number; text: string }[] = []
  for (const [index, rawId] of rawIds.entries()) {
    try {
      const stored = await compositeMaskedOutput({
        targetImageId: task.maskTargetImageId ?? '',
        maskImageId: task.maskImageId ?? '',
        outputImageId: rawId,
        ...compositeFormat(task, rawDataUrls[index]),
        directory,
      })
      outputs.push(stored.id)
    } catch (error) {
      outputs.push(rawId)
      failures.push({ index, text: errorText(error) })
    }
  }
  const result: CompositedOutputs = { outputImages: outputs }
  if (failures.length < rawIds.length) result.rawOutputImages = [...rawIds]
  const note = noteOf(failures, rawIds.length)
  if (note !== undefined) result.compositeNote = note
  return result
}

// The outputs the detail view shows: the provider's own when asked for and
// the task has them.
export function shownOutputs(task: Pick<TaskRecord, 'outputImages' | 'rawOutputImages'>, raw: boolean): string[] {
  const outputs = task.outputImages ?? []
  const rawOutputs = task.rawOutputImages
  return raw && hasRawOutputs(task) && rawOutputs ? rawOutputs : outputs
}

export function hasRawOutputs(task: Pick<TaskRecord, 'outputImages' | 'rawOutputImages'>): boolean {
  const outputs = task.outputImages ?? []
  const raw = task.rawOutputImages
  return Array.isArray(raw) && raw.length === outputs.length && raw.some((id, index) => id !== outputs[index])
}
