import { afterEach, expect, test, vi } from 'vitest'
import { makeTask } from '../test/appHarness'
import { installFakeHost } from '../test/fakeHost'
import {
  cancelHistoryTransfer,
  exportHistory,
  exportResultText,
  IMPORT_TAKE_BATCH,
  importHistory,
  importResultText,
  TRANSFER_POLL_MS,
  transferFraction,
  transferLabel,
  transferStore,
} from './historyTransfer'
import { appStore } from './store'

afterEach(() => {
  transferStore.setState({ transfer: null, outcome: null })
})

const summary = { path: '/home/u/b.zip', fileName: 'b.zip', tasks: 3, images: 5, skippedImages: 0, bytes: 1000 }

test.each([
  [{ ...summary }, '已导出 3 个任务、5 张图片到 b.zip'],
  [{ ...summary, skippedImages: 2 }, '已导出 3 个任务、5 张图片到 b.zip（2 张图片已缺失，未导出）'],
])('export result %#', (result, text) => {
  expect(exportResultText(result)).toBe(text)
})

test('import result', () => {
  expect(importResultText({ tasksAdded: 12, tasksSkipped: 3, imagesAdded: 20, imagesPresent: 4, taskIds: [] })).toBe(
    '已导入 12 个任务、20 张图片，跳过 3 个已有任务',
  )
})

test.each([
  [{ done: 0, total: 0 }, 0],
  [{ done: 5, total: 20 }, 0.25],
  [{ done: 30, total: 20 }, 1],
])('fraction of %j is %d', (status, fraction) => {
  expect(transferFraction(status)).toBe(fraction)
})

test.each([
  ['export', 'preparing', false, '正在准备导出...'],
  ['export', 'writing', false, '正在导出...'],
  ['import', 'checking', false, '正在检查归档...'],
  ['import', 'writing', false, '正在导入...'],
  ['import', 'writing', true, '正在取消...'],
] as const)('%s %s (cancelling %s): %s', (kind, phase, cancelling, text) => {
  expect(transferLabel({ kind, phase, cancelling })).toBe(text)
})

test('an export asks for the whole history or the given tasks and tells the outcome', async () => {
  const host = installFakeHost().on('export_history', () => summary)
  expect(await exportHistory(null)).toEqual(summary)
  expect(appStore.getState().toast).toEqual({ message: '已导出 3 个任务、5 张图片到 b.zip', type: 'success' })
  await exportHistory(['a', 'b'])
  expect(host.callsOf('export_history')).toEqual([{ taskIds: null }, { taskIds: ['a', 'b'] }])
  expect(transferStore.getState().transfer).toBeNull()
})

test.each([
  ['a closed dialog says nothing', null, null],
  ['a cancelled export says so', { cancelled: true }, { message: '已取消导出', type: 'info' }],
])('%s', async (_name, answer, toast) => {
  installFakeHost().on('export_history', () => answer)
  expect(await exportHistory(null)).toBeNull()
  expect(appStore.getState().toast).toEqual(toast)
})

// The Data tab keeps how the last transfer ended; a dialog closed without a
// file leaves it as it was. The toast comes after the tab has shown it.
test('the outcome stays in the transfer store, set before the toast; a closed dialog keeps the one before', async () => {
  const cases = [
    { command: 'export_history', answer: summary, outcome: { message: '已导出 3 个任务、5 张图片到 b.zip', type: 'success' } },
    { command: 'export_history', answer: { cancelled: true }, outcome: { message: '已取消导出', type: 'info' } },
    { command: 'import_history', answer: { cancelled: true }, outcome: { message: '已取消导入', type: 'info' } },
    { command: 'import_history', fails: '归档已损坏', outcome: { message: '归档已损坏', type: 'error' } },
    { command: 'import_history', answer: null, outcome: { message: '归档已损坏', type: 'error' } },
  ] as const
  for (const example of cases) {
    const host = installFakeHost()
    if ('fails' in example) host.fail(example.command, example.fails)
    else host.on(example.command, () => example.answer)
    const seenAtToast: unknown[] = []
    const stop = appStore.subscribe((state, before) => {
      if (state.toast !== before.toast && state.toast) seenAtToast.push(transferStore.getState())
    })
    appStore.setState({ toast: null })
    await (example.command === 'export_history' ? exportHistory(null) : importHistory())
    stop()
    expect(transferStore.getState()).toEqual({ transfer: null, outcome: example.outcome })
    const closed = 'answer' in example && example.answer === null
    expect(seenAtToast).toEqual(closed ? [] : [{ transfer: null, outcome: example.outcome }])
  }
})

test('a refused import shows the host text', async () => {
  installFakeHost().fail('import_history', '无法导入：“images/x.png” 的内容与其 ID 不符')
  expect(await importHistory()).toBeNull()
  expect(appStore.getState().toast).toEqual({ message: '无法导入：“images/x.png” 的内容与其 ID 不符', type: 'error' })
})

test('the progress is followed while the host works, cancel is passed on, and one transfer runs at a time', async () => {
  vi.useFakeTimers()
  const host = installFakeHost()
  const held = host.hold('export_history')
  host.on('export_history', () => summary)
  let progress = { active: true, kind: 'export', phase: 'choosing', done: 0, total: 0 }
  host.on('get_history_transfer_progress', () => progress)
  host.on('cancel_history_transfer', () => true)
  const running = exportHistory(null)
  await vi.advanceTimersByTimeAsync(0)
  expect(transferStore.getState().transfer).toMatchObject({ kind: 'export', phase: 'choosing' })

  progress = { active: true, kind: 'export', phase: 'writing', done: 40, total: 101 }
  await vi.advanceTimersByTimeAsync(TRANSFER_POLL_MS)
  expect(transferStore.getState().transfer).toEqual({ kind: 'export', phase: 'writing', done: 40, total: 101, cancelling: false })

  // A second start while this one runs is not sent.
  expect(await importHistory()).toBeNull()
  expect(host.callsOf('import_history')).toEqual([])

  await cancelHistoryTransfer()
  expect(host.callsOf('cancel_history_transfer')).toHaveLength(1)
  expect(transferStore.getState().transfer?.cancelling).toBe(true)

  held.releaseAll()
  // The poll running when the answer came, and the frames the outcome and the toast wait for.
  await vi.advanceTimersByTimeAsync(TRANSFER_POLL_MS + 500)
  expect(await running).toEqual(summary)
  expect(transferStore.getState().transfer).toBeNull()
  const polls = host.callsOf('get_history_transfer_progress').length
  await vi.advanceTimersByTimeAsync(TRANSFER_POLL_MS * 5)
  expect(host.callsOf('get_history_transfer_progress').length).toBe(polls)
})

test('after an import only the added tasks are read, a batch a frame; one left running ends as interrupted', async () => {
  const host = installFakeHost()
  const own = makeTask({ id: 'own', createdAt: 1_000_000 })
  const kept = makeTask({ id: 'kept', createdAt: 1 })
  appStore.getState().setTasks([own, kept])
  for (const task of [own, kept]) await host.invoke('put_task', { task })
  const added = Array.from({ length: IMPORT_TAKE_BATCH * 2 + 1 }, (_, index) =>
    makeTask({ id: `imported-${index}`, createdAt: 500_000 - index, status: index === 5 ? 'running' : 'done' }),
  )
  host.on('import_history', async () => {
    for (const task of added) await host.invoke('put_task', { task })
    return { tasksAdded: added.length, tasksSkipped: 1, imagesAdded: 3, imagesPresent: 0, taskIds: added.map((task) => task.id) }
  })
  // The list's length at every change: the new tasks arrive in steps, not in one.
  const lengths: number[] = []
  const stop = appStore.subscribe((state, before) => {
    if (state.tasks !== before.tasks) lengths.push(state.tasks.length)
  })
  await importHistory()
  stop()
  expect(host.callsOf('get_all_tasks')).toEqual([])
  expect(host.callsOf('get_tasks').map((args) => (args.ids as string[]).length)).toEqual([IMPORT_TAKE_BATCH, IMPORT_TAKE_BATCH, 1])
  expect(lengths).toEqual([2 + IMPORT_TAKE_BATCH, 2 + IMPORT_TAKE_BATCH * 2, 3 + IMPORT_TAKE_BATCH * 2])
  const tasks = appStore.getState().tasks
  expect(new Set(tasks.map((task) => task.id))).toEqual(new Set(['own', 'kept', ...added.map((task) => task.id)]))
  expect(tasks.find((task) => task.id === 'imported-5')?.status).toBe('error')
  expect((host.tasks.get('imported-5') as { status: string }).status).toBe('error')
  expect(appStore.getState().toast).toEqual({ message: `已导入 ${added.length} 个任务、3 张图片，跳过 1 个已有任务`, type: 'success' })
})
