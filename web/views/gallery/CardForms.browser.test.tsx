// The card's light form during a fast scroll (Chromium, real scrolling): cards that come into
// view while the page flies by show the picture and a placeholder, fill in once it settles, keep
// their size either way, and the card holding the keyboard focus is always full.
import { act, cleanup, render } from '@testing-library/react'
import { afterEach, describe, expect, test } from 'vitest'
import { page, userEvent } from 'vitest/browser'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost, removeFakeHost } from '../../test/fakeHost'
import { CARD_HEIGHT_PX } from './gridGeometry'
import { TaskGrid } from './TaskGrid'

afterEach(async () => {
  cleanup()
  removeFakeHost()
  window.scrollTo(0, 0)
  await page.viewport(1280, 800)
})

function seed(count: number) {
  const now = Date.now()
  const tasks = Array.from({ length: count }, (_, index) =>
    makeTask({ id: `t${index}`, prompt: `task number ${index}`, createdAt: now - index * 1000 }),
  )
  act(() => appStore.getState().setTasks(tasks))
}

// The grid alone, as wide as the app's.
const Page = () => (
  <main className="mx-auto w-full max-w-7xl px-4 pb-48">
    <TaskGrid />
  </main>
)

const cells = () => Array.from(document.querySelectorAll<HTMLElement>('[role="gridcell"]'))
const lightCells = () => cells().filter((cell) => cell.hasAttribute('data-card-light'))
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve))

// Whether a cell shows its task in full: the prompt, the actions, the picture's corner.
function isFull(cell: HTMLElement): boolean {
  const prompt = cell.querySelector('[data-card-prompt]')?.textContent
  return (
    !cell.hasAttribute('data-card-light') &&
    prompt === `task number ${cell.dataset.taskId!.slice(1)}` &&
    cell.querySelector('button[aria-label="删除记录"]') !== null &&
    cell.querySelector('[data-picture-corner]') !== null &&
    cell.querySelector('[data-card-placeholder]') === null
  )
}

// Scrolls `frames` frames at `step` px a frame; `each` runs after every frame's render.
async function fling(frames: number, step: number, each: () => void = () => {}) {
  for (let frame = 0; frame < frames; frame += 1) {
    window.scrollBy({ top: step, behavior: 'instant' })
    await nextFrame()
    await nextFrame()
    each()
  }
}

describe('card forms while scrolling', () => {
  test('cards scrolled in fast show the light form at the same size, and every card is full once the scroll settles', async () => {
    installFakeHost()
    seed(3000)
    render(<Page />)
    const first = new Set(cells().map((cell) => cell.dataset.taskId))
    expect(lightCells()).toEqual([])
    const sizes = new Set<string>()
    let lightSeen = 0
    await fling(12, 1500, () => {
      for (const cell of lightCells()) {
        lightSeen += 1
        // Only cards that came into view during the fling are light, and nothing of their
        // text column is built.
        expect(first.has(cell.dataset.taskId)).toBe(false)
        expect(cell.querySelector('[data-card-prompt]')).toBeNull()
        expect(cell.querySelector('button')).toBeNull()
        expect(cell.querySelector('[data-card-placeholder]')).not.toBeNull()
      }
      for (const cell of cells()) {
        const box = cell.querySelector('article')!.getBoundingClientRect()
        sizes.add(`${Math.round(box.width)}×${Math.round(box.height)}`)
      }
    })
    expect(lightSeen).toBeGreaterThan(0)
    // Light or full, a card keeps its box: filling in moves nothing.
    expect([...sizes]).toEqual([`${sizes.values().next().value!.split('×')[0]}×${CARD_HEIGHT_PX}`])
    // No further scrolling: the cards fill in by themselves.
    await expect.poll(() => lightCells().length).toBe(0)
    const shown = cells().filter((cell) => {
      const box = cell.getBoundingClientRect()
      return box.bottom > 0 && box.top < window.innerHeight
    })
    expect(shown.length).toBeGreaterThan(0)
    for (const cell of shown) expect(isFull(cell)).toBe(true)
  })

  test('a slow scroll never shows the light form', async () => {
    installFakeHost()
    seed(300)
    render(<Page />)
    let lightSeen = 0
    await fling(40, 12, () => {
      lightSeen += lightCells().length
    })
    expect(window.scrollY).toBeGreaterThanOrEqual(400)
    expect(lightSeen).toBe(0)
  })

  test('the card holding the keyboard focus is full in every frame of a fast scroll, and keys go on from it', async () => {
    installFakeHost()
    seed(3000)
    render(<Page />)
    document.querySelector<HTMLElement>('[role="gridcell"][tabindex="0"]')!.focus()
    let lightSeen = 0
    const focusedFull: boolean[] = []
    // Held PageDown: each press moves the focus a page down and scrolls it into view, three
    // presses a frame, onto cards that come into view while the page flies by.
    for (let step = 0; step < 12; step += 1) {
      const before = document.activeElement as HTMLElement
      act(() => {
        for (let press = 0; press < 3; press += 1) {
          document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageDown', bubbles: true, cancelable: true }))
        }
      })
      expect(document.activeElement).not.toBe(before)
      focusedFull.push(isFull(document.activeElement as HTMLElement))
      await nextFrame()
      await nextFrame()
      lightSeen += lightCells().length
      focusedFull.push(isFull(document.activeElement as HTMLElement))
    }
    expect(lightSeen).toBeGreaterThan(0)
    expect(focusedFull.every(Boolean)).toBe(true)
    await expect.poll(() => lightCells().length).toBe(0)
    const focused = document.activeElement as HTMLElement
    await userEvent.keyboard('{ArrowRight}')
    expect(Number((document.activeElement as HTMLElement).dataset.taskId!.slice(1))).toBe(Number(focused.dataset.taskId!.slice(1)) + 1)
  })
})
