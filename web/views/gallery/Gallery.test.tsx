import { act, fireEvent, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, test, vi } from 'vitest'
import { defaultParams } from '../../core/settings'
import { appStore } from '../../core/store'
import { localDateText } from '../../core/tasks'
import { makeTask } from '../../test/appHarness'
import { installFakeHost } from '../../test/fakeHost'
import { ConfirmDialog } from '../widgets/ConfirmDialog'
import { SelectionBar } from './SelectionBar'
import { TaskFilterBar } from './TaskFilterBar'
import { TaskGrid } from './TaskGrid'

const DAY = 24 * 60 * 60 * 1000
const PNG = 'data:image/png;base64,iVBORw0KGgo='

function Gallery() {
  return (
    <main data-drag-select-surface>
      <TaskFilterBar />
      <TaskGrid />
      <SelectionBar />
      <ConfirmDialog />
    </main>
  )
}

function seed(tasks: Parameters<typeof makeTask>[0][]) {
  const records = tasks.map((overrides) => makeTask(overrides))
  act(() => appStore.getState().setTasks(records))
  return records
}

const cardOf = (prompt: string) => screen.getByRole('article', { name: prompt })
const shownPrompts = () => screen.queryAllByRole('article').map((card) => card.getAttribute('aria-label'))

describe('filters', () => {
  test('today only by default; 全部 shows every day; 今日 goes back', async () => {
    const user = userEvent.setup()
    seed([
      { prompt: 'today one', createdAt: Date.now() - 1000 },
      { prompt: 'yesterday', createdAt: Date.now() - DAY - 60_000 },
      { prompt: 'today two', createdAt: Date.now() },
    ])
    render(<Gallery />)
    expect(shownPrompts()).toEqual(['today two', 'today one'])
    const today = screen.getByRole('button', { name: '今日' })
    const all = screen.getByRole('button', { name: '全部' })
    expect(today.getAttribute('aria-pressed')).toBe('true')
    expect(all.getAttribute('aria-pressed')).toBe('false')
    await user.click(all)
    expect(shownPrompts()).toEqual(['today two', 'today one', 'yesterday'])
    expect(appStore.getState().taskDateRange).toEqual({ from: '', to: '' })
    expect(all.getAttribute('aria-pressed')).toBe('true')
    await user.click(today)
    expect(appStore.getState().taskDateRange).toEqual({ from: localDateText(), to: localDateText() })
  })

  test('either date set highlights 今日', async () => {
    render(<Gallery />)
    act(() => appStore.getState().setTaskDateRange({ from: '' }))
    expect(screen.getByRole('button', { name: '今日' }).getAttribute('aria-pressed')).toBe('true')
    expect(screen.getByRole('button', { name: '全部' }).getAttribute('aria-pressed')).toBe('false')
    expect(screen.getByTitle('开始日期')).toHaveProperty('value', '')
    expect(screen.getByTitle('结束日期')).toHaveProperty('value', localDateText())
  })

  test('search, favourites and status narrow the list', async () => {
    const user = userEvent.setup()
    seed([
      { prompt: 'red fox', isFavorite: true },
      { prompt: 'blue whale', status: 'error', error: 'boom' },
      { prompt: 'green frog', params: { ...defaultParams, quality: 'high' } },
    ])
    render(<Gallery />)
    await user.type(screen.getByPlaceholderText('搜索提示词、参数...'), 'WHALE')
    expect(shownPrompts()).toEqual(['blue whale'])
    await user.clear(screen.getByPlaceholderText('搜索提示词、参数...'))
    await user.type(screen.getByPlaceholderText('搜索提示词、参数...'), 'high')
    expect(shownPrompts()).toEqual(['green frog'])
    await user.clear(screen.getByPlaceholderText('搜索提示词、参数...'))

    await user.click(screen.getByRole('button', { name: '只看收藏' }))
    expect(shownPrompts()).toEqual(['red fox'])
    await user.click(screen.getByRole('button', { name: '取消只看收藏' }))

    await user.click(screen.getByRole('combobox', { name: '状态' }))
    await user.click(screen.getByRole('option', { name: '失败' }))
    expect(appStore.getState().filterStatus).toBe('error')
    expect(shownPrompts()).toEqual(['blue whale'])
  })

  test.each([
    ['no history', {}, '输入提示词开始生成图片'],
    ['a status filter alone', { filterStatus: 'error' as const }, '输入提示词开始生成图片'],
    ['a search', { searchQuery: 'zebra' }, '没有找到匹配的记录'],
    ['favourites only', { filterFavorite: true }, '没有找到匹配的记录'],
  ])('empty list with %s says %s', (_, state, text) => {
    seed([{ prompt: 'red fox', createdAt: Date.now() - 3 * DAY }])
    act(() => appStore.setState(state))
    render(<Gallery />)
    expect(screen.getByText(text)).toBeTruthy()
  })
})

describe('under the settings dialog', () => {
  // Older than the gallery's own task, so they line up after it.
  const added = (count: number, from = 0) =>
    Array.from({ length: count }, (_, index) =>
      makeTask({ id: `in-${from + index}`, prompt: `imported ${from + index}`, createdAt: Date.now() - 10_000 - from - index }),
    )

  test('tasks taken in while it is open are drawn when it closes, every one of them', () => {
    const [own] = seed([{ prompt: 'own task' }])
    render(<Gallery />)
    act(() => appStore.getState().setShowSettings(true))
    // An import takes its tasks in a batch at a time.
    for (let batch = 0; batch < 3; batch += 1) {
      act(() => appStore.getState().setTasks([...appStore.getState().tasks, ...added(2, batch * 2)]))
    }
    expect(appStore.getState().tasks).toHaveLength(7)
    expect(shownPrompts()).toEqual(['own task'])
    act(() => appStore.getState().setShowSettings(false))
    expect(shownPrompts()).toEqual([own.prompt, ...added(6).map((task) => task.prompt)])
  })

  test('an empty gallery stays empty until it closes, then shows what came', () => {
    render(<Gallery />)
    act(() => appStore.getState().setShowSettings(true))
    act(() => appStore.getState().setTasks(added(3)))
    expect(shownPrompts()).toEqual([])
    expect(screen.getByText('输入提示词开始生成图片')).toBeTruthy()
    act(() => appStore.getState().setShowSettings(false))
    expect(shownPrompts()).toEqual(['imported 0', 'imported 1', 'imported 2'])
  })

  test('a history cleared from the dialog leaves the gallery at once', () => {
    seed([{ prompt: 'one' }, { prompt: 'two' }])
    render(<Gallery />)
    act(() => appStore.getState().setShowSettings(true))
    act(() => appStore.getState().setTasks([]))
    expect(shownPrompts()).toEqual([])
    act(() => appStore.getState().setShowSettings(false))
    expect(shownPrompts()).toEqual([])
  })
})

describe('cards', () => {
  test('picture area by state', async () => {
    const host = installFakeHost()
    const first = await host.addImage(PNG, { width: 1024, height: 1536 })
    const second = await host.addImage('data:image/png;base64,iVBORw0KGgoA', { width: 8, height: 8 })
    const created = Date.now() - 75_000
    seed([
      { prompt: 'running', status: 'running', createdAt: created },
      { prompt: 'reconnecting', status: 'error', falRecoverable: true, createdAt: created },
      { prompt: 'failed', status: 'error', error: 'x', elapsed: 5_000, createdAt: created },
      { prompt: 'two outputs', outputImages: [first.id, second.id], elapsed: 61_000, createdAt: created },
      { prompt: 'no outputs', elapsed: 3_000, createdAt: created },
      { prompt: '', createdAt: created },
    ])
    render(<Gallery />)
    expect(within(cardOf('running')).getByText('生成中...')).toBeTruthy()
    expect(within(cardOf('running')).getByText(/^01:1[56]$/)).toBeTruthy()
    expect(cardOf('running').className).toContain('border-accent')
    expect(within(cardOf('reconnecting')).getByText('重连中')).toBeTruthy()
    expect(within(cardOf('failed')).getByText('失败')).toBeTruthy()
    expect(within(cardOf('failed')).getByText('00:05')).toBeTruthy()
    expect(within(cardOf('no outputs')).getByText('00:03')).toBeTruthy()
    expect(within(cardOf('(无提示词)')).getByText('(无提示词)')).toBeTruthy()

    const done = cardOf('two outputs')
    expect(within(done).getByText('01:01')).toBeTruthy()
    const image = await within(done).findByRole('img', {}, { timeout: 4000 }).catch(() => null)
    const img = image ?? (await vi.waitFor(() => done.querySelector('img')!, { timeout: 4000 }))
    expect(img.getAttribute('data-image-id')).toBe(first.id)
    expect(img.className).toContain('saveable-image')
    expect(within(done).getByText('2')).toBeTruthy()
    expect(within(done).getByText('2:3')).toBeTruthy()
    expect(within(done).getByText('1024×1536')).toBeTruthy()
    expect(within(done).queryByText('01:01')).toBeNull()
  })

  test('inside the desktop shell a card shows the thumbnail address with the recorded size; one that fails keeps the placeholder', async () => {
    const host = installFakeHost().serveAddresses()
    const image = await host.addImage(PNG, { width: 1024, height: 1536 })
    seed([{ prompt: 'by address', outputImages: [image.id], elapsed: 61_000 }])
    render(<Gallery />)
    const card = cardOf('by address')
    const img = await vi.waitFor(
      () => {
        const found = card.querySelector('img')
        if (!found) throw new Error('no picture yet')
        return found
      },
      { timeout: 4000 },
    )
    expect(img.getAttribute('src')).toBe(`brushloom://localhost/__thumbnails__/${image.id}`)
    expect(within(card).getByText('1024×1536')).toBeTruthy()
    expect(host.commands()).not.toContain('read_image_data_url')
    act(() => void fireEvent.error(img))
    expect(card.querySelector('img')).toBeNull()
    expect(within(card).getByText('01:01')).toBeTruthy()
  })

  test('the clock of a running task ticks every second', () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    vi.setSystemTime(new Date(2025, 2, 14, 12, 0, 0))
    seed([{ prompt: 'running', status: 'running', createdAt: Date.now() - 5_000 }])
    act(() => appStore.getState().clearTaskDateRange())
    render(<Gallery />)
    expect(within(cardOf('running')).getByText('00:05')).toBeTruthy()
    act(() => vi.advanceTimersByTime(3_000))
    expect(within(cardOf('running')).getByText('00:08')).toBeTruthy()
  })

  test('tags row chips with the yellow badge for a mismatch', () => {
    seed([
      {
        prompt: 'mismatch',
        apiModel: 'gpt-image-1',
        maskImageId: 'mask',
        params: { ...defaultParams, quality: 'low', n: 2 },
        actualParams: { ...defaultParams, quality: 'high', n: 2 },
      },
    ])
    render(<Gallery />)
    const card = cardOf('mismatch')
    const tags = card.querySelector('[data-tag-scroll-area]') as HTMLElement
    expect(tags.textContent).toBe('默认配置gpt-image-1局部重绘质量high数量2')
    const badge = within(tags).getByText('high')
    expect(badge.getAttribute('data-actual-value')).toBe('mismatch')
    fireEvent.mouseEnter(badge)
    expect(screen.getByRole('tooltip').textContent).toBe('API 实际响应值')
    fireEvent.mouseLeave(badge)
    expect(screen.queryByRole('tooltip')).toBeNull()
  })

  test('action buttons and their visibility', async () => {
    const host = installFakeHost()
    const user = userEvent.setup()
    const [failed] = seed([
      { prompt: 'failed', status: 'error', error: 'x' },
      { prompt: 'reconnecting', status: 'error', falRecoverable: true },
      { prompt: 'done', status: 'done' },
    ])
    render(<Gallery />)
    expect(within(cardOf('failed')).queryByRole('button', { name: '重试任务' })).toBeTruthy()
    expect(within(cardOf('reconnecting')).queryByRole('button', { name: '重试任务' })).toBeNull()
    expect(within(cardOf('done')).queryByRole('button', { name: '重试任务' })).toBeNull()
    expect(within(cardOf('done')).getByRole('button', { name: '编辑输出' })).toHaveProperty('disabled', true)
    act(() => appStore.getState().setSettings({ alwaysShowRetryButton: true }))
    expect(within(cardOf('done')).queryByRole('button', { name: '重试任务' })).toBeTruthy()

    await user.click(within(cardOf('failed')).getByRole('button', { name: '收藏记录' }))
    expect(appStore.getState().tasks.find((task) => task.id === failed.id)?.isFavorite).toBe(true)
    expect(within(cardOf('failed')).getByRole('button', { name: '取消收藏' })).toBeTruthy()
    expect(host.callsOf('put_task')).toHaveLength(1)
    // Button clicks never open the card.
    expect(appStore.getState().detailTaskId).toBeNull()
  })

  test('delete asks with the red dialog and then deletes', async () => {
    const host = installFakeHost()
    const user = userEvent.setup()
    const [task] = seed([{ prompt: 'doomed' }, { prompt: 'kept' }])
    await host.invoke('put_task', { task })
    render(<Gallery />)
    await user.click(within(cardOf('doomed')).getByRole('button', { name: '删除记录' }))
    const dialog = screen.getByRole('alertdialog', { name: '删除记录' })
    expect(dialog.textContent).toContain('确定要删除这条记录吗？关联的图片资源也会被清理（如果没有其他任务引用）。')
    const confirm = within(dialog).getByRole('button', { name: '确认删除' })
    expect(confirm.className).toContain('bg-danger')
    await user.click(confirm)
    await vi.waitFor(() => expect(shownPrompts()).toEqual(['kept']))
    expect(host.callsOf('delete_task')).toEqual([{ id: task.id }])
    expect(appStore.getState().toast?.message).toBe('记录已删除')
  })
})

describe('selection', () => {
  test('a plain click opens the task and clears the selection; Ctrl-click toggles without opening', async () => {
    const user = userEvent.setup()
    const [a, b] = seed([{ prompt: 'first' }, { prompt: 'second' }])
    render(<Gallery />)
    await user.keyboard('{Control>}')
    await user.click(cardOf('first'))
    await user.click(cardOf('second'))
    await user.keyboard('{/Control}')
    expect(appStore.getState().selectedTaskIds).toEqual([a.id, b.id])
    expect(appStore.getState().detailTaskId).toBeNull()
    expect(cardOf('first').closest('[role="gridcell"]')?.getAttribute('aria-selected')).toBe('true')
    await user.keyboard('{Control>}')
    await user.click(cardOf('first'))
    await user.keyboard('{/Control}')
    expect(appStore.getState().selectedTaskIds).toEqual([b.id])
    await user.click(cardOf('first'))
    expect(appStore.getState().selectedTaskIds).toEqual([])
    expect(appStore.getState().detailTaskId).toBe(a.id)
  })

  test('a 50 px swipe on a selected card deselects it without opening; a short one does nothing', () => {
    const [a] = seed([{ prompt: 'swiped' }])
    act(() => appStore.getState().setSelectedTaskIds([a.id]))
    render(<Gallery />)
    const card = cardOf('swiped')
    fireEvent.touchStart(card, { touches: [{ clientX: 100, clientY: 100 }] })
    fireEvent.touchMove(card, { touches: [{ clientX: 150, clientY: 104 }] })
    expect(card.style.transform).toBe('translateX(50px)')
    expect(document.querySelector('[data-swipe-background]')?.getAttribute('data-swipe-background')).toBe('deselect')
    fireEvent.touchEnd(card, { touches: [] })
    fireEvent.click(card)
    expect(appStore.getState().selectedTaskIds).toEqual([])
    expect(appStore.getState().detailTaskId).toBeNull()
    expect(card.style.transform).toBe('')

    fireEvent.touchStart(card, { touches: [{ clientX: 100, clientY: 100 }] })
    fireEvent.touchMove(card, { touches: [{ clientX: 130, clientY: 100 }] })
    fireEvent.touchEnd(card, { touches: [] })
    expect(appStore.getState().selectedTaskIds).toEqual([])
  })

  test('touches in the tags row never swipe', () => {
    seed([{ prompt: 'tags', params: { ...defaultParams, quality: 'high' } }])
    render(<Gallery />)
    const tags = cardOf('tags').querySelector('[data-tag-scroll-area]') as HTMLElement
    fireEvent.touchStart(tags, { touches: [{ clientX: 100, clientY: 100 }] })
    fireEvent.touchMove(tags, { touches: [{ clientX: 160, clientY: 100 }] })
    fireEvent.touchEnd(tags, { touches: [] })
    expect(appStore.getState().selectedTaskIds).toEqual([])
    expect(cardOf('tags').style.transform).toBe('')
  })
})

describe('selection bar', () => {
  test('hidden without a selection; select-all compares counts', async () => {
    const user = userEvent.setup()
    const [a, b] = seed([{ prompt: 'one' }, { prompt: 'two' }])
    render(<Gallery />)
    expect(screen.queryByRole('toolbar')).toBeNull()
    act(() => appStore.getState().setSelectedTaskIds([a.id]))
    await user.click(screen.getByRole('button', { name: '全选当前可见' }))
    expect([...appStore.getState().selectedTaskIds].sort()).toEqual([a.id, b.id].sort())
    // Two selected ids, one of them hidden now: still "all" by count.
    act(() => appStore.getState().setSelectedTaskIds([a.id, 'elsewhere']))
    await user.click(screen.getByRole('button', { name: '取消全选' }))
    expect(appStore.getState().selectedTaskIds).toEqual([])
  })

  test('batch favourite and unfavourite ask with the count', async () => {
    installFakeHost()
    const user = userEvent.setup()
    const [a, b] = seed([{ prompt: 'one', isFavorite: true }, { prompt: 'two' }])
    render(<Gallery />)
    act(() => appStore.getState().setSelectedTaskIds([a.id, b.id]))
    await user.click(screen.getByRole('button', { name: '收藏/取消收藏' }))
    let dialog = screen.getByRole('alertdialog', { name: '批量收藏' })
    expect(dialog.textContent).toContain('确定要收藏选中的 2 条记录吗？')
    await user.click(within(dialog).getByRole('button', { name: '确认收藏' }))
    await vi.waitFor(() => expect(appStore.getState().tasks.every((task) => task.isFavorite)).toBe(true))
    expect(appStore.getState().selectedTaskIds).toEqual([])

    act(() => appStore.getState().setSelectedTaskIds([a.id, b.id]))
    await user.click(screen.getByRole('button', { name: '收藏/取消收藏' }))
    dialog = screen.getByRole('alertdialog', { name: '批量取消收藏' })
    expect(dialog.textContent).toContain('确定要取消收藏选中的 2 条记录吗？')
    await user.click(within(dialog).getByRole('button', { name: '确认取消' }))
    await vi.waitFor(() => expect(appStore.getState().tasks.some((task) => task.isFavorite)).toBe(false))
  })

  test('batch delete asks, deletes and reports', async () => {
    const host = installFakeHost()
    const user = userEvent.setup()
    const [a, b] = seed([{ prompt: 'one' }, { prompt: 'two' }, { prompt: 'three' }])
    render(<Gallery />)
    act(() => appStore.getState().setSelectedTaskIds([a.id, b.id]))
    await user.click(screen.getByRole('button', { name: '删除选中' }))
    const dialog = screen.getByRole('alertdialog', { name: '批量删除' })
    expect(dialog.textContent).toContain('确定要删除选中的 2 条记录吗？')
    await user.click(within(dialog).getByRole('button', { name: '确认删除' }))
    await vi.waitFor(() => expect(shownPrompts()).toEqual(['three']))
    expect(host.callsOf('delete_task').map((call) => call.id)).toEqual([a.id, b.id])
    expect(appStore.getState().toast?.message).toBe('已删除 2 条记录')
    expect(screen.queryByRole('toolbar')).toBeNull()
  })

  test('batch download of tasks without outputs only says so', async () => {
    const user = userEvent.setup()
    const [a] = seed([{ prompt: 'one' }])
    render(<Gallery />)
    act(() => appStore.getState().setSelectedTaskIds([a.id]))
    await user.click(screen.getByRole('button', { name: '批量下载' }))
    await vi.waitFor(() => expect(appStore.getState().toast?.message).toBe('选中的记录没有图片'))
  })
})
