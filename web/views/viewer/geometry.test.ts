import { describe, expect, it } from 'vitest'
import {
  isDoubleTap,
  panMoved,
  pinchZoom,
  placeContextMenu,
  settleViewerView,
  toggleZoom,
  wheelZoom,
  wrapIndex,
  zoomPercentText,
  type ViewerView,
} from './geometry'

function rounded(view: ViewerView): ViewerView {
  return { scale: +view.scale.toFixed(6), tx: +view.tx.toFixed(6), ty: +view.ty.toFixed(6) }
}

describe('settleViewerView', () => {
  it.each([
    [{ scale: 0.5, tx: 20, ty: 10 }, { scale: 1, tx: 0, ty: 0 }],
    [{ scale: 1, tx: 20, ty: 10 }, { scale: 1, tx: 0, ty: 0 }],
    [{ scale: 2, tx: 20, ty: 10 }, { scale: 2, tx: 20, ty: 10 }],
    [{ scale: 40, tx: 20, ty: 10 }, { scale: 10, tx: 20, ty: 10 }],
  ])('%o → %o', (view, expected) => {
    expect(settleViewerView(view)).toEqual(expected)
  })
})

describe('wheelZoom', () => {
  it('three steps up give 152 % and keep the point under the pointer', () => {
    const pointer = { x: 120, y: -60 }
    let view: ViewerView = { scale: 1, tx: 0, ty: 0 }
    for (let step = 0; step < 3; step += 1) view = wheelZoom(view, pointer, -100)
    expect(zoomPercentText(view.scale)).toBe('152%')
    // content point under the pointer: (pointer − offset) / scale, unchanged from the start
    expect((pointer.x - view.tx) / view.scale).toBeCloseTo(pointer.x, 9)
    expect((pointer.y - view.ty) / view.scale).toBeCloseTo(pointer.y, 9)
  })

  it.each([
    // view, pointer, deltaY → view
    [{ scale: 1, tx: 0, ty: 0 }, { x: 0, y: 0 }, -1, { scale: 1.15, tx: 0, ty: 0 }],
    [{ scale: 1, tx: 0, ty: 0 }, { x: 100, y: 50 }, -3, { scale: 1.15, tx: -15, ty: -7.5 }],
    // zooming out below 1 stops at 1, centred
    [{ scale: 1.1, tx: -30, ty: 12 }, { x: 100, y: 50 }, 1, { scale: 1, tx: 0, ty: 0 }],
    [{ scale: 1, tx: 0, ty: 0 }, { x: 100, y: 50 }, 100, { scale: 1, tx: 0, ty: 0 }],
    // and never beyond 10
    [{ scale: 9.5, tx: 0, ty: 0 }, { x: 10, y: 0 }, -1, { scale: 10, tx: 10 - (10 / 9.5) * 10, ty: 0 }],
  ])('%o at %o, deltaY %d', (view, pointer, deltaY, expected) => {
    expect(rounded(wheelZoom(view, pointer, deltaY))).toEqual(rounded(expected))
  })
})

describe('toggleZoom', () => {
  it.each([
    [{ scale: 1, tx: 0, ty: 0 }, { x: 50, y: -20 }, { scale: 3, tx: -100, ty: 40 }],
    [{ scale: 1, tx: 0, ty: 0 }, { x: 0, y: 0 }, { scale: 3, tx: 0, ty: 0 }],
    [{ scale: 2.5, tx: -40, ty: 10 }, { x: 50, y: -20 }, { scale: 1, tx: 0, ty: 0 }],
  ])('%o at %o', (view, point, expected) => {
    expect(rounded(toggleZoom(view, point))).toEqual(expected)
  })
})

describe('pinchZoom', () => {
  it.each([
    // fingers from 100 to 300 px apart at scale 1: scale 3 about the midpoint
    [{ distance: 100, scale: 1, tx: 0, ty: 0, midpoint: { x: 40, y: -30 } }, 300, { scale: 3, tx: -80, ty: 60 }],
    [{ distance: 200, scale: 2, tx: -20, ty: 0, midpoint: { x: 0, y: 0 } }, 300, { scale: 3, tx: -30, ty: 0 }],
    [{ distance: 300, scale: 2, tx: -20, ty: 0, midpoint: { x: 0, y: 0 } }, 100, { scale: 1, tx: 0, ty: 0 }],
    [{ distance: 10, scale: 1, tx: 0, ty: 0, midpoint: { x: 0, y: 0 } }, 1000, { scale: 10, tx: 0, ty: 0 }],
    [{ distance: 0, scale: 2, tx: 5, ty: 5, midpoint: { x: 0, y: 0 } }, 50, { scale: 2, tx: 5, ty: 5 }],
  ])('from %o to %d px', (start, distance, expected) => {
    expect(rounded(pinchZoom(start, distance))).toEqual(expected)
  })
})

describe('taps and moves', () => {
  it.each([
    [{ time: 1000, x: 10, y: 10 }, { time: 1299, x: 39, y: -19 }, true],
    [{ time: 1000, x: 10, y: 10 }, { time: 1300, x: 10, y: 10 }, false],
    [{ time: 1000, x: 10, y: 10 }, { time: 1100, x: 40, y: 10 }, false],
    [{ time: 1000, x: 10, y: 10 }, { time: 1100, x: 10, y: 40 }, false],
    [{ time: 0, x: 10, y: 10 }, { time: 100, x: 10, y: 10 }, false],
  ])('%o then %o: double tap %s', (last, now, expected) => {
    expect(isDoubleTap(last, now)).toBe(expected)
  })

  it.each([
    [3, 3, false],
    [-3, 0, false],
    [4, 0, true],
    [0, -3.5, true],
  ])('moved by %d, %d: %s', (dx, dy, expected) => {
    expect(panMoved(dx, dy)).toBe(expected)
  })

  it.each([
    [1, '100%'],
    [1.15 ** 3, '152%'],
    [2.004, '200%'],
    [10, '1000%'],
  ])('scale %d reads %s', (scale, text) => {
    expect(zoomPercentText(scale)).toBe(text)
  })

  it.each([
    [3, 3, 0],
    [-1, 3, 2],
    [1, 3, 1],
    [7, 3, 1],
    [-4, 3, 2],
    [0, 0, 0],
  ])('index %i of %i → %i', (index, length, expected) => {
    expect(wrapIndex(index, length)).toBe(expected)
  })
})

describe('placeContextMenu', () => {
  const viewport = { width: 1000, height: 800 }
  it.each([
    [{ x: 100, y: 100 }, { x: 100, y: 100 }],
    [{ x: 880, y: 672 }, { x: 880, y: 672 }],
    [{ x: 881, y: 100 }, { x: 761, y: 100 }],
    [{ x: 100, y: 673 }, { x: 100, y: 545 }],
    [{ x: 999, y: 799 }, { x: 879, y: 671 }],
  ])('pointer %o opens at %o', (pointer, expected) => {
    expect(placeContextMenu(pointer, viewport)).toEqual(expected)
  })
})
