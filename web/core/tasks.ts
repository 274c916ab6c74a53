// The task record of one generation request, and the history filter.
import type { GenerationParams, ProviderType } from './settings'
import type { TokenUsage } from './spend'

export type TaskStatus = 'running' | 'done' | 'error'
export type TaskStatusFilter = 'all' | TaskStatus

export interface TaskRecord {
  id: string
  prompt: string
  params: GenerationParams
  apiProvider: 'backend'
  apiProviderType: ProviderType
  apiProfileId: string
  apiProfileName: string
  apiModel: string
  inputImageIds: string[]
  maskTargetImageId: string | null
  maskImageId: string | null
  outputImages: string[]
  // The provider's own images behind composited outputs, position for position.
  rawOutputImages?: string[]
  // Why an output of a masked edit was not composited.
  compositeNote?: string
  status: TaskStatus
  error: string | null
  createdAt: number
  finishedAt: number | null
  elapsed: number | null
  isFavorite?: boolean
  falRecoverable?: boolean
  customRecoverable?: boolean
  actualParams?: GenerationParams
  actualParamsByImage?: Record<string, Partial<GenerationParams>>
  revisedPromptByImage?: Record<string, string>
  rawImageUrls?: string[]
  rawResponsePayload?: string
  // The token usage the provider reported for the task's runs, and what that
  // cost at the prices of the moment it ended (null: its model had no price).
  usage?: TokenUsage
  costUsd?: number | null
  // The model the usage was billed to; prices are looked up by it.
  billedModel?: string
  // Tasks sent together to several profiles share this id.
  batchId?: string
  // Parameters the composer had set that this task's provider type does not
  // take, by their parameter names; they were not sent.
  unsupportedParams?: string[]
}

export interface InputImage {
  id: string
  dataUrl: string
}

export interface MaskDraft {
  targetImageId: string
  // What shows the mask: inside the desktop shell the stored mask's address, elsewhere its data URL.
  maskDataUrl: string
  // The stored mask, when it is stored already (inside the desktop shell, from its bytes).
  maskImageId?: string
  updatedAt: number
}

export interface TaskDateRange {
  from: string
  to: string
}

export interface TaskFilter {
  searchQuery: string
  filterStatus: TaskStatusFilter | string
  filterFavorite: boolean
  dateRange: TaskDateRange
  // Only tasks of batches.
  filterBatch?: boolean
}

let taskIdCounter = 0

function randomBase36(length: number): string {
  let out = ''
  for (let index = 0; index < length; index += 1) out += Math.floor(Math.random() * 36).toString(36)
  return out
}

// Time, a per-page counter and a little randomness: unique within a page even
// for ids made in the same millisecond, and unlikely to collide across pages.
export function createTaskId(now: number = Date.now()): string {
  taskIdCounter += 1
  return `${now.toString(36)}${taskIdCounter.toString(36)}${randomBase36(4)}`
}

function twoDigits(value: number): string {
  return String(value).padStart(2, '0')
}

export function localDateText(date: Date = new Date()): string {
  return `${String(date.getFullYear()).padStart(4, '0')}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())}`
}

function parseDateText(text: string | null | undefined): [number, number, number] | null {
  if (!text) return null
  const parts = text.split('-')
  const numbers: number[] = []
  for (let index = 0; index < 3; index += 1) {
    const part = parts[index]
    if (part === undefined || part.trim() === '') return null
    const value = Number(part)
    if (!Number.isFinite(value) || value === 0) return null
    numbers.push(value)
  }
  return [numbers[0], numbers[1], numbers[2]]
}

function localDate(parts: [number, number, number], endOfDay: boolean): number {
  const date = new Date(0)
  // setFullYear keeps two-digit years literal, unlike the Date constructor.
  date.setFullYear(parts[0], parts[1] - 1, parts[2])
  if (endOfDay) date.setHours(23, 59, 59, 999)
  else date.setHours(0, 0, 0, 0)
  return date.getTime()
}

// Local midnight at the start of `from` and the last millisecond of `to`; a
// missing or malformed end leaves that side open.
export function dateRangeBounds(range: TaskDateRange): { start: number; end: number } {
  const from = parseDateText(range.from)
  const to = parseDateText(range.to)
  return {
    start: from ? localDate(from, false) : -Infinity,
    end: to ? localDate(to, true) : Infinity,
  }
}

export function countDoneOutputs(tasks: readonly TaskRecord[]): number {
  let count = 0
  for (const task of tasks) if (task.status === 'done') count += task.outputImages?.length ?? 0
  return count
}

export function imageIdsOfTask(task: TaskRecord): string[] {
  const ids = [...(task.inputImageIds ?? [])]
  if (task.maskImageId) ids.push(task.maskImageId)
  ids.push(...(task.outputImages ?? []))
  ids.push(...(task.rawOutputImages ?? []))
  return ids
}

export function filterTasks(tasks: readonly TaskRecord[], filter: TaskFilter): TaskRecord[] {
  const { start, end } = dateRangeBounds(filter.dateRange)
  const search = filter.searchQuery.trim().toLowerCase()
  const status = filter.filterStatus
  const kept = tasks.filter((task) => {
    const createdAt = Number(task.createdAt) || 0
    if (createdAt < start || createdAt > end) return false
    if (filter.filterFavorite && task.isFavorite !== true) return false
    if (filter.filterBatch && batchIdOf(task) === null) return false
    if (status !== 'all' && task.status !== status) return false
    if (!search) return true
    // The prompt first: serialising the parameters is the costly part. Caching
    // the texts made the first search after loading slower and less
    // predictable (retained strings), so they are made afresh each time.
    return (
      String(task.prompt ?? '').toLowerCase().includes(search) ||
      (JSON.stringify(task.params) ?? '').toLowerCase().includes(search)
    )
  })
  // Filtering first sorts fewer records; the sort is stable, so the order is
  // the same as sorting the whole list first.
  return groupBatches(kept.sort((a, b) => (Number(b.createdAt) || 0) - (Number(a.createdAt) || 0)))
}

// The batch a task belongs to; null for a task sent to one profile (and for
// documents written before batches existed, or with a member of another type).
export function batchIdOf(task: Pick<TaskRecord, 'batchId'>): string | null {
  return typeof task.batchId === 'string' && task.batchId !== '' ? task.batchId : null
}

// Submission order: the profiles in the order they were chosen, a retry after
// the task it retried.
export function bySubmission(a: TaskRecord, b: TaskRecord): number {
  return (Number(a.createdAt) || 0) - (Number(b.createdAt) || 0)
}

// A list sorted newest first, with the tasks of each batch moved together to
// where the batch's newest task stands, in submission order among themselves.
export function groupBatches(sorted: readonly TaskRecord[]): TaskRecord[] {
  const members = new Map<string, TaskRecord[]>()
  for (const task of sorted) {
    const batch = batchIdOf(task)
    if (batch === null) continue
    const list = members.get(batch)
    if (list) list.push(task)
    else members.set(batch, [task])
  }
  if (members.size === 0) return sorted as TaskRecord[]
  const grouped: TaskRecord[] = []
  for (const task of sorted) {
    const batch = batchIdOf(task)
    if (batch === null) {
      grouped.push(task)
      continue
    }
    const list = members.get(batch)
    if (!list) continue
    members.delete(batch)
    grouped.push(...list.sort(bySubmission))
  }
  return grouped
}
