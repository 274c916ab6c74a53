import { describe, expect, test } from 'vitest'
import { ScrollPace } from './scrollPace'

// Scroll positions `step` px apart, `every` ms apart, in an 800 px viewport; the answers to each.
function run(steps: number, step: number, every: number, pace = new ScrollPace(), startAt = 0): boolean[] {
  return Array.from({ length: steps }, (_, index) => pace.sample((index + 1) * step, startAt + index * every, 800))
}

describe('scroll pace', () => {
  test.each([
    // name, steps, px per step, ms per step, fast at the last step
    ['a fling at 600 px per 16 ms frame', 5, 600, 16, true],
    ['the same fling in slow 80 ms frames', 5, 600, 80, true],
    ['a held key paging 700 px every 33 ms', 5, 700, 33, true],
    ['a smooth wheel scroll of 15 px per frame', 20, 15, 16, false],
    ['reading pace: 100 px every 100 ms', 10, 100, 100, false],
    ['steps a second apart, each a jump', 4, 5000, 1000, false],
  ])('%s', (_name, steps, step, every, fast) => {
    expect(run(steps, step, every).at(-1)).toBe(fast)
  })

  test('one jump has no pace, and a fling is fast from its second step on', () => {
    expect(run(1, 100_000, 16)).toEqual([false])
    expect(run(3, 600, 16)).toEqual([false, true, true])
  })

  test('a scroll that slows to reading pace stops being fast; settling ends a fast scroll', () => {
    const pace = new ScrollPace()
    expect(run(4, 600, 16, pace).at(-1)).toBe(true)
    // From 1800 px on at 20 px per 50 ms: fast until the fling's last steps leave the window.
    const slow = Array.from({ length: 6 }, (_, index) => pace.sample(2400 + (index + 1) * 20, 48 + (index + 1) * 50, 800))
    expect(slow.at(-1)).toBe(false)
    expect(run(3, 600, 16, pace, 1000).at(-1)).toBe(true)
    pace.settle()
    expect(pace.fast).toBe(false)
  })
})

test('a fast scroll that loses pace on a busy machine stays fast until it drops to a quarter of it', () => {
  const pace = new ScrollPace()
  expect(run(4, 600, 16, pace).at(-1)).toBe(true)
  // 600 px frames stretched to 140 ms (4.3 px/ms, the entry pace is 4 px/ms in 800 px): fast.
  const stretched = Array.from({ length: 5 }, (_, index) => pace.sample(2400 + (index + 1) * 600, 48 + (index + 1) * 140, 800))
  expect(stretched.every(Boolean)).toBe(true)
  // 200 px per 100 ms (2 px/ms): below the entry pace, above a quarter of it: still fast.
  const slower = Array.from({ length: 5 }, (_, index) => pace.sample(5400 + (index + 1) * 200, 748 + (index + 1) * 100, 800))
  expect(slower.every(Boolean)).toBe(true)
  // A fresh scroll at that pace is not fast.
  expect(run(5, 200, 100).at(-1)).toBe(false)
})
