// @vitest-environment node
import { expect, test } from 'vitest'
import { makeTask } from '../../test/appHarness'
import { cardElapsedText, clockTicks, detailElapsedText, formatElapsed, isActiveTask } from './elapsed'

test.each([
  [0, '00:00'],
  [999, '00:00'],
  [1000, '00:01'],
  [59_999, '00:59'],
  [60_000, '01:00'],
  [61_500, '01:01'],
  [3_600_000, '60:00'],
  [6_000_000 + 5_000, '100:05'],
  [-5000, '00:00'],
  [Number.NaN, '00:00'],
])('%d ms reads %s', (ms, text) => {
  expect(formatElapsed(ms)).toBe(text)
})

const created = 1_000_000
const now = created + 75_400

test.each([
  // overrides, active, ticks, card text, detail text
  [{ status: 'running' }, true, true, '01:15', '01:15'],
  [{ status: 'running', elapsed: 5000 }, true, true, '01:15', '01:15'],
  [{ status: 'error', falRecoverable: true, elapsed: 5000 }, true, true, '01:15', '01:15'],
  [{ status: 'error', customRecoverable: true }, true, true, '01:15', '01:15'],
  [{ status: 'error', elapsed: 5000 }, false, false, '00:05', '00:05'],
  [{ status: 'done', elapsed: 125_000 }, false, false, '02:05', '02:05'],
  [{ status: 'done', elapsed: null }, false, false, '00:00', null],
  // A done task still flagged counts as active for the card's clock value but never ticks.
  [{ status: 'done', falRecoverable: true, elapsed: 5000 }, true, false, '01:15', '00:05'],
] as const)('%o', (overrides, active, ticks, cardText, detailText) => {
  const task = makeTask({ createdAt: created, ...overrides })
  expect(isActiveTask(task)).toBe(active)
  expect(clockTicks(task)).toBe(ticks)
  expect(cardElapsedText(task, now)).toBe(cardText)
  expect(detailElapsedText(task, now)).toBe(detailText)
})
