import { describe, expect, it } from 'vitest'
import {
  brushScreenRadius,
  canvasToArea,
  clampBrushSize,
  clampView,
  clientToCanvas,
  fitAspect,
  fitForMaskEditing,
  isIdentityView,
  panView,
  pinchView,
  resetView,
  wheelZoomScale,
  zoomViewAbout,
  type ViewTransform,
} from './geometry'

const viewport = { width: 400, height: 300 }

function rounded(view: ViewTransform): ViewTransform {
  return { scale: +view.scale.toFixed(6), x: +view.x.toFixed(6), y: +view.y.toFixed(6) }
}

describe('fitForMaskEditing', () => {
  it.each([
    // width, height → width, height, resized
    [4000, 3000, 1920, 1440, true],
    [3000, 4000, 1440, 1920, true],
    [5000, 37, 1920, 16, true],
    [1920, 1080, 1920, 1080, false],
    [1000, 700, 1000, 700, false],
    [1001, 703, 1001, 703, false],
    [1921, 1000, 1920, 992, true],
    [2500, 2500, 1920, 1920, true],
    [1, 1, 1, 1, false],
  ])('%i×%i edits at %i×%i', (width, height, fitWidth, fitHeight, resized) => {
    const fit = fitForMaskEditing(width, height)
    expect(fit).toMatchObject({ width: fitWidth, height: fitHeight, wasResized: resized })
    expect(fit.scale).toBeCloseTo(resized ? 1920 / Math.max(width, height) : 1, 9)
  })
})

describe('clampView', () => {
  it.each([
    // view → clamped
    [{ scale: 1, x: 30, y: -20 }, { scale: 1, x: 0, y: 0 }],
    [{ scale: 0.5, x: 10, y: 10 }, { scale: 1, x: 0, y: 0 }],
    [{ scale: 9, x: -10, y: -10 }, { scale: 6, x: -10, y: -10 }],
    [{ scale: 2, x: 50, y: 40 }, { scale: 2, x: 0, y: 0 }],
    [{ scale: 2, x: -900, y: -900 }, { scale: 2, x: -400, y: -300 }],
    [{ scale: 2, x: -120, y: -80 }, { scale: 2, x: -120, y: -80 }],
    [{ scale: Number.NaN, x: 5, y: 5 }, { scale: 1, x: 0, y: 0 }],
  ])('%o → %o', (view, expected) => {
    expect(clampView(view, viewport)).toEqual(expected)
  })
})

describe('zoomViewAbout', () => {
  it.each([
    // start view, point, new scale → result
    [{ scale: 1, x: 0, y: 0 }, { x: 200, y: 150 }, 2, { scale: 2, x: -200, y: -150 }],
    [{ scale: 1, x: 0, y: 0 }, { x: 0, y: 0 }, 3, { scale: 3, x: 0, y: 0 }],
    [{ scale: 1, x: 0, y: 0 }, { x: 400, y: 300 }, 2, { scale: 2, x: -400, y: -300 }],
    [{ scale: 2, x: -100, y: -50 }, { x: 100, y: 100 }, 4, { scale: 4, x: -300, y: -200 }],
    // limits: never beyond 6, never below 1 (then centred at 0, 0)
    [{ scale: 1, x: 0, y: 0 }, { x: 200, y: 150 }, 10, { scale: 6, x: -1000, y: -750 }],
    [{ scale: 3, x: -300, y: -200 }, { x: 200, y: 150 }, 0.2, { scale: 1, x: 0, y: 0 }],
  ])('%o about %o to %d', (view, point, scale, expected) => {
    expect(rounded(zoomViewAbout(view, point, scale, viewport))).toEqual(expected)
  })

  it('keeps the image point under the pointer when nothing is clamped', () => {
    const start = { scale: 2, x: -150, y: -100 }
    const point = { x: 180, y: 120 }
    const next = zoomViewAbout(start, point, 2.7, viewport)
    expect((point.x - next.x) / next.scale).toBeCloseTo((point.x - start.x) / start.scale, 9)
    expect((point.y - next.y) / next.scale).toBeCloseTo((point.y - start.y) / start.scale, 9)
  })
})

describe('wheelZoomScale', () => {
  it.each([
    [1, -100, Math.exp(0.2)],
    [2, 100, 2 * Math.exp(-0.2)],
    [1.5, 0, 1.5],
  ])('scale %d with deltaY %d', (scale, deltaY, expected) => {
    expect(wheelZoomScale(scale, deltaY)).toBeCloseTo(expected, 9)
  })
})

describe('panView', () => {
  it.each([
    [{ scale: 1, x: 0, y: 0 }, 50, 40, { scale: 1, x: 0, y: 0 }],
    [{ scale: 2, x: -200, y: -150 }, 50, -40, { scale: 2, x: -150, y: -190 }],
    [{ scale: 2, x: -200, y: -150 }, 500, -500, { scale: 2, x: 0, y: -300 }],
  ])('%o moved by %d, %d', (start, dx, dy, expected) => {
    expect(panView(start, dx, dy, viewport)).toEqual(expected)
  })
})

describe('pinchView', () => {
  it.each([
    // start view, start centroid, start distance, centroid, distance → result
    [{ scale: 1, x: 0, y: 0 }, { x: 200, y: 150 }, 100, { x: 200, y: 150 }, 200, { scale: 2, x: -200, y: -150 }],
    [{ scale: 1, x: 0, y: 0 }, { x: 100, y: 100 }, 100, { x: 100, y: 100 }, 300, { scale: 3, x: -200, y: -200 }],
    // the centroid moves: the image point follows it
    [{ scale: 2, x: -200, y: -150 }, { x: 200, y: 150 }, 100, { x: 150, y: 120 }, 100, { scale: 2, x: -250, y: -180 }],
    // a start distance of 0 keeps the scale
    [{ scale: 2, x: -200, y: -150 }, { x: 200, y: 150 }, 0, { x: 200, y: 150 }, 80, { scale: 2, x: -200, y: -150 }],
    // pinching in below 1 ends centred
    [{ scale: 2, x: -200, y: -150 }, { x: 200, y: 150 }, 200, { x: 200, y: 150 }, 50, { scale: 1, x: 0, y: 0 }],
    [{ scale: 1, x: 0, y: 0 }, { x: 200, y: 150 }, 10, { x: 200, y: 150 }, 500, { scale: 6, x: -1000, y: -750 }],
  ])('from %o', (view, startCentroid, startDistance, centroid, distance, expected) => {
    const start = { view, centroid: startCentroid, distance: startDistance }
    expect(rounded(pinchView(start, centroid, distance, viewport))).toEqual(expected)
  })
})

describe('resetView', () => {
  it.each([
    // window width, area, viewport → view
    [1440, { width: 1400, height: 800 }, { width: 800, height: 600 }, { scale: 1, x: 0, y: 0 }],
    [1024, { width: 1000, height: 800 }, { width: 800, height: 600 }, { scale: 1, x: 0, y: 0 }],
    // narrow: 0.42 × 800 / 300 = 1.12 about the centre
    [1023, { width: 1000, height: 800 }, { width: 400, height: 300 }, { scale: 1.12, x: -24, y: -18 }],
    // narrow, capped at 3
    [390, { width: 390, height: 700 }, { width: 390, height: 60 }, { scale: 3, x: -390, y: -60 }],
    // narrow, a tall viewport stays at 1
    [600, { width: 600, height: 700 }, { width: 600, height: 700 }, { scale: 1, x: 0, y: 0 }],
    // not measured yet
    [600, null, null, { scale: 1, x: 0, y: 0 }],
    [600, { width: 600, height: 700 }, { width: 0, height: 0 }, { scale: 1, x: 0, y: 0 }],
  ])('window %i', (windowWidth, area, port, expected) => {
    expect(rounded(resetView(windowWidth, area, port))).toEqual(expected)
  })
})

describe('isIdentityView', () => {
  it.each([
    [{ scale: 1, x: 0, y: 0 }, true],
    [{ scale: 1.01, x: -1, y: 1 }, true],
    [{ scale: 1.02, x: 0, y: 0 }, false],
    [{ scale: 1, x: -1.5, y: 0 }, false],
    [{ scale: 1, x: 0, y: 2 }, false],
  ])('%o → %s', (view, expected) => {
    expect(isIdentityView(view)).toBe(expected)
  })
})

describe('pointer and cursor mapping', () => {
  it.each([
    // client, on-screen rect, canvas → canvas point
    [{ x: 110, y: 70 }, { left: 10, top: 20, width: 200, height: 100 }, { width: 400, height: 200 }, { x: 200, y: 100 }],
    [{ x: 10, y: 20 }, { left: 10, top: 20, width: 200, height: 100 }, { width: 400, height: 200 }, { x: 0, y: 0 }],
    // zoomed ×2: the rectangle is larger, so one screen pixel is half a canvas pixel less
    [{ x: 410, y: 220 }, { left: 10, top: 20, width: 800, height: 400 }, { width: 400, height: 200 }, { x: 200, y: 100 }],
  ])('client %o', (client, rect, canvas, expected) => {
    expect(clientToCanvas(client, rect, canvas)).toEqual(expected)
  })

  it('maps a canvas point back into the editing area through the view', () => {
    const view = { scale: 2, x: -100, y: -40 }
    const point = canvasToArea({ x: 200, y: 100 }, { x: 50, y: 30 }, 200, 400, view)
    expect(point).toEqual({ x: 50 - 100 + 200, y: 30 - 40 + 100 })
  })

  it.each([
    // brush size, viewport width, canvas width, scale → radius on screen
    [64, 960, 1920, 1, 16],
    [64, 960, 1920, 3, 48],
    [220, 500, 500, 1, 110],
    [8, 500, 0, 2, 8],
  ])('brush %i at width %i of %i, scale %d', (size, viewportWidth, canvasWidth, scale, expected) => {
    expect(brushScreenRadius(size, viewportWidth, canvasWidth, scale)).toBe(expected)
  })

  it.each([
    [64, 64],
    [3, 8],
    [500, 220],
    [99.6, 100],
    [Number.NaN, 64],
  ])('brush size %d → %d', (size, expected) => {
    expect(clampBrushSize(size)).toBe(expected)
  })

  it.each([
    [4 / 3, { width: 800, height: 800 }, { width: 800, height: 600 }],
    [4 / 3, { width: 1600, height: 600 }, { width: 800, height: 600 }],
    [1, { width: 0, height: 600 }, { width: 0, height: 0 }],
  ])('aspect %d in %o', (aspect, area, expected) => {
    expect(fitAspect(aspect, area)).toEqual(expected)
  })
})
