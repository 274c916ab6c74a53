// Painting, undo and the overlay on real canvases (Chromium).
import { describe, expect, test, vi } from 'vitest'
import { drawBrushCursor, drawOverlay, MaskPainter, UNDO_DEPTH, UNDO_TILE, type BrushCursor, type MaskTool } from './maskPainter'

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

// A canvas several undo tiles wide whose edge tiles are partial, with a mask that is not uniform
// (stripes of partly cleared alpha), so a tile put back in the wrong place shows.
function patternedMask() {
  const width = UNDO_TILE * 2 + 44
  const height = UNDO_TILE + 72
  const { canvas, painter } = maskCanvas(width, height)
  for (let x = 0; x < width; x += 7) painter.stroke({ x, y: 0 }, { x: x + 40, y: height }, 2, 'brush')
  return { canvas, painter, width, height }
}

function allPixels(painter: MaskPainter): Uint8ClampedArray {
  const { width, height } = painter.context.canvas
  return painter.context.getImageData(0, 0, width, height).data
}

// The number of bytes that differ (a deep comparison of a few hundred thousand bytes is slow).
function differingBytes(a: Uint8ClampedArray, b: Uint8ClampedArray): number {
  expect(a.length).toBe(b.length)
  let count = 0
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) count += 1
  return count
}

interface Mark {
  tool: MaskTool
  size: number
  points: { x: number; y: number }[]
}

function paint(painter: MaskPainter, mark: Mark) {
  painter.dab(mark.points[0], mark.size, mark.tool)
  for (let i = 1; i < mark.points.length; i += 1) painter.stroke(mark.points[i - 1], mark.points[i], mark.size, mark.tool)
}

describe('undo keeps only the tiles a change touched', () => {
  // Marks that cross tile edges, reach the partial edge tiles, run off the canvas, and come back
  // into a tile the same stroke already left.
  const marks: Record<string, Mark[]> = {
    'a thick dab just left of a tile edge': [{ tool: 'brush', size: 40, points: [{ x: UNDO_TILE - 2, y: 60 }] }],
    'a stroke across four tiles and back': [
      { tool: 'brush', size: 12, points: [{ x: 20, y: 20 }, { x: 290, y: 190 }, { x: 30, y: 180 }, { x: 40, y: 30 }] },
    ],
    'strokes off the canvas and into the partial corner tile': [
      { tool: 'brush', size: 30, points: [{ x: -20, y: -20 }, { x: 310, y: 210 }] },
      { tool: 'eraser', size: 50, points: [{ x: 295, y: 195 }, { x: 150, y: 100 }] },
    ],
    'an eraser over a brush stroke, overlapping tiles': [
      { tool: 'brush', size: 60, points: [{ x: 100, y: 100 }, { x: 200, y: 110 }] },
      { tool: 'eraser', size: 20, points: [{ x: 110, y: 90 }, { x: 190, y: 130 }] },
    ],
  }

  test.each(Object.entries(marks))('%s: undo and redo restore every pixel', (_name, strokes) => {
    const { painter } = patternedMask()
    const states = [allPixels(painter)]
    for (const mark of strokes) {
      painter.pushSnapshot()
      paint(painter, mark)
      states.push(allPixels(painter))
    }
    for (let step = strokes.length - 1; step >= 0; step -= 1) {
      expect(painter.undo()).toBe(true)
      expect(differingBytes(allPixels(painter), states[step])).toBe(0)
    }
    for (let step = 1; step <= strokes.length; step += 1) {
      expect(painter.redo()).toBe(true)
      expect(differingBytes(allPixels(painter), states[step])).toBe(0)
    }
  })

  test('cancelling a stroke that crossed tiles puts back exactly the canvas before it', () => {
    const { painter } = patternedMask()
    painter.pushSnapshot()
    paint(painter, { tool: 'brush', size: 16, points: [{ x: 10, y: 150 }, { x: 280, y: 20 }] })
    const before = allPixels(painter)
    painter.pushSnapshot()
    paint(painter, { tool: 'eraser', size: 70, points: [{ x: 120, y: 120 }, { x: 250, y: 60 }, { x: 60, y: 40 }] })
    painter.cancelStroke()
    expect(differingBytes(allPixels(painter), before)).toBe(0)
    expect([painter.undoCount, painter.redoCount]).toEqual([1, 0])
  })

  test('undoing a clear brings back the whole painted mask', () => {
    const { painter } = patternedMask()
    const before = allPixels(painter)
    painter.clear()
    painter.undo()
    expect(differingBytes(allPixels(painter), before)).toBe(0)
  })

  test('a short stroke keeps only the tiles under it', () => {
    const { painter } = patternedMask()
    const read = vi.spyOn(painter.context, 'getImageData')
    painter.pushSnapshot()
    painter.stroke({ x: 20, y: 20 }, { x: 60, y: 30 }, 10, 'brush')
    expect(read.mock.calls.map(([x, y, w, h]) => [x, y, w, h])).toEqual([[0, 0, UNDO_TILE, UNDO_TILE]])
  })
})

describe('the region to redraw', () => {
  test('covers every pixel a stroke, an undo and a redo changed', () => {
    const { painter, width } = patternedMask()
    painter.takeDirty()
    const changes: (() => void)[] = [
      () => {
        painter.pushSnapshot()
        paint(painter, { tool: 'brush', size: 24, points: [{ x: 40, y: 50 }, { x: 200, y: 90 }] })
      },
      () => painter.undo(),
      () => painter.redo(),
    ]
    for (const change of changes) {
      const before = allPixels(painter)
      change()
      const after = allPixels(painter)
      const region = painter.takeDirty()!
      for (let i = 0; i < after.length; i += 1) {
        if (after[i] === before[i]) continue
        const pixel = i >> 2
        const [x, y] = [pixel % width, Math.floor(pixel / width)]
        expect(x >= region.x && x < region.x + region.width && y >= region.y && y < region.y + region.height).toBe(true)
      }
    }
    expect(painter.takeDirty()).toBeNull()
  })

  test('an overlay redrawn region by region matches one drawn whole', () => {
    const { canvas, painter, width, height } = patternedMask()
    const overlayOf = () => {
      const overlay = document.createElement('canvas')
      overlay.width = width
      overlay.height = height
      return overlay.getContext('2d', { willReadFrequently: true })!
    }
    const partial = overlayOf()
    drawOverlay(partial, canvas)
    painter.takeDirty()
    const steps: (() => void)[] = [
      () => {
        painter.pushSnapshot()
        paint(painter, { tool: 'brush', size: 30, points: [{ x: 30, y: 30 }, { x: 250, y: 170 }] })
      },
      () => {
        painter.pushSnapshot()
        paint(painter, { tool: 'eraser', size: 12, points: [{ x: 240, y: 20 }, { x: 40, y: 160 }] })
      },
      () => painter.undo(),
      () => painter.clear(),
      () => painter.undo(),
    ]
    for (const step of steps) {
      step()
      drawOverlay(partial, canvas, painter.takeDirty())
      const whole = overlayOf()
      drawOverlay(whole, canvas)
      expect(differingBytes(partial.getImageData(0, 0, width, height).data, whole.getImageData(0, 0, width, height).data)).toBe(0)
    }
  })
})

describe('the brush cursor', () => {
  function cursorCanvas() {
    const canvas = document.createElement('canvas')
    canvas.width = 300
    canvas.height = 200
    return canvas.getContext('2d', { willReadFrequently: true })!
  }
  const pixels = (context: CanvasRenderingContext2D) => context.getImageData(0, 0, 300, 200).data

  // Moves between cursors of different sizes, at two pixel ratios, up to and past the edges.
  const moves: [string, number, BrushCursor[]][] = [
    ['a small move', 1, [{ center: { x: 100, y: 80 }, radius: 20 }, { center: { x: 104, y: 83 }, radius: 20 }]],
    ['a jump to a smaller brush', 1, [{ center: { x: 60, y: 60 }, radius: 40 }, { center: { x: 220, y: 140 }, radius: 2 }]],
    ['a tiny brush, where the cross is wider than the ring', 2, [{ center: { x: 50, y: 40 }, radius: 0 }, { center: { x: 52.5, y: 41.5 }, radius: 1 }]],
    ['at a pixel ratio of two', 2, [{ center: { x: 70.3, y: 50.7 }, radius: 12 }, { center: { x: 30, y: 20 }, radius: 8 }]],
    ['over the edges', 1, [{ center: { x: 295, y: 5 }, radius: 30 }, { center: { x: 3, y: 198 }, radius: 25 }]],
  ]

  test.each(moves)('%s leaves only the new cursor', (_name, ratio, [first, second]) => {
    const moved = cursorCanvas()
    let drawn = drawBrushCursor(moved, ratio, first, null)
    drawn = drawBrushCursor(moved, ratio, second, drawn)
    const fresh = cursorCanvas()
    drawBrushCursor(fresh, ratio, second, null)
    expect(differingBytes(pixels(moved), pixels(fresh))).toBe(0)
    // and hiding it leaves the canvas blank
    expect(drawBrushCursor(moved, ratio, null, drawn)).toBeNull()
    expect(pixels(moved).some((byte) => byte !== 0)).toBe(false)
  })
})
