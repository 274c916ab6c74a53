// Layout, the rubber band with real boxes, and screenshots (Chromium).
import { act, cleanup, render } from '@testing-library/react'
import { afterEach, describe, expect, test } from 'vitest'
import { cdp, page } from 'vitest/browser'
import { defaultParams } from '../../core/settings'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost, removeFakeHost } from '../../test/fakeHost'
import { TaskDetailDialog } from '../detail/TaskDetailDialog'
import { ConfirmDialog } from '../widgets/ConfirmDialog'
import { ToastView } from '../widgets/ToastView'
import { SelectionBar } from './SelectionBar'
import { TaskFilterBar } from './TaskFilterBar'
import { cardBox, type GridLayout } from './gridGeometry'
import { TaskGrid } from './TaskGrid'
import { measureGrid } from './useGridWindow'

// Kept out of the repository: node_modules is ignored and inside the served root.
const SHOTS = '../../node_modules/.cache/brushloom-shots'

afterEach(async () => {
  cleanup()
  removeFakeHost()
  document.body.classList.remove('select-none', 'drag-selecting')
  await page.viewport(1280, 800)
  await cdp().send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: 'light' }] })
})

function Page() {
  return (
    <>
      <main data-drag-select-surface className="safe-area-x mx-auto w-full max-w-7xl pb-48">
        <TaskFilterBar />
        <TaskGrid />
      </main>
      <div data-input-bar className="fixed inset-x-0 bottom-6 z-30 mx-auto flex w-[calc(100%-1.5rem)] max-w-4xl justify-center">
        <SelectionBar />
      </div>
      <TaskDetailDialog />
      <ConfirmDialog />
      <ToastView />
    </>
  )
}

function seed(count: number, overrides: (index: number) => Parameters<typeof makeTask>[0] = () => ({})) {
  const now = Date.now()
  const tasks = Array.from({ length: count }, (_, index) =>
    makeTask({ id: `t${index}`, prompt: `task number ${index}`, createdAt: now - index * 1000, ...overrides(index) }),
  )
  act(() => appStore.getState().setTasks(tasks))
  return tasks
}

const wrappers = () => Array.from(document.querySelectorAll<HTMLElement>('.task-card-wrapper'))

function columns(): number {
  const tops = wrappers().map((element) => Math.round(element.getBoundingClientRect().top))
  return tops.filter((top) => top === tops[0]).length
}

function mouse(type: string, x: number, y: number, init: MouseEventInit = {}) {
  const target = document.elementFromPoint(x, y) ?? document.body
  const event = new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1, ...init })
  act(() => {
    target.dispatchEvent(event)
  })
  return event
}

function centre(element: Element) {
  const rect = element.getBoundingClientRect()
  return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 }
}

test.each([
  [600, 1],
  [639, 1],
  [640, 2],
  [1023, 2],
  [1024, 3],
  [1400, 3],
])('a %d px wide window shows %d columns', async (width, expected) => {
  await page.viewport(width, 900)
  seed(6)
  render(<Page />)
  expect(columns()).toBe(expected)
})

test('filter bar: side by side from 1024 px, stacked below', async () => {
  render(<Page />)
  const bar = document.querySelector('[data-no-drag-select]') as HTMLElement
  const [left, right] = Array.from(bar.children) as HTMLElement[]
  await page.viewport(1100, 800)
  expect(right.getBoundingClientRect().top).toBeLessThan(left.getBoundingClientRect().bottom)
  await page.viewport(800, 800)
  expect(right.getBoundingClientRect().top).toBeGreaterThan(left.getBoundingClientRect().bottom - 1)
})

describe('windowed grid', () => {
  const gridElement = () => document.querySelector<HTMLElement>('[data-task-grid]')!
  const page_ = (rect: DOMRect) => ({
    left: rect.left + window.scrollX,
    top: rect.top + window.scrollY,
    right: rect.right + window.scrollX,
    bottom: rect.bottom + window.scrollY,
  })

  test.each([
    [600, 1],
    [800, 2],
    [1280, 3],
  ])('at %d px (%d columns) the computed boxes are the rendered ones, near the top and the end', async (width) => {
    await page.viewport(width, 800)
    seed(500)
    render(<Page />)
    const check = () => {
      const layout: GridLayout = measureGrid(gridElement())
      const shown = wrappers()
      expect(shown.length).toBeGreaterThan(0)
      expect(shown.length).toBeLessThan(100)
      for (const element of shown) {
        const index = Number(element.dataset.taskId!.slice(1))
        const expected = cardBox(index, layout)
        const actual = page_(element.getBoundingClientRect())
        for (const side of ['left', 'top', 'right', 'bottom'] as const) expect(Math.abs(actual[side] - expected[side])).toBeLessThan(1)
      }
      return shown
    }
    expect(check()[0].dataset.taskId).toBe('t0')
    await act(async () => {
      window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' })
      await new Promise((resolve) => requestAnimationFrame(resolve))
    })
    const atEnd = check()
    expect(atEnd.at(-1)!.dataset.taskId).toBe('t499')
    // Every card whose box meets the viewport is in the DOM.
    const layout = measureGrid(gridElement())
    const ids = new Set(atEnd.map((element) => element.dataset.taskId))
    for (let index = 0; index < 500; index += 1) {
      const box = cardBox(index, layout)
      if (box.bottom > window.scrollY && box.top < window.scrollY + window.innerHeight) expect(ids.has(`t${index}`)).toBe(true)
    }
    await act(async () => {
      window.scrollTo({ top: 0, behavior: 'instant' })
      await new Promise((resolve) => requestAnimationFrame(resolve))
    })
  })

  test('a band dragged to the bottom edge selects exactly the cards it covered, far beyond the rendered rows', async () => {
    await page.viewport(1280, 700)
    seed(600)
    act(() => appStore.getState().setSelectedTaskIds(['t4', 't599']))
    render(<Page />)
    const start = centre(wrappers()[1])
    mouse('mousedown', start.x, start.y)
    mouse('mousemove', start.x + 10, 690)
    // Three screens down, far past the rows rendered when the band started.
    const deadline = Date.now() + 15_000
    while (window.scrollY < 2100 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50))
    mouse('mouseup', start.x + 10, 690)
    const bottom = window.scrollY + 690
    expect(window.scrollY).toBeGreaterThanOrEqual(2100)
    // The middle column from row 0 to the row under the pointer flips: t4
    // (selected at the start) goes off; t599 (right column) keeps its state.
    const layout = measureGrid(gridElement())
    const expected = new Set<string>(['t599'])
    for (let index = 0; index < 600; index += 1) {
      if (index % 3 === 1 && cardBox(index, layout).top < bottom) expected.add(`t${index}`)
    }
    expected.delete('t4')
    const selected = appStore.getState().selectedTaskIds
    expect(new Set(selected)).toEqual(expected)
    expect(selected.length).toBe(expected.size)
    expect(selected.length).toBeGreaterThan(12)
    await act(async () => {
      window.scrollTo({ top: 0, behavior: 'instant' })
      await new Promise((resolve) => requestAnimationFrame(resolve))
    })
  })
})

describe('rubber band', () => {
  test('dragging across two selected and one unselected card leaves only the unselected one selected', async () => {
    await page.viewport(1280, 800)
    seed(3)
    act(() => appStore.getState().setSelectedTaskIds(['t0', 't1']))
    render(<Page />)
    const [first, , third] = wrappers()
    const from = centre(first)
    const to = centre(third)
    mouse('mousedown', from.x, from.y)
    expect(document.body.classList.contains('drag-selecting')).toBe(true)
    mouse('mousemove', from.x + 3, from.y)
    expect(document.querySelector('[data-rubber-band]')).toBeNull()
    mouse('mousemove', to.x, to.y)
    const band = document.querySelector('[data-rubber-band]') as HTMLElement
    expect(band).not.toBeNull()
    expect(Math.abs(band.getBoundingClientRect().left - from.x)).toBeLessThan(1)
    expect(appStore.getState().selectedTaskIds).toEqual(['t2'])
    await page.screenshot({ path: `${SHOTS}/browser-band.png` })
    mouse('mouseup', to.x, to.y)
    expect(document.body.classList.contains('drag-selecting')).toBe(false)
    expect(document.querySelector('[data-rubber-band]')).toBeNull()
    // The click that ends a drag is swallowed: nothing opens.
    act(() => (third.querySelector('article') as HTMLElement).click())
    expect(appStore.getState().detailTaskId).toBeNull()
    expect(appStore.getState().selectedTaskIds).toEqual(['t2'])
  })

  test('a 5 px move on empty surface is still a click: it clears the selection', () => {
    seed(3)
    act(() => appStore.getState().setSelectedTaskIds(['t1']))
    render(<Page />)
    const grid = document.querySelector('[data-task-grid]') as HTMLElement
    const below = { x: grid.getBoundingClientRect().left + 20, y: grid.getBoundingClientRect().bottom + 40 }
    mouse('mousedown', below.x, below.y)
    mouse('mousemove', below.x + 3, below.y + 4)
    mouse('mouseup', below.x + 3, below.y + 4)
    expect(appStore.getState().selectedTaskIds).toEqual([])
  })

  test('presses on buttons, the filter bar or with Ctrl on empty space keep the selection', () => {
    seed(3)
    act(() => appStore.getState().setSelectedTaskIds(['t1']))
    render(<Page />)
    const grid = document.querySelector('[data-task-grid]') as HTMLElement
    const below = { x: grid.getBoundingClientRect().left + 20, y: grid.getBoundingClientRect().bottom + 40 }
    mouse('mousedown', below.x, below.y, { ctrlKey: true })
    mouse('mouseup', below.x, below.y, { ctrlKey: true })
    const search = centre(document.querySelector('input[type="search"]')!)
    mouse('mousedown', search.x, search.y)
    mouse('mouseup', search.x, search.y)
    expect(appStore.getState().selectedTaskIds).toEqual(['t1'])
    expect(document.body.classList.contains('drag-selecting')).toBe(false)
  })

  test('near the bottom edge the window scrolls about 15 px per 16 ms, restarted only on a change of direction', async () => {
    await page.viewport(1280, 700)
    seed(30)
    render(<Page />)
    const steps: unknown[] = []
    const times: number[] = []
    const scrollBy = window.scrollBy.bind(window)
    window.scrollBy = ((options: ScrollToOptions) => {
      steps.push(options)
      times.push(performance.now())
      scrollBy(options)
    }) as typeof window.scrollBy
    try {
      const start = centre(wrappers()[0])
      mouse('mousedown', start.x, start.y)
      mouse('mousemove', start.x, 690)
      mouse('mousemove', start.x + 5, 695)
      await new Promise((resolve) => setTimeout(resolve, 300))
      expect(steps.length).toBeGreaterThan(2)
      const tops = (steps as ScrollToOptions[]).map((step) => step.top ?? 0)
      expect(steps.every((step) => (step as ScrollToOptions).behavior === 'instant')).toBe(true)
      expect(Math.min(...tops)).toBeGreaterThanOrEqual(15)
      // The same speed however late the timer fires: every tick after the first moves the page
      // by the time since the one before (at least one interval's worth, each rounded).
      const span = times.at(-1)! - times[0]
      // A stall counts for a quarter second at most.
      const counted = times.slice(1).reduce((sum, time, index) => sum + Math.min(time - times[index], 250), 0)
      const travelled = tops.slice(1).reduce((sum, top) => sum + top, 0)
      expect(travelled).toBeGreaterThanOrEqual((counted * 15) / 16 - tops.length)
      expect(travelled).toBeLessThanOrEqual(((span * 1.25 + 32) * 15) / 16)
      expect(window.scrollY).toBeGreaterThan(0)
      // Cards that scrolled under the pointer joined the band.
      await new Promise((resolve) => setTimeout(resolve, 50))
      const selected = appStore.getState().selectedTaskIds.length
      expect(selected).toBeGreaterThan(3)
      mouse('mousemove', start.x, 400)
      const count = steps.length
      await new Promise((resolve) => setTimeout(resolve, 100))
      expect(steps.length).toBe(count)
      mouse('mousemove', start.x, 10)
      await new Promise((resolve) => setTimeout(resolve, 100))
      expect((steps.at(-1) as ScrollToOptions).top).toBeLessThanOrEqual(-15)
      mouse('mouseup', start.x, 10)
      const final = steps.length
      await new Promise((resolve) => setTimeout(resolve, 100))
      expect(steps.length).toBe(final)
    } finally {
      window.scrollBy = scrollBy
    }
  })

  test.each([390, 1280])('at %i px the check mark of a selected card covers neither its prompt nor its chips', async (width) => {
    await page.viewport(width, 800)
    seed(2, (index) => ({ prompt: 'a long prompt whose first line runs right up to the card edge '.repeat(3), status: index ? 'running' : 'done' }))
    render(<Page />)
    act(() => appStore.getState().setSelectedTaskIds(['t0', 't1']))
    const overlap = (a: DOMRect, b: DOMRect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom
    for (const card of wrappers()) {
      const mark = card.querySelector('[data-selected-mark]')!.getBoundingClientRect()
      expect(overlap(mark, card.querySelector('[data-card-prompt]')!.getBoundingClientRect())).toBe(false)
      for (const chip of card.querySelectorAll('[data-picture-corner] > *')) expect(overlap(mark, chip.getBoundingClientRect())).toBe(false)
      // still on the card
      const box = card.querySelector('article')!.getBoundingClientRect()
      expect(mark.left >= box.left && mark.right <= box.right && mark.top >= box.top).toBe(true)
    }
  })

  test('a wheel with the button released ends the drag; with Ctrl it is held and hinted once', () => {
    seed(3)
    render(<Page />)
    const [first, second] = wrappers()
    const from = centre(first)
    const to = centre(second)
    mouse('mousedown', from.x, from.y)
    mouse('mousemove', to.x, to.y)
    const wheel = new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: 100, ctrlKey: true, buttons: 1 })
    act(() => {
      document.elementFromPoint(to.x, to.y)!.dispatchEvent(wheel)
    })
    expect(wheel.defaultPrevented).toBe(true)
    expect(appStore.getState().toast?.message).toBe('松开 Ctrl 键使用滚轮，或拖至边缘自动滚动')
    act(() => appStore.setState({ toast: null }))
    act(() => {
      document.elementFromPoint(to.x, to.y)!.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, ctrlKey: true, buttons: 1 }))
    })
    expect(appStore.getState().toast).toBeNull()
    act(() => {
      document.elementFromPoint(to.x, to.y)!.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, buttons: 0 }))
    })
    expect(document.querySelector('[data-rubber-band]')).toBeNull()
    expect(document.body.classList.contains('drag-selecting')).toBe(false)
  })
})

describe('screenshots', () => {
  async function mixed() {
    const host = installFakeHost()
    const colours = ['#2563eb', '#dc2626', '#16a34a']
    const ids: string[] = []
    for (const [index, colour] of colours.entries()) {
      const canvas = document.createElement('canvas')
      canvas.width = index === 1 ? 1536 / 8 : 1024 / 8
      canvas.height = index === 1 ? 1024 / 8 : 1024 / 8
      const context = canvas.getContext('2d')!
      context.fillStyle = colour
      context.fillRect(0, 0, canvas.width, canvas.height)
      context.fillStyle = '#fff'
      context.beginPath()
      context.arc(canvas.width / 2, canvas.height / 2, canvas.height / 4, 0, Math.PI * 2)
      context.fill()
      ids.push((await host.addImage(canvas.toDataURL('image/png'), { width: canvas.width * 8, height: canvas.height * 8 })).id)
    }
    seed(6, (index) =>
      [
        { status: 'running' as const, prompt: '一只在雪地里奔跑的红狐狸，电影感光影' },
        { status: 'done' as const, outputImages: [ids[0], ids[1], ids[2]], elapsed: 42_000, isFavorite: true, prompt: '海边的灯塔，黄昏，油画风格，厚涂笔触，温暖的橙色与深蓝色对比，远处有归航的渔船' },
        { status: 'error' as const, error: 'upstream 502 Bad Gateway', elapsed: 3_000, prompt: 'a cyberpunk alley at night' },
        { status: 'done' as const, outputImages: [ids[1]], elapsed: 61_000, prompt: '水墨山水', params: { ...defaultParams, quality: 'low', size: '1536x1024' }, actualParams: { ...defaultParams, quality: 'high', size: '1536x1024', n: 1 } },
        { status: 'error' as const, falRecoverable: true, prompt: 'reconnecting task' },
        { status: 'done' as const, apiProviderType: 'gemini' as const, outputImages: [ids[2]], elapsed: 12_000, prompt: '', maskImageId: 'm' },
      ][index],
    )
    return ids
  }

  test.each(['light', 'dark'])('gallery, selection and detail views in %s', async (scheme) => {
    await cdp().send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] })
    await page.viewport(1280, 800)
    render(<Page />)
    await page.screenshot({ path: `${SHOTS}/browser-empty-${scheme}.png` })
    await mixed()
    await new Promise((resolve) => setTimeout(resolve, 1500))
    await page.screenshot({ path: `${SHOTS}/browser-mixed-${scheme}.png` })
    act(() => appStore.getState().setSelectedTaskIds(['t1', 't3']))
    await page.screenshot({ path: `${SHOTS}/browser-selection-${scheme}.png` })
    act(() => appStore.getState().clearSelection())
    for (const id of ['t1', 't0', 't2']) {
      act(() => appStore.getState().setDetailTaskId(id))
      await new Promise((resolve) => setTimeout(resolve, 600))
      await page.screenshot({ path: `${SHOTS}/browser-detail-${id}-${scheme}.png` })
    }
    await page.viewport(420, 800)
    await new Promise((resolve) => setTimeout(resolve, 300))
    await page.screenshot({ path: `${SHOTS}/browser-detail-narrow-${scheme}.png` })
    expect(document.querySelector('[role="dialog"]')).not.toBeNull()
  }, 60_000)
})
