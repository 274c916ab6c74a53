import { describe, expect, it } from 'vitest'
import { gridKeyTarget } from './gridKeys'

// Seven cards in three columns:
//   0 1 2
//   3 4 5
//   6
describe('gridKeyTarget', () => {
  it.each([
    ['ArrowRight', 1, 2],
    ['ArrowRight', 2, 3],
    ['ArrowRight', 6, 6],
    ['ArrowLeft', 3, 2],
    ['ArrowLeft', 0, 0],
    ['ArrowDown', 1, 4],
    ['ArrowDown', 4, 6],
    ['ArrowDown', 5, 6],
    ['ArrowDown', 6, 6],
    ['ArrowUp', 6, 3],
    ['ArrowUp', 4, 1],
    ['ArrowUp', 2, 2],
    ['Home', 5, 3],
    ['End', 3, 5],
    ['End', 6, 6],
    ['PageDown', 1, 4],
    ['PageUp', 6, 3],
    ['Enter', 1, null],
    ['a', 1, null],
  ] as const)('%s from %i goes to %s', (key, from, to) => {
    expect(gridKeyTarget({ key }, from, 7, 3)).toBe(to)
  })

  it.each([
    ['Home', 5, 0],
    ['End', 1, 6],
  ] as const)('Ctrl+%s from %i goes to %i', (key, from, to) => {
    expect(gridKeyTarget({ key, ctrlKey: true }, from, 7, 3)).toBe(to)
    expect(gridKeyTarget({ key, metaKey: true }, from, 7, 3)).toBe(to)
  })

  it('pages by whole viewports and stops at the ends, keeping the column', () => {
    expect(gridKeyTarget({ key: 'PageDown' }, 1, 30, 3, 4)).toBe(13)
    expect(gridKeyTarget({ key: 'PageDown' }, 25, 30, 3, 4)).toBe(28)
    expect(gridKeyTarget({ key: 'PageUp' }, 13, 30, 3, 4)).toBe(1)
    expect(gridKeyTarget({ key: 'PageUp' }, 4, 30, 3, 4)).toBe(1)
  })

  it('a single column moves by one card, an index past the end is clamped, and no cards mean no move', () => {
    expect(gridKeyTarget({ key: 'ArrowDown' }, 0, 3, 1)).toBe(1)
    expect(gridKeyTarget({ key: 'ArrowUp' }, 9, 3, 1)).toBe(1)
    expect(gridKeyTarget({ key: 'ArrowDown' }, 0, 0, 3)).toBeNull()
  })
})
