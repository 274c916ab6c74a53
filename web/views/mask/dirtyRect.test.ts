import { describe, expect, test } from 'vitest'
import { markBounds, tileRect, tilesCovering, unionRect, type PixelRect } from './dirtyRect'

describe('markBounds', () => {
  test.each([
    // a dab of diameter 10 reaches 5 px plus 2 of antialiasing each way
    { from: { x: 50, y: 40 }, to: { x: 50, y: 40 }, size: 10, want: { x: 43, y: 33, width: 14, height: 14 } },
    // a segment covers both ends, in whichever order they come
    { from: { x: 80, y: 10 }, to: { x: 20, y: 30 }, size: 4, want: { x: 16, y: 6, width: 68, height: 28 } },
    // fractional points widen to whole pixels
    { from: { x: 10.5, y: 10.5 }, to: { x: 10.5, y: 10.5 }, size: 1, want: { x: 8, y: 8, width: 5, height: 5 } },
    // cut at the canvas (100 × 80)
    { from: { x: 2, y: 78 }, to: { x: 2, y: 78 }, size: 20, want: { x: 0, y: 66, width: 14, height: 14 } },
  ])('$from → $to, size $size', ({ from, to, size, want }) => {
    expect(markBounds(from, to, size, 100, 80)).toEqual(want)
  })

  test('a mark wholly outside the canvas changes nothing', () => {
    expect(markBounds({ x: -50, y: 10 }, { x: -30, y: 10 }, 10, 100, 80)).toBeNull()
    expect(markBounds({ x: 10, y: 200 }, { x: 10, y: 200 }, 10, 100, 80)).toBeNull()
  })
})

test('unionRect covers both rectangles and passes either through when the other is null', () => {
  const a: PixelRect = { x: 10, y: 20, width: 5, height: 5 }
  const b: PixelRect = { x: 0, y: 30, width: 40, height: 2 }
  expect(unionRect(a, b)).toEqual({ x: 0, y: 20, width: 40, height: 12 })
  expect(unionRect(null, b)).toBe(b)
  expect(unionRect(a, null)).toBe(a)
  expect(unionRect(null, null)).toBeNull()
})

describe('tiles', () => {
  // A canvas 300 × 200 in tiles of 128: three per row (the last 44 wide), two rows (the last 72 high).
  test.each([
    { rect: { x: 0, y: 0, width: 1, height: 1 }, want: [0] },
    { rect: { x: 127, y: 0, width: 1, height: 1 }, want: [0] },
    { rect: { x: 127, y: 0, width: 2, height: 1 }, want: [0, 1] },
    { rect: { x: 120, y: 120, width: 20, height: 20 }, want: [0, 1, 3, 4] },
    { rect: { x: 0, y: 0, width: 300, height: 200 }, want: [0, 1, 2, 3, 4, 5] },
    { rect: { x: 256, y: 128, width: 44, height: 72 }, want: [5] },
    { rect: { x: 10, y: 10, width: 0, height: 5 }, want: [] },
  ])('$rect covers $want', ({ rect, want }) => {
    expect(tilesCovering(rect, 128, 300)).toEqual(want)
  })

  test.each([
    { index: 0, want: { x: 0, y: 0, width: 128, height: 128 } },
    { index: 2, want: { x: 256, y: 0, width: 44, height: 128 } },
    { index: 4, want: { x: 128, y: 128, width: 128, height: 72 } },
    { index: 5, want: { x: 256, y: 128, width: 44, height: 72 } },
  ])('tile $index is $want', ({ index, want }) => {
    expect(tileRect(index, 128, 300, 200)).toEqual(want)
  })
})
