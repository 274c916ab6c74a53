// The gallery grid with the keyboard (Chromium): one Tab stop, arrow keys between cards, Enter,
// Space, Ctrl+A and Escape, the focused card kept mounted, and the detail view handing focus back.
import { act, cleanup, render } from '@testing-library/react'
import { afterEach, describe, expect, test } from 'vitest'
import { page, userEvent } from 'vitest/browser'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost, removeFakeHost } from '../../test/fakeHost'
import { TaskDetailDialog } from '../detail/TaskDetailDialog'
import { TaskGrid } from './TaskGrid'

afterEach(async () => {
  cleanup()
  removeFakeHost()
  window.scrollTo(0, 0)
  await page.viewport(1280, 800)
})

function Page() {
  return (
    <>
      <button type="button">before</button>
      <main className="mx-auto w-full max-w-7xl px-4 pb-48">
        <TaskGrid />
      </main>
      <button type="button">after</button>
      <TaskDetailDialog />
    </>
  )
}

function seed(count: number) {
  const now = Date.now()
  const tasks = Array.from({ length: count }, (_, index) =>
    makeTask({ id: `t${index}`, prompt: `task number ${index}`, createdAt: now - index * 1000 }),
  )
  act(() => appStore.getState().setTasks(tasks))
}

const focusedCard = () => (document.activeElement as HTMLElement | null)?.dataset.taskId ?? document.activeElement?.textContent
const cell = (id: string) => document.querySelector<HTMLElement>(`[role="gridcell"][data-task-id="${id}"]`)
const press = (keys: string) => userEvent.keyboard(keys)

async function tabIntoGrid() {
  document.querySelector<HTMLButtonElement>('button')!.focus()
  await press('{Tab}')
}

describe('gallery grid keyboard', () => {
  test('the grid is one Tab stop: the active card and its own controls, then out', async () => {
    installFakeHost()
    seed(9)
    render(<Page />)
    expect(document.querySelectorAll('[role="gridcell"][tabindex="0"]')).toHaveLength(1)
    await tabIntoGrid()
    expect(focusedCard()).toBe('t0')
    const stops: (string | null | undefined)[] = []
    for (let i = 0; i < 8 && document.activeElement?.textContent !== 'after'; i += 1) {
      await press('{Tab}')
      stops.push(document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent)
    }
    // The first card's own buttons, then straight past the other eight cards.
    expect(stops.at(-1)).toBe('after')
    expect(stops.length).toBeLessThanOrEqual(6)
    expect(stops).toContain('删除记录')
  })

  test.each([
    ['{ArrowRight}', 't1'],
    ['{ArrowRight}{ArrowRight}{ArrowRight}', 't3'],
    ['{ArrowDown}', 't3'],
    ['{ArrowDown}{ArrowDown}{ArrowRight}', 't7'],
    ['{ArrowDown}{ArrowUp}{ArrowLeft}', 't0'],
    ['{Control>}{End}{/Control}', 't8'],
    ['{ArrowDown}{End}', 't5'],
  ])('%s moves focus to %s and the Tab stop with it', async (keys, expected) => {
    installFakeHost()
    seed(9)
    render(<Page />)
    await tabIntoGrid()
    await press(keys)
    expect(focusedCard()).toBe(expected)
    expect(cell(expected)!.tabIndex).toBe(0)
    expect(document.querySelectorAll('[role="gridcell"][tabindex="0"]')).toHaveLength(1)
  })

  test('Space toggles selection, Ctrl+A selects every card, Escape clears', async () => {
    installFakeHost()
    seed(5)
    render(<Page />)
    await tabIntoGrid()
    await press('{ArrowRight} ')
    expect(appStore.getState().selectedTaskIds).toEqual(['t1'])
    expect(cell('t1')!.getAttribute('aria-selected')).toBe('true')
    await press('{ArrowRight} ')
    expect(appStore.getState().selectedTaskIds).toEqual(['t1', 't2'])
    await press(' ')
    expect(appStore.getState().selectedTaskIds).toEqual(['t1'])
    await press('{Control>}a{/Control}')
    expect([...appStore.getState().selectedTaskIds].sort()).toEqual(['t0', 't1', 't2', 't3', 't4'])
    await press('{Escape}')
    expect(appStore.getState().selectedTaskIds).toEqual([])
    expect(appStore.getState().detailTaskId).toBeNull()
  })

  test('Enter opens the detail view with focus inside; Escape closes it and focus is back on the card', async () => {
    installFakeHost()
    seed(6)
    render(<Page />)
    await tabIntoGrid()
    await press('{ArrowDown}{ArrowRight}')
    await press('{Enter}')
    expect(appStore.getState().detailTaskId).toBe('t4')
    const dialog = document.querySelector('[role="dialog"]')!
    expect(dialog.contains(document.activeElement)).toBe(true)
    await press('{Escape}')
    expect(appStore.getState().detailTaskId).toBeNull()
    await expect.poll(focusedCard).toBe('t4')
  })

  test('the focused card stays mounted when the page scrolls far from it, and keys go on from it', async () => {
    installFakeHost()
    await page.viewport(1280, 700)
    seed(300)
    render(<Page />)
    await tabIntoGrid()
    await press('{ArrowDown}')
    expect(focusedCard()).toBe('t3')
    window.scrollTo(0, 50 * 176)
    await expect.poll(() => cell('t150') !== null).toBe(true)
    expect(cell('t3')).not.toBeNull()
    expect(document.activeElement).toBe(cell('t3'))
    await press('{ArrowDown}')
    expect(focusedCard()).toBe('t6')
    const rect = cell('t6')!.getBoundingClientRect()
    expect(rect.top).toBeGreaterThanOrEqual(0)
    expect(rect.bottom).toBeLessThanOrEqual(window.innerHeight)
    await press('{Control>}{End}{/Control}')
    expect(focusedCard()).toBe('t299')
    expect(cell('t299')!.getBoundingClientRect().bottom).toBeLessThanOrEqual(window.innerHeight)
  })

  test('focus stays with its task when a new task on top shifts every card, and on scrolled cards it is never carried along', async () => {
    installFakeHost()
    await page.viewport(1280, 700)
    seed(300)
    render(<Page />)
    await tabIntoGrid()
    await press('{ArrowRight}{ArrowRight}')
    expect(focusedCard()).toBe('t2')
    act(() => appStore.getState().setTasks([makeTask({ id: 'fresh', prompt: 'newest', createdAt: Date.now() + 1000 }), ...appStore.getState().tasks]))
    expect(document.activeElement).toBe(cell('t2'))
    expect(cell('t2')!.getAttribute('aria-label') ?? cell('t2')!.textContent).toContain('task number 2')
    // Cards scrolled in reuse the elements of those scrolled out; the focused one is not reused.
    window.scrollTo(0, 80 * 176)
    await expect.poll(() => cell('t240') !== null).toBe(true)
    expect(document.activeElement).toBe(cell('t2'))
    await press('{ArrowRight}')
    expect(focusedCard()).toBe('t3')
  })
})

