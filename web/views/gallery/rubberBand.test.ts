import { describe, expect, test } from 'vitest'
import {
  bandBox,
  boxesIntersect,
  canStartDragSelect,
  dragBegins,
  edgeScrollDirection,
  selectionUnderBand,
  type Box,
  type CardBox,
  edgeScrollStep,
} from './rubberBand'

const box = (left: number, top: number, right: number, bottom: number): Box => ({ left, top, right, bottom })

describe('band geometry', () => {
  test.each([
    [{ x: 10, y: 20 }, { x: 50, y: 80 }, box(10, 20, 50, 80)],
    [{ x: 50, y: 80 }, { x: 10, y: 20 }, box(10, 20, 50, 80)],
    [{ x: 50, y: 20 }, { x: 10, y: 80 }, box(10, 20, 50, 80)],
  ])('from %o to %o', (start, end, expected) => {
    expect(bandBox(start, end)).toEqual(expected)
  })

  const card = box(100, 100, 200, 200)
  test.each([
    ['overlapping a corner', box(150, 150, 250, 250), true],
    ['inside the card', box(120, 120, 130, 130), true],
    ['around the card', box(0, 0, 300, 300), true],
    ['touching the right edge only', box(200, 120, 260, 180), false],
    ['touching the left edge only', box(40, 120, 100, 180), false],
    ['touching the top edge only', box(120, 40, 180, 100), false],
    ['touching the bottom edge only', box(120, 200, 180, 260), false],
    ['a pixel over the left edge', box(40, 120, 101, 180), true],
    ['beside it', box(210, 100, 300, 200), false],
    ['above it', box(100, 0, 200, 99), false],
    ['a zero-width band through it', box(150, 0, 150, 300), true],
  ])('%s', (_, band, hit) => {
    expect(boxesIntersect(band, card)).toBe(hit)
  })
})

describe('selection under the band', () => {
  // Three cards in a row, 100 px apart.
  const cards: CardBox[] = ['a', 'b', 'c'].map((id, index) => ({
    id,
    box: box(index * 100, 0, index * 100 + 90, 90),
  }))
  const overAll = box(0, 0, 290, 90)
  const overFirstTwo = box(10, 10, 150, 50)
  const overNone = box(0, 200, 290, 300)

  test.each([
    ['nothing selected, band over all', overAll, [], ['a', 'b', 'c']],
    ['two selected and one not: only the unselected one stays', overAll, ['a', 'b'], ['c']],
    ['cards outside the band keep their state', overFirstTwo, ['c'], ['c', 'a', 'b']],
    ['a selected card under the band flips off', overFirstTwo, ['a', 'c'], ['c', 'b']],
    ['a band over no card keeps the selection', overNone, ['a'], ['a']],
    ['ids without a card on screen stay selected', overAll, ['hidden', 'b'], ['hidden', 'a', 'c']],
  ])('%s', (_, band, atStart, expected) => {
    expect(selectionUnderBand(cards, band, atStart)).toEqual(expected)
  })

  test('shrinking the band back gives the start state again', () => {
    const atStart = ['b']
    expect(selectionUnderBand(cards, overAll, atStart)).toEqual(['a', 'c'])
    expect(selectionUnderBand(cards, box(5, 5, 6, 6), atStart)).toEqual(['b', 'a'])
    expect(selectionUnderBand(cards, box(95, 5, 96, 6), atStart)).toEqual(['b'])
  })
})

describe('press and move rules', () => {
  test.each([
    [{ x: 5, y: 0 }, false],
    [{ x: 3, y: 4 }, false],
    [{ x: 4, y: 4 }, false],
    [{ x: 6, y: 0 }, true],
    [{ x: 0, y: -6 }, true],
    [{ x: 5, y: 4 }, true],
  ])('a move by %o begins a drag: %s', (delta, begins) => {
    expect(dragBegins({ x: 100, y: 100 }, { x: 100 + delta.x, y: 100 + delta.y })).toBe(begins)
  })

  test.each([
    [0, -1],
    [39, -1],
    [40, 0],
    [500, 0],
    [960, 0],
    [961, 1],
    [999, 1],
    [1200, 1],
  ])('pointer at y %d of a 1000 px viewport scrolls %d', (y, direction) => {
    expect(edgeScrollDirection(y, 1000)).toBe(direction)
  })
})

describe('where a band may start', () => {
  document.body.innerHTML = `
    <header data-no-drag-select><span id="header-text">x</span></header>
    <main data-drag-select-surface>
      <p id="empty">space</p>
      <div class="task-card-wrapper"><div id="card">card <img id="card-image" alt=""></div>
        <button id="card-button"><svg id="button-icon"></svg></button>
        <a id="link" href="#">link</a></div>
      <div data-no-drag-select><span id="filter">filter</span></div>
      <input id="input"><textarea id="textarea"></textarea><select id="select"></select>
      <div data-input-bar><span id="bar">bar</span></div>
      <div data-lightbox-root><img id="viewer-image" alt=""></div>
    </main>
    <p id="outside">outside</p>`
  test.each([
    ['empty space of the surface', 'empty', true],
    ['a card', 'card', true],
    ['an image in a card', 'card-image', true],
    ['a button', 'card-button', false],
    ['an icon inside a button', 'button-icon', false],
    ['a link', 'link', false],
    ['the filter bar', 'filter', false],
    ['an input', 'input', false],
    ['a text area', 'textarea', false],
    ['a select', 'select', false],
    ['the composer bar', 'bar', false],
    ['the image viewer', 'viewer-image', false],
    ['the header', 'header-text', false],
    ['outside the surface', 'outside', false],
  ])('%s', (_, id, allowed) => {
    expect(canStartDragSelect(document.getElementById(id))).toBe(allowed)
  })

  test('a target that is not an element never starts a band', () => {
    expect(canStartDragSelect(null)).toBe(false)
    expect(canStartDragSelect(document)).toBe(false)
  })
})

describe('edge scrolling', () => {
  // 15 px per 16 ms whatever the timer's pace; a long stall moves no further than 250 ms would.
  test.each([
    [16, 15],
    [0, 15],
    [32, 30],
    [160, 150],
    [250, 234],
    [2000, 234],
  ])('a tick %i ms after the last moves %i px', (elapsed, step) => {
    expect(edgeScrollStep(elapsed)).toBe(step)
  })
})
