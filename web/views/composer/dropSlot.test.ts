import { describe, expect, it } from 'vitest'
import { offeredSlot, slotLine, slotOverTile } from './dropSlot'

it.each([
  [2, 100, 100, 52, 2],
  [2, 125, 100, 52, 2],
  [2, 126, 100, 52, 3],
  [2, 151, 100, 52, 3],
])('slotOverTile(tile %s, x %s, left %s, width %s) = %s', (index, x, left, width, expected) => {
  expect(slotOverTile(index, x, left, width)).toBe(expected)
})

describe('offeredSlot', () => {
  const base = { imageCount: 4, hasMaskTarget: false, leftOfFirstMiddle: false }
  it.each([
    ['moving to the front', { dragged: 2, slot: 0, leftOfFirstMiddle: true }, { slot: 0, maskHint: false }],
    ['its own left slot is no move', { dragged: 2, slot: 2 }, { slot: null, maskHint: false }],
    ['its own right slot is no move', { dragged: 2, slot: 3 }, { slot: null, maskHint: false }],
    ['after the last image', { dragged: 0, slot: 4 }, { slot: 4, maskHint: false }],
    ['past the end clamps to the last slot', { dragged: 0, slot: 9 }, { slot: 4, maskHint: false }],
    ['over no tile', { dragged: 0, slot: null }, { slot: null, maskHint: false }],
    ['mask target: slot 0 refused with the hint', { dragged: 2, slot: 0, hasMaskTarget: true }, { slot: null, maskHint: true }],
    [
      'mask target: left half of tile 0 refused with the hint',
      { dragged: 2, slot: 0, hasMaskTarget: true, leftOfFirstMiddle: true },
      { slot: null, maskHint: true },
    ],
    ['mask target: right half of tile 0 is slot 1', { dragged: 2, slot: 1, hasMaskTarget: true }, { slot: 1, maskHint: false }],
    ['mask target: slot 1 for image 1 is no move', { dragged: 1, slot: 1, hasMaskTarget: true }, { slot: null, maskHint: false }],
    ['mask target: a later slot', { dragged: 1, slot: 3, hasMaskTarget: true }, { slot: 3, maskHint: false }],
  ])('%s', (_name, query, expected) => {
    expect(offeredSlot({ ...base, ...query })).toEqual(expected)
  })
})

it.each([
  [0, 3, { tile: 0, edge: 'left' }],
  [2, 3, { tile: 2, edge: 'left' }],
  [3, 3, { tile: 2, edge: 'right' }],
])('slotLine(%s of %s)', (slot, count, expected) => {
  expect(slotLine(slot, count)).toEqual(expected)
})
