// Export of the history to an archive and import from one. The host opens the
// file dialog and does the work on a worker; the page follows its progress by
// asking a few times a second (nothing is pushed to the page), shows it with a
// cancel button, and tells the outcome in a toast. After an import the gallery
// takes in the new tasks, and only those, over a few frames.
import { createStore } from 'zustand/vanilla'
import { errorText, getTasks, invokeHost } from './host'
import { afterNextPaint, takeInStoredTasks } from './persistence'
import { appStore } from './store'

export type TransferKind = 'export' | 'import'
// "choosing": the file dialog is open; "preparing": listing what to write;
// "checking": an archive read through before anything is kept; "writing".
export type TransferPhase = 'choosing' | 'preparing' | 'checking' | 'writing'

export interface TransferStatus {
  kind: TransferKind
  phase: TransferPhase
  done: number
  total: number
  cancelling: boolean
}

export interface ExportSummary {
  path: string
  fileName: string
  tasks: number
  images: number
  skippedImages: number
  bytes: number
}

export interface ImportSummary {
  tasksAdded: number
  tasksSkipped: number
  imagesAdded: number
  imagesPresent: number
  // The ids of the tasks added.
  taskIds: string[]
}

interface HostProgress {
  active: boolean
  kind: string
  phase: string
  done: number
  total: number
}

export const TRANSFER_POLL_MS = 200

// The running transfer, for the progress panel; null when none runs.
export const transferStore = createStore<{ transfer: TransferStatus | null }>(() => ({ transfer: null }))

export function exportResultText(summary: ExportSummary): string {
  const skipped = summary.skippedImages > 0 ? `（${summary.skippedImages} 张图片已缺失，未导出）` : ''
  return `已导出 ${summary.tasks} 个任务、${summary.images} 张图片到 ${summary.fileName}${skipped}`
}

export function importResultText(summary: ImportSummary): string {
  return `已导入 ${summary.tasksAdded} 个任务、${summary.imagesAdded} 张图片，跳过 ${summary.tasksSkipped} 个已有任务`
}

// Done and total as the panel shows them: the fraction, 0 to 1.
export function transferFraction(status: Pick<TransferStatus, 'done' | 'total'>): number {
  if (status.total <= 0) return 0
  return Math.min(1, Math.max(0, status.done / status.total))
}

export function transferLabel(status: Pick<TransferStatus, 'kind' | 'phase' | 'cancelling'>): string {
  if (status.cancelling) return '正在取消...'
  if (status.kind === 'import') return status.phase === 'writing' ? '正在导入...' : '正在检查归档...'
  return status.phase === 'writing' ? '正在导出...' : '正在准备导出...'
}

function knownPhase(phase: string): TransferPhase {
  return phase === 'preparing' || phase === 'checking' || phase === 'writing' ? phase : 'choosing'
}

// Runs one host transfer call and follows the host's progress until it answers.
async function followTransfer<T>(kind: TransferKind, call: () => Promise<T>): Promise<T> {
  transferStore.setState({ transfer: { kind, phase: 'choosing', done: 0, total: 0, cancelling: false } })
  let running = true
  const poll = async () => {
    while (running) {
      await new Promise((resolve) => setTimeout(resolve, TRANSFER_POLL_MS))
      if (!running) break
      const progress = await invokeHost<HostProgress>('get_history_transfer_progress').catch(() => null)
      const current = transferStore.getState().transfer
      if (!running || !progress || !progress.active || !current) continue
      const phase = knownPhase(progress.phase)
      // Nothing to paint when nothing moved.
      if (phase === current.phase && progress.done === current.done && progress.total === current.total) continue
      transferStore.setState({ transfer: { ...current, phase, done: progress.done, total: progress.total } })
    }
  }
  const polling = poll()
  try {
    return await call()
  } finally {
    running = false
    transferStore.setState({ transfer: null })
    await polling
  }
}

export function isTransferRunning(): boolean {
  return transferStore.getState().transfer !== null
}

export async function cancelHistoryTransfer(): Promise<void> {
  const current = transferStore.getState().transfer
  if (!current) return
  transferStore.setState({ transfer: { ...current, cancelling: true } })
  await invokeHost('cancel_history_transfer').catch(() => undefined)
}

// `taskIds` null: the whole history; else those tasks and the pictures they name.
export async function exportHistory(taskIds: readonly string[] | null): Promise<ExportSummary | null> {
  const { showToast } = appStore.getState()
  if (isTransferRunning()) return null
  try {
    const answer = await followTransfer('export', () =>
      invokeHost<ExportSummary | { cancelled: true } | null>('export_history', { taskIds: taskIds ? [...taskIds] : null }),
    )
    if (!answer) return null
    if ('cancelled' in answer) {
      showToast('已取消导出', 'info')
      return null
    }
    appStore.getState().showToast(exportResultText(answer), 'success')
    return answer
  } catch (error) {
    appStore.getState().showToast(errorText(error), 'error')
    return null
  }
}

// How many imported tasks are read and drawn in one step: one step's answer
// is parsed and the gallery redrawn between two frames.
export const IMPORT_TAKE_BATCH = 200

// Takes the tasks the import added into the store, as a restore does (a task
// left running when it was exported ends as interrupted): only those, a batch
// a frame, so the window keeps painting while tens of thousands come in.
async function takeInImportedTasks(ids: readonly string[]): Promise<void> {
  for (let start = 0; start < ids.length; start += IMPORT_TAKE_BATCH) {
    const read = await getTasks<unknown>(ids.slice(start, start + IMPORT_TAKE_BATCH))
    await takeInStoredTasks(read, new Set(appStore.getState().tasks.map((task) => task.id)))
    await afterNextPaint()
  }
}

export async function importHistory(): Promise<ImportSummary | null> {
  if (isTransferRunning()) return null
  try {
    const answer = await followTransfer('import', () =>
      invokeHost<ImportSummary | { cancelled: true } | null>('import_history'),
    )
    if (!answer) return null
    if ('cancelled' in answer) {
      appStore.getState().showToast('已取消导入', 'info')
      return null
    }
    const added = Array.isArray(answer.taskIds) ? answer.taskIds.filter((id): id is string => typeof id === 'string') : []
    await takeInImportedTasks(added)
    appStore.getState().showToast(importResultText(answer), 'success')
    return answer
  } catch (error) {
    appStore.getState().showToast(errorText(error), 'error')
    return null
  }
}
