import { describe, expect, test } from 'vitest'
import {
  cardBox,
  cardBoxesNear,
  columnsForWidth,
  gridHeight,
  ROW_SLOTS,
  rowsBetween,
  rowSlots,
  type GridLayout,
} from './gridGeometry'
import { selectionUnderBand, type Box } from './rubberBand'

const box = (left: number, top: number, right: number, bottom: number): Box => ({ left, top, right, bottom })
// Three columns of 300 px with 16 px gaps, starting 100 px down the page; rows every 176 px.
const three: GridLayout = { left: 20, top: 100, width: 932, columns: 3 }
const ids = (count: number) => Array.from({ length: count }, (_, index) => ({ id: `t${index}` }))

describe('layout', () => {
  test.each([
    [320, 1],
    [639, 1],
    [640, 2],
    [1023, 2],
    [1024, 3],
    [2560, 3],
  ])('a %d px window has %d columns', (width, columns) => {
    expect(columnsForWidth(width)).toBe(columns)
  })

  test.each([
    [0, 3, 0],
    [1, 3, 160],
    [3, 3, 160],
    [4, 3, 336],
    [4, 1, 4 * 176 - 16],
    [25_000, 3, 8334 * 176 - 16],
  ])('%d cards in %d columns are %d px tall', (cards, columns, height) => {
    expect(gridHeight(cards, columns)).toBe(height)
  })

  test.each([
    [0, box(20, 100, 320, 260)],
    [2, box(652, 100, 952, 260)],
    [3, box(20, 276, 320, 436)],
    [3 * 1000 + 1, box(336, 100 + 1000 * 176, 636, 100 + 1000 * 176 + 160)],
  ])('card %d of three columns sits at %o', (index, expected) => {
    expect(cardBox(index, three)).toEqual(expected)
  })

  test('one column spans the grid', () => {
    expect(cardBox(5, { left: 0, top: 0, width: 500, columns: 1 })).toEqual(box(0, 880, 500, 1040))
  })
})

describe('rows in view', () => {
  // 10 cards in 3 columns: rows 0–3, the last one holding a single card.
  test.each([
    ['the first screen', 0, 400, 0, { start: 0, end: 2 }],
    ['a viewport ending inside the gap under row 0', 0, 270, 0, { start: 0, end: 1 }],
    ['a viewport starting in the middle', 300, 500, 0, { start: 1, end: 3 }],
    ['overscan is clamped to the grid', 300, 500, 4, { start: 0, end: 4 }],
    ['above the grid', -500, 50, 0, { start: 0, end: 0 }],
    ['below the grid', 5000, 5800, 2, { start: 0, end: 0 }],
    ['below the grid but within the overscan', 900, 1500, 2, { start: 2, end: 4 }],
    ['an empty span', 300, 300, 0, { start: 0, end: 0 }],
  ])('%s', (_, from, to, overscan, expected) => {
    expect(rowsBetween(from, to, three, 10, overscan)).toEqual(expected)
  })

  test('no cards, no rows', () => {
    expect(rowsBetween(0, 1000, three, 0, 4)).toEqual({ start: 0, end: 0 })
  })
})

describe('the band over the whole list', () => {
  const cards = ids(3000)

  test('only the rows a band spans are built, in list order', () => {
    const near = cardBoxesNear(box(0, 100 + 176 * 500 + 10, 2000, 100 + 176 * 501 + 10), cards, three)
    expect(near.map((card) => card.id)).toEqual(['t1500', 't1501', 't1502', 't1503', 't1504', 't1505'])
  })

  test('a zero-height band still meets the row it lies in', () => {
    expect(cardBoxesNear(box(30, 150, 30, 150), cards, three).map((card) => card.id)).toEqual(['t0', 't1', 't2'])
  })

  // A band from the middle of card 1 down to card 2 of row 400 (far below any
  // rendered row) covers columns 1–2 of rows 0–400.
  test.each([
    ['nothing selected: every covered card is added', [] as string[], 802, ['t1', 't2']],
    ['selected cards under the band flip off; others and filtered-out ids stay', ['t1', 't4', 't9999', 't0'], 802, ['t9999', 't0', 't2', 't5']],
  ])('%s', (_, atStart, count, sample) => {
    const band = box(480, 180, 800, 100 + 400 * 176 + 80)
    const next = selectionUnderBand(cardBoxesNear(band, cards, three), band, atStart)
    expect(next.length).toBe(count)
    expect(next.slice(0, sample.length)).toEqual(sample)
    const covered = new Set(next)
    // Column 0 is never covered; the last covered row is 400; row 401 is not.
    expect(covered.has('t3')).toBe(false)
    expect(covered.has('t1201')).toBe(!atStart.includes('t1201'))
    expect(covered.has('t1204')).toBe(false)
  })

  test('a band in the gap between rows or columns covers nothing', () => {
    const gapRow = box(0, 100 + 160 + 2, 2000, 100 + 176 - 2)
    const gapColumn = box(321, 0, 335, 5000)
    for (const band of [gapRow, gapColumn]) {
      expect(selectionUnderBand(cardBoxesNear(band, cards, three), band, [])).toEqual([])
    }
  })
})

describe('row keys', () => {
  const keysOf = (start: number, end: number, active: number) => new Map(rowSlots(start, end, active).map(({ row, key }) => [row, key]))

  // Windows of 14 rows sliding 3 rows a frame, with the focused row before, inside, after and
  // absent; the focused row stays mounted throughout.
  test.each([
    ['no focused card', -1],
    ['focused row at the top', 0],
    ['focused row met on the way', 40],
    ['focused row far below', 500],
  ])('keys are unique, in list order, and a row keeps its key while mounted (%s)', (_, active) => {
    let before = keysOf(0, 14, active)
    for (let start = 3; start < 300; start += 3) {
      const slots = rowSlots(start, start + 14, active)
      const rows = slots.map((slot) => slot.row)
      expect(new Set(slots.map((slot) => slot.key)).size).toBe(slots.length)
      expect(rows).toEqual([...rows].sort((a, b) => a - b))
      if (active >= 0) expect(rows).toContain(active)
      const now = new Map(slots.map(({ row, key }) => [row, key]))
      for (const [row, key] of now) if (before.has(row)) expect(key).toBe(before.get(row))
      before = now
    }
  })

  test('a row scrolled out hands its key to the one scrolled in', () => {
    const before = keysOf(0, 14, -1)
    const after = keysOf(ROW_SLOTS, ROW_SLOTS + 14, -1)
    expect([...after.values()]).toEqual([...before.values()])
  })

  test('a window row that would share the focused row key takes another', () => {
    const keys = keysOf(ROW_SLOTS + 2, ROW_SLOTS + 16, 5)
    expect(keys.get(5)).toBe('5')
    expect(keys.get(ROW_SLOTS + 5)).not.toBe('5')
  })
})
