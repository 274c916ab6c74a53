// Painting on the mask canvas with an undo history of whole-canvas snapshots.
//
// The mask starts opaque white (keep everything). The brush clears alpha
// where it goes ("destination-out": the region to edit); the eraser paints
// opaque white back ("source-over": keep).
import { CANVAS_UNSUPPORTED_TEXT, MASK_TINT } from '../../core/images'
import type { Point } from './geometry'

export type MaskTool = 'brush' | 'eraser'

export const UNDO_DEPTH = 40
export const OVERLAY_FILL = `rgba(${MASK_TINT.red}, ${MASK_TINT.green}, ${MASK_TINT.blue}, ${MASK_TINT.opacity})`

const COMPOSITING: Record<MaskTool, GlobalCompositeOperation> = {
  brush: 'destination-out',
  eraser: 'source-over',
}

export function maskContext(canvas: HTMLCanvasElement): CanvasRenderingContext2D {
  // Snapshots read the whole canvas back on every stroke.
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

export class MaskPainter {
  readonly context: CanvasRenderingContext2D
  private undoStack: ImageData[] = []
  private redoStack: ImageData[] = []

  constructor(canvas: HTMLCanvasElement) {
    this.context = maskContext(canvas)
  }

  get undoCount(): number {
    return this.undoStack.length
  }

  get redoCount(): number {
    return this.redoStack.length
  }

  private snapshot(): ImageData {
    const { width, height } = this.context.canvas
    return this.context.getImageData(0, 0, width, height)
  }

  // Back to a blank (all keep) mask with no history.
  reset(): void {
    fillOpaqueWhite(this.context)
    this.forgetHistory()
  }

  forgetHistory(): void {
    this.undoStack = []
    this.redoStack = []
  }

  // Taken before every change a user can undo; a new change ends the redo line.
  pushSnapshot(): void {
    this.undoStack.push(this.snapshot())
    if (this.undoStack.length > UNDO_DEPTH) this.undoStack.shift()
    this.redoStack = []
  }

  // Puts the canvas back as it was before the stroke in progress and forgets
  // that stroke (a second finger turned it into a pinch).
  cancelStroke(): void {
    const before = this.undoStack.pop()
    if (before) this.context.putImageData(before, 0, 0)
  }

  undo(): boolean {
    const previous = this.undoStack.pop()
    if (!previous) return false
    this.redoStack.push(this.snapshot())
    this.context.putImageData(previous, 0, 0)
    return true
  }

  redo(): boolean {
    const next = this.redoStack.pop()
    if (!next) return false
    this.undoStack.push(this.snapshot())
    if (this.undoStack.length > UNDO_DEPTH) this.undoStack.shift()
    this.context.putImageData(next, 0, 0)
    return true
  }

  // Clearing is a change like any stroke, so it can be undone.
  clear(): void {
    this.pushSnapshot()
    fillOpaqueWhite(this.context)
  }

  dab(point: Point, size: number, tool: MaskTool): void {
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

// The tint stays where the mask is transparent (the painted region).
export function drawOverlay(overlay: CanvasRenderingContext2D, mask: HTMLCanvasElement): void {
  const { width, height } = overlay.canvas
  overlay.save()
  overlay.globalCompositeOperation = 'source-over'
  overlay.clearRect(0, 0, width, height)
  overlay.fillStyle = OVERLAY_FILL
  overlay.fillRect(0, 0, width, height)
  overlay.globalCompositeOperation = 'destination-out'
  overlay.drawImage(mask, 0, 0, width, height)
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

// The brush outline with a dark frame and a small cross, readable on any image.
export function drawBrushCursor(context: CanvasRenderingContext2D, pixelRatio: number, cursor: BrushCursor | null): void {
  const { width, height } = context.canvas
  context.setTransform(1, 0, 0, 1, 0, 0)
  context.clearRect(0, 0, width, height)
  if (!cursor) return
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
}
