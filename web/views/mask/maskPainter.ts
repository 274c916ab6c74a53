// Painting on the mask canvas with an undo history that keeps, for each change, the tiles of the
// canvas it touched as they were before it (read as the brush first reaches them), and a record
// of the region changed since the overlay was last drawn.
//
// The mask starts opaque white (keep everything). The brush clears alpha
// where it goes ("destination-out": the region to edit); the eraser paints
// opaque white back ("source-over": keep).
import { CANVAS_UNSUPPORTED_TEXT, MASK_TINT } from '../../core/images'
import { fullRect, markBounds, tileRect, tilesCovering, unionRect, type PixelRect } from './dirtyRect'
import type { Point } from './geometry'

export type MaskTool = 'brush' | 'eraser'

export const UNDO_DEPTH = 40
export const OVERLAY_FILL = `rgba(${MASK_TINT.red}, ${MASK_TINT.green}, ${MASK_TINT.blue}, ${MASK_TINT.opacity})`

const COMPOSITING: Record<MaskTool, GlobalCompositeOperation> = {
  brush: 'destination-out',
  eraser: 'source-over',
}

// Side of the square tiles undo keeps: small enough that a short stroke reads back little, large
// enough that a long one stays a few hundred reads.
export const UNDO_TILE = 128

export function maskContext(canvas: HTMLCanvasElement): CanvasRenderingContext2D {
  // Undo reads the pixels under every stroke back.
  const context = canvas.getContext('2d', { willReadFrequently: true })
  if (!context) throw new Error(CANVAS_UNSUPPORTED_TEXT)
  return context
}

export function fillOpaqueWhite(context: CanvasRenderingContext2D): void {
  const { width, height } = context.canvas
  context.save()
  context.globalCompositeOperation = 'source-over'
  context.clearRect(0, 0, width, height)
  context.fillStyle = '#fff'
  context.fillRect(0, 0, width, height)
  context.restore()
}

// One undoable change: the tiles it touched, each as it was on the other side of the change.
type Tiles = Map<number, ImageData>

export class MaskPainter {
  readonly context: CanvasRenderingContext2D
  private undoStack: Tiles[] = []
  private redoStack: Tiles[] = []
  // The change in progress, whose first touch of a tile keeps that tile; null between changes.
  private recording: Tiles | null = null
  private dirty: PixelRect | null = null

  constructor(canvas: HTMLCanvasElement) {
    this.context = maskContext(canvas)
  }

  get undoCount(): number {
    return this.undoStack.length
  }

  get redoCount(): number {
    return this.redoStack.length
  }

  // The region changed since the last call (null: nothing), for redrawing what shows the mask.
  takeDirty(): PixelRect | null {
    const dirty = this.dirty
    this.dirty = null
    return dirty
  }

  private markDirty(rect: PixelRect | null): void {
    this.dirty = unionRect(this.dirty, rect)
  }

  private markAllDirty(): void {
    const { width, height } = this.context.canvas
    this.markDirty(fullRect(width, height))
  }

  // Keeps the tiles under `rect` that the change in progress has not touched yet.
  private keep(rect: PixelRect | null): void {
    const recording = this.recording
    if (!recording || !rect) return
    const { width, height } = this.context.canvas
    for (const index of tilesCovering(rect, UNDO_TILE, width)) {
      if (recording.has(index)) continue
      const tile = tileRect(index, UNDO_TILE, width, height)
      recording.set(index, this.context.getImageData(tile.x, tile.y, tile.width, tile.height))
    }
  }

  // Puts `tiles` back and returns the same tiles as they were just before.
  private swap(tiles: Tiles): Tiles {
    const { width, height } = this.context.canvas
    const current: Tiles = new Map()
    for (const [index, pixels] of tiles) {
      const tile = tileRect(index, UNDO_TILE, width, height)
      current.set(index, this.context.getImageData(tile.x, tile.y, tile.width, tile.height))
      this.context.putImageData(pixels, tile.x, tile.y)
      this.markDirty(tile)
    }
    return current
  }

  // Back to a blank (all keep) mask with no history.
  reset(): void {
    fillOpaqueWhite(this.context)
    this.markAllDirty()
    this.forgetHistory()
  }

  forgetHistory(): void {
    this.undoStack = []
    this.redoStack = []
    this.recording = null
  }

  // Starts a change a user can undo (taken before every stroke); a new change ends the redo line.
  pushSnapshot(): void {
    this.recording = new Map()
    this.undoStack.push(this.recording)
    if (this.undoStack.length > UNDO_DEPTH) this.undoStack.shift()
    this.redoStack = []
  }

  // Puts the canvas back as it was before the stroke in progress and forgets
  // that stroke (a second finger turned it into a pinch).
  cancelStroke(): void {
    const before = this.undoStack.pop()
    this.recording = null
    if (before) this.swap(before)
  }

  undo(): boolean {
    const previous = this.undoStack.pop()
    if (!previous) return false
    this.recording = null
    this.redoStack.push(this.swap(previous))
    return true
  }

  redo(): boolean {
    const next = this.redoStack.pop()
    if (!next) return false
    this.recording = null
    this.undoStack.push(this.swap(next))
    if (this.undoStack.length > UNDO_DEPTH) this.undoStack.shift()
    return true
  }

  // Clearing is a change like any stroke, so it can be undone.
  clear(): void {
    this.pushSnapshot()
    const { width, height } = this.context.canvas
    this.keep(fullRect(width, height))
    fillOpaqueWhite(this.context)
    this.markAllDirty()
  }

  // Before a mark: keeps the tiles it is about to change and records the region.
  private touch(from: Point, to: Point, size: number): void {
    const { width, height } = this.context.canvas
    const bounds = markBounds(from, to, size, width, height)
    this.keep(bounds)
    this.markDirty(bounds)
  }

  dab(point: Point, size: number, tool: MaskTool): void {
    this.touch(point, point, size)
    const context = this.context
    context.save()
    context.globalCompositeOperation = COMPOSITING[tool]
    context.fillStyle = '#fff'
    context.beginPath()
    context.arc(point.x, point.y, size / 2, 0, Math.PI * 2)
    context.fill()
    context.restore()
  }

  stroke(from: Point, to: Point, size: number, tool: MaskTool): void {
    this.touch(from, to, size)
    const context = this.context
    context.save()
    context.globalCompositeOperation = COMPOSITING[tool]
    context.strokeStyle = '#fff'
    context.lineWidth = size
    context.lineCap = 'round'
    context.lineJoin = 'round'
    context.beginPath()
    context.moveTo(from.x, from.y)
    context.lineTo(to.x, to.y)
    context.stroke()
    context.restore()
  }
}

// The tint stays where the mask is transparent (the painted region). `region` (in mask pixels)
// limits the redraw to what changed; without it the whole overlay is drawn.
export function drawOverlay(overlay: CanvasRenderingContext2D, mask: HTMLCanvasElement, region?: PixelRect | null): void {
  const { width, height } = overlay.canvas
  const source = region ?? fullRect(mask.width, mask.height)
  const scaleX = width / mask.width
  const scaleY = height / mask.height
  // Whole overlay pixels covering the region, so no edge is left half drawn.
  const left = Math.max(0, Math.floor(source.x * scaleX))
  const top = Math.max(0, Math.floor(source.y * scaleY))
  const right = Math.min(width, Math.ceil((source.x + source.width) * scaleX))
  const bottom = Math.min(height, Math.ceil((source.y + source.height) * scaleY))
  if (right <= left || bottom <= top) return
  overlay.save()
  overlay.globalCompositeOperation = 'source-over'
  overlay.clearRect(left, top, right - left, bottom - top)
  overlay.fillStyle = OVERLAY_FILL
  overlay.fillRect(left, top, right - left, bottom - top)
  overlay.globalCompositeOperation = 'destination-out'
  overlay.drawImage(
    mask,
    left / scaleX,
    top / scaleY,
    (right - left) / scaleX,
    (bottom - top) / scaleY,
    left,
    top,
    right - left,
    bottom - top,
  )
  overlay.restore()
}

// Runs `task` at most once per animation frame however often it is asked for.
export function frameCoalescer(task: () => void): { schedule(): void; cancel(): void } {
  let frame: number | null = null
  return {
    schedule() {
      if (frame !== null) return
      frame = requestAnimationFrame(() => {
        frame = null
        task()
      })
    },
    cancel() {
      if (frame !== null) cancelAnimationFrame(frame)
      frame = null
    },
  }
}

export interface BrushCursor {
  center: Point
  radius: number
}

// The canvas pixels a cursor covers: its outer ring or its cross, whichever reaches further, with
// a pixel of antialiasing.
export function brushCursorBounds(cursor: BrushCursor, pixelRatio: number, width: number, height: number): PixelRect {
  const reach = (Math.max(cursor.radius + 1.5, 5.5) + 1) * pixelRatio
  const left = Math.max(0, Math.floor(cursor.center.x * pixelRatio - reach))
  const top = Math.max(0, Math.floor(cursor.center.y * pixelRatio - reach))
  const right = Math.min(width, Math.ceil(cursor.center.x * pixelRatio + reach))
  const bottom = Math.min(height, Math.ceil(cursor.center.y * pixelRatio + reach))
  return { x: left, y: top, width: Math.max(0, right - left), height: Math.max(0, bottom - top) }
}

// The brush outline with a dark frame and a small cross, readable on any image. Only the cursor
// drawn before (`previous`, as this returned it; null when the canvas is blank) is cleared: a
// whole-canvas clear would have the window repaint the whole editing area, picture included, on
// every pointer move. Returns what the next call clears.
export function drawBrushCursor(
  context: CanvasRenderingContext2D,
  pixelRatio: number,
  cursor: BrushCursor | null,
  previous: PixelRect | null = fullRect(context.canvas.width, context.canvas.height),
): PixelRect | null {
  const { width, height } = context.canvas
  context.setTransform(1, 0, 0, 1, 0, 0)
  if (previous) context.clearRect(previous.x, previous.y, previous.width, previous.height)
  if (!cursor) return null
  context.setTransform(pixelRatio, 0, 0, pixelRatio, 0, 0)
  const { center, radius } = cursor
  context.lineWidth = 1
  const circle = (r: number, colour: string) => {
    context.strokeStyle = colour
    context.beginPath()
    context.arc(center.x, center.y, r, 0, Math.PI * 2)
    context.stroke()
  }
  circle(radius + 1, 'rgba(0, 0, 0, 0.4)')
  circle(Math.max(0, radius - 1), 'rgba(0, 0, 0, 0.4)')
  circle(radius, 'rgba(255, 255, 255, 0.9)')
  const cross = (colour: string) => {
    context.strokeStyle = colour
    context.beginPath()
    context.moveTo(center.x - 5, center.y)
    context.lineTo(center.x + 5, center.y)
    context.moveTo(center.x, center.y - 5)
    context.lineTo(center.x, center.y + 5)
    context.stroke()
  }
  cross('rgba(255, 255, 255, 0.95)')
  cross('rgba(0, 0, 0, 0.55)')
  return brushCursorBounds(cursor, pixelRatio, width, height)
}
