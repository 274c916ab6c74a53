// @vitest-environment node
import { expect, test } from 'vitest'
import { swipeBackground, swipeMove, swipeToggles } from './swipe'

test.each([
  // dx, dy, already swiping, swiping, offset, armed
  [5, 0, false, false, 0, false],
  [10, 0, false, false, 0, false],
  [11, 0, false, true, 11, false],
  [-11, 0, false, true, -11, false],
  [20, 25, false, false, 0, false],
  [20, 20, false, false, 0, false],
  [39, 2, false, true, 39, false],
  [40, 2, false, true, 40, true],
  [50, 0, false, true, 50, true],
  [90, 0, false, true, 60, true],
  [-90, 0, false, true, -60, true],
  // Once a swipe, vertical drift no longer cancels it.
  [12, 40, true, true, 12, false],
  [0, 0, true, true, 0, false],
])('move by %d, %d (swiping before: %s)', (dx, dy, before, swiping, offset, armed) => {
  expect(swipeMove(dx, dy, before)).toEqual({ swiping, offset, armed })
})

test.each([
  [true, 50, true],
  [true, -41, true],
  [true, 40, false],
  [true, 30, false],
  [false, 80, false],
])('release while swiping %s after %d px toggles: %s', (swiping, dx, toggles) => {
  expect(swipeToggles(swiping, dx)).toBe(toggles)
})

test.each([
  [true, false, 'select'],
  [true, true, 'deselect'],
  [false, false, 'idle'],
  [false, true, 'idle'],
] as const)('armed %s, selected at start %s: %s background', (armed, selected, background) => {
  expect(swipeBackground(armed, selected)).toBe(background)
})
