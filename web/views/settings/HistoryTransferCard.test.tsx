import { render, screen, waitFor, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, expect, test } from 'vitest'
import { transferStore } from '../../core/historyTransfer'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost } from '../../test/fakeHost'
import { SelectionBar } from '../gallery/SelectionBar'
import { HistoryTransferPanel } from '../shared/HistoryTransferPanel'
import { HistoryTransferCard } from './HistoryTransferCard'

const summary = { path: '/d/h.zip', fileName: 'h.zip', tasks: 1, images: 0, skippedImages: 0, bytes: 10 }

afterEach(() => {
  transferStore.setState({ transfer: null, outcome: null })
})

test('exports everything, or only what the filters show once asked to; imports through the host', async () => {
  const user = userEvent.setup()
  const host = installFakeHost().on('export_history', () => summary).on('import_history', () => null)
  appStore.getState().setTasks([
    makeTask({ id: 'cat', prompt: 'a cat' }),
    makeTask({ id: 'dog', prompt: 'a dog' }),
    makeTask({ id: 'cat2', prompt: 'another cat' }),
  ])
  render(<HistoryTransferCard />)
  const onlyFiltered = screen.getByRole('checkbox')
  expect((onlyFiltered as HTMLInputElement).disabled).toBe(true)
  await user.click(screen.getByRole('button', { name: '导出历史…' }))
  await waitFor(() => expect(host.callsOf('export_history')).toEqual([{ taskIds: null }]))
  // The outcome stays in the card, where the progress was.
  await waitFor(() => expect(screen.getByRole('status').textContent).toBe('已导出 1 个任务、0 张图片到 h.zip'), { timeout: 5000 })

  appStore.getState().setSearchQuery('cat')
  await screen.findByText('仅导出画廊当前筛选出的 2 条记录')
  await user.click(screen.getByRole('button', { name: '导出历史…' }))
  await waitFor(() => expect(host.callsOf('export_history')).toHaveLength(2))
  expect(host.callsOf('export_history')[1]).toEqual({ taskIds: null })
  await user.click(screen.getByText('仅导出画廊当前筛选出的 2 条记录'))
  await user.click(screen.getByRole('button', { name: '导出历史…' }))
  await waitFor(() => expect(host.callsOf('export_history')).toHaveLength(3))
  expect(host.callsOf('export_history')[2]).toEqual({ taskIds: ['cat', 'cat2'] })

  await user.click(screen.getByRole('button', { name: '导入历史…' }))
  await waitFor(() => expect(host.callsOf('import_history')).toHaveLength(1))
})

test('the selection bar exports the selected tasks', async () => {
  const user = userEvent.setup()
  const host = installFakeHost().on('export_history', () => summary)
  appStore.getState().setTasks([makeTask({ id: 'a' }), makeTask({ id: 'b' }), makeTask({ id: 'c' })])
  appStore.getState().setSelectedTaskIds(['c', 'a'])
  render(<SelectionBar />)
  await user.click(screen.getByRole('button', { name: '导出所选' }))
  await waitFor(() => expect(host.callsOf('export_history')).toEqual([{ taskIds: ['c', 'a'] }]))
})

// In the Data tab while the settings dialog (which holds the card) is open:
// outside a modal dialog it could not be reached. Floating over the page otherwise.
test.each([
  { settingsOpen: true, where: 'the Data tab' },
  { settingsOpen: false, where: 'the floating panel' },
])('the progress in $where shows how far the transfer is and cancels it; the buttons wait meanwhile', async ({ settingsOpen }) => {
  const user = userEvent.setup()
  const host = installFakeHost().on('cancel_history_transfer', () => true)
  appStore.getState().setShowSettings(settingsOpen)
  render(
    <>
      {settingsOpen && (
        <section aria-label="card">
          <HistoryTransferCard />
        </section>
      )}
      <HistoryTransferPanel />
    </>,
  )
  transferStore.setState({ transfer: { kind: 'export', phase: 'choosing', done: 0, total: 0, cancelling: false } })
  // Nothing over the file dialog.
  await waitFor(() => expect(screen.queryByRole('progressbar')).toBeNull())
  if (settingsOpen) expect((screen.getByRole('button', { name: '导出历史…' }) as HTMLButtonElement).disabled).toBe(true)

  transferStore.setState({ transfer: { kind: 'import', phase: 'writing', done: 30, total: 120, cancelling: false } })
  const bar = await screen.findByRole('progressbar', { name: '正在导入...' })
  expect(screen.getAllByRole('progressbar')).toHaveLength(1)
  const card = screen.queryByRole('region', { name: 'card' })
  expect(card !== null && within(card).queryByRole('progressbar') !== null).toBe(settingsOpen)
  expect(bar.getAttribute('aria-valuenow')).toBe('25')
  expect(screen.getByText('30 / 120')).toBeTruthy()
  await user.click(screen.getByRole('button', { name: '取消' }))
  await waitFor(() => expect(host.callsOf('cancel_history_transfer')).toHaveLength(1))
  expect(screen.getByRole('progressbar', { name: '正在取消...' })).toBeTruthy()
  expect((screen.getByRole('button', { name: '取消' }) as HTMLButtonElement).disabled).toBe(true)
  appStore.getState().setShowSettings(false)
})

// A transfer started from the keyboard: its button is disabled while it runs,
// so the focus goes to the cancel button, and back to the button at the end.
test('the keyboard focus moves to 取消 while the transfer runs and back to the button that started it', async () => {
  const user = userEvent.setup()
  installFakeHost().on('cancel_history_transfer', () => true)
  appStore.getState().setShowSettings(true)
  render(
    <>
      <HistoryTransferCard />
      <HistoryTransferPanel />
    </>,
  )
  const start = screen.getByRole('button', { name: '导入历史…' })
  start.focus()
  transferStore.setState({ transfer: { kind: 'import', phase: 'choosing', done: 0, total: 0, cancelling: false } })
  transferStore.setState({ transfer: { kind: 'import', phase: 'checking', done: 0, total: 1, cancelling: false } })
  await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: '取消' })))
  await user.keyboard('{Enter}')
  await screen.findByRole('progressbar', { name: '正在取消...' })
  transferStore.setState({ transfer: null })
  await waitFor(() => expect(document.activeElement).toBe(start))
  appStore.getState().setShowSettings(false)
})
