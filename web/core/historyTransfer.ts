// Export of the history to an archive and import from one. The host opens the
// file dialog and does the work on a worker; the page follows its progress by
// asking a few times a second (nothing is pushed to the page), shows it with a
// cancel button, and tells the outcome in a toast and in the Data tab. After an
// import the gallery takes in the new tasks, and only those, over a few frames.
import { createStore } from 'zustand/vanilla'
import { errorText, getTasks, invokeHost } from './host'
import { afterNextPaint, takeInStoredTasks } from './persistence'
import { appStore, type ToastType } from './store'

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

// How a transfer ended, as the toast and the Data tab tell it.
export interface TransferOutcome {
  message: string
  type: ToastType
}

// Four looks a second are as many as a person follows; each one repaints the
// progress, which without a GPU also repaints what lies under it.
export const TRANSFER_POLL_MS = 250

// The running transfer, for the progress panel (null when none runs), and how
// the last one of this session ended.
export const transferStore = createStore<{ transfer: TransferStatus | null; outcome: TransferOutcome | null }>(() => ({
  transfer: null,
  outcome: null,
}))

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

// One transfer from the dialog to its outcome: `settle` turns the host's
// answer into what to tell; a closed dialog (null) tells nothing.
async function runTransfer<T>(
  kind: TransferKind,
  call: () => Promise<T | null>,
  settle: (answer: T) => Promise<TransferOutcome>,
): Promise<T | null> {
  if (isTransferRunning()) return null
  let outcome: TransferOutcome
  let answer: T | null = null
  try {
    answer = await followTransfer(kind, call)
    if (answer === null) return null
    outcome = await settle(answer)
  } catch (error) {
    outcome = { message: errorText(error), type: 'error' }
  }
  // The progress going (and the start buttons coming back), the outcome in its
  // place, and the toast each get a frame of their own: without a GPU each is
  // a repaint over the open dialog and the gallery under it, and all three in
  // one frame would stall the window.
  await afterNextPaint()
  transferStore.setState({ outcome })
  await afterNextPaint()
  appStore.getState().showToast(outcome.message, outcome.type)
  return outcome.type === 'success' ? answer : null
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
  const answer = await runTransfer(
    'export',
    () => invokeHost<ExportSummary | { cancelled: true } | null>('export_history', { taskIds: taskIds ? [...taskIds] : null }),
    async (answer) =>
      'cancelled' in answer ? { message: '已取消导出', type: 'info' } : { message: exportResultText(answer), type: 'success' },
  )
  return answer && 'cancelled' in answer ? null : answer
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
  const answer = await runTransfer(
    'import',
    () => invokeHost<ImportSummary | { cancelled: true } | null>('import_history'),
    async (answer) => {
      if ('cancelled' in answer) return { message: '已取消导入', type: 'info' }
      const added = Array.isArray(answer.taskIds) ? answer.taskIds.filter((id): id is string => typeof id === 'string') : []
      await takeInImportedTasks(added)
      return { message: importResultText(answer), type: 'success' }
    },
  )
  return answer && 'cancelled' in answer ? null : answer
}
