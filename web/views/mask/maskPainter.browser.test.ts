// Painting, undo and the overlay on real canvases (Chromium).
import { describe, expect, test } from 'vitest'
import { drawOverlay, MaskPainter, UNDO_DEPTH } from './maskPainter'

function maskCanvas(width = 100, height = 80) {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const painter = new MaskPainter(canvas)
  painter.reset()
  return { canvas, painter }
}

function alphaAt(painter: MaskPainter, x: number, y: number): number {
  return painter.context.getImageData(x, y, 1, 1).data[3]
}

function pixelAt(context: CanvasRenderingContext2D, x: number, y: number): number[] {
  return [...context.getImageData(x, y, 1, 1).data]
}

describe('painting', () => {
  test('a fresh mask is opaque white everywhere', () => {
    const { painter } = maskCanvas()
    expect(pixelAt(painter.context, 0, 0)).toEqual([255, 255, 255, 255])
    expect(pixelAt(painter.context, 99, 79)).toEqual([255, 255, 255, 255])
  })

  test('the brush clears a round dab and the eraser puts opaque white back', () => {
    const { painter } = maskCanvas()
    painter.dab({ x: 50, y: 40 }, 20, 'brush')
    expect(alphaAt(painter, 50, 40)).toBe(0)
    expect(alphaAt(painter, 50 + 6, 40 + 6)).toBe(0) // inside the circle (r 10)
    expect(alphaAt(painter, 50 + 9, 40 + 9)).toBe(255) // corner of the square, outside the circle
    expect(alphaAt(painter, 50 + 12, 40)).toBe(255)
    painter.dab({ x: 50, y: 40 }, 6, 'eraser')
    expect(pixelAt(painter.context, 50, 40)).toEqual([255, 255, 255, 255])
    expect(alphaAt(painter, 50 + 6, 40)).toBe(0)
  })

  test('a stroke has the brush width and round caps', () => {
    const { painter } = maskCanvas()
    painter.stroke({ x: 20, y: 40 }, { x: 80, y: 40 }, 10, 'brush')
    expect(alphaAt(painter, 50, 40)).toBe(0)
    expect(alphaAt(painter, 50, 43)).toBe(0)
    expect(alphaAt(painter, 50, 47)).toBe(255)
    // round cap: 3 px beyond the end on the line, but not at the cap's corner
    expect(alphaAt(painter, 83, 40)).toBe(0)
    expect(alphaAt(painter, 84, 44)).toBe(255)
    expect(alphaAt(painter, 90, 40)).toBe(255)
  })
})

describe('undo and redo', () => {
  test('undo and redo walk whole-canvas snapshots; a new stroke clears redo', () => {
    const { painter } = maskCanvas()
    painter.pushSnapshot()
    painter.dab({ x: 20, y: 20 }, 10, 'brush')
    painter.pushSnapshot()
    painter.dab({ x: 60, y: 20 }, 10, 'brush')
    expect([painter.undoCount, painter.redoCount]).toEqual([2, 0])

    expect(painter.undo()).toBe(true)
    expect([alphaAt(painter, 20, 20), alphaAt(painter, 60, 20)]).toEqual([0, 255])
    expect([painter.undoCount, painter.redoCount]).toEqual([1, 1])
    expect(painter.redo()).toBe(true)
    expect([alphaAt(painter, 20, 20), alphaAt(painter, 60, 20)]).toEqual([0, 0])
    expect(painter.redo()).toBe(false)

    painter.undo()
    painter.undo()
    expect([alphaAt(painter, 20, 20), alphaAt(painter, 60, 20)]).toEqual([255, 255])
    expect(painter.undo()).toBe(false)
    expect(painter.redoCount).toBe(2)
    painter.pushSnapshot()
    painter.dab({ x: 40, y: 60 }, 10, 'brush')
    expect([painter.undoCount, painter.redoCount]).toEqual([1, 0])
  })

  test('forty-one strokes leave forty undo steps, the oldest dropped', () => {
    const { painter } = maskCanvas(60, 10)
    for (let stroke = 0; stroke < UNDO_DEPTH + 1; stroke += 1) {
      painter.pushSnapshot()
      painter.dab({ x: stroke + 0.5, y: 5 }, 1, 'brush')
    }
    expect(painter.undoCount).toBe(40)
    while (painter.undo()) {
      // walk back as far as the history goes
    }
    // the first stroke's snapshot (blank) was dropped: the first dab stays
    expect(alphaAt(painter, 0, 5)).toBeLessThan(255)
    expect(alphaAt(painter, 1, 5)).toBe(255)
  })

  test('clearing the mask can be undone', () => {
    const { painter } = maskCanvas()
    painter.pushSnapshot()
    painter.dab({ x: 30, y: 30 }, 16, 'brush')
    painter.clear()
    expect(alphaAt(painter, 30, 30)).toBe(255)
    expect(painter.undoCount).toBe(2)
    painter.undo()
    expect(alphaAt(painter, 30, 30)).toBe(0)
  })

  test('cancelling a stroke restores the canvas and forgets its snapshot', () => {
    const { painter } = maskCanvas()
    painter.pushSnapshot()
    painter.dab({ x: 30, y: 30 }, 16, 'brush')
    painter.pushSnapshot()
    painter.stroke({ x: 60, y: 30 }, { x: 90, y: 30 }, 8, 'brush')
    painter.cancelStroke()
    expect(alphaAt(painter, 75, 30)).toBe(255)
    expect(alphaAt(painter, 30, 30)).toBe(0)
    expect(painter.undoCount).toBe(1)
  })
})

test('the overlay tints exactly the painted region', () => {
  const { canvas, painter } = maskCanvas()
  painter.dab({ x: 50, y: 40 }, 20, 'brush')
  const overlayCanvas = document.createElement('canvas')
  overlayCanvas.width = 100
  overlayCanvas.height = 80
  const overlay = overlayCanvas.getContext('2d', { willReadFrequently: true })!
  drawOverlay(overlay, canvas)
  // premultiplied storage may round a channel by one
  const [red, green, blue, alpha] = pixelAt(overlay, 50, 40)
  expect(alpha).toBe(148)
  for (const [got, wanted] of [[red, 59], [green, 130], [blue, 246]]) expect(Math.abs(got - wanted)).toBeLessThanOrEqual(1)
  expect(pixelAt(overlay, 5, 5)).toEqual([0, 0, 0, 0])
  // drawn again after erasing: no stale tint
  painter.dab({ x: 50, y: 40 }, 30, 'eraser')
  drawOverlay(overlay, canvas)
  expect(pixelAt(overlay, 50, 40)[3]).toBe(0)
})
