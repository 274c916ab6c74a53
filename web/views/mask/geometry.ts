// Geometry of the mask editor: the editing size of an image, the view
// transform of the image layer and the brush cursor's size on screen.
//
// The image layer sits inside a viewport element of the image's aspect ratio
// and is drawn with the matrix (scale, 0, 0, scale, x, y) about its top-left
// corner, so x and y are in the viewport's own (untransformed) pixels.

export const MAX_EDIT_EDGE = 1920
export const EDIT_SIZE_STEP = 16
export const MIN_VIEW_SCALE = 1
export const MAX_VIEW_SCALE = 6
export const MIN_BRUSH_SIZE = 8
export const MAX_BRUSH_SIZE = 220
export const DEFAULT_BRUSH_SIZE = 64
export const NARROW_LAYOUT_MAX_WIDTH = 1023
const WHEEL_ZOOM_RATE = 0.002
const NARROW_INITIAL_ZOOM_SHARE = 0.42
const NARROW_INITIAL_ZOOM_MAX = 3

export interface Point {
  x: number
  y: number
}

export interface Size {
  width: number
  height: number
}

export interface ViewTransform {
  scale: number
  x: number
  y: number
}

export const IDENTITY_VIEW: ViewTransform = Object.freeze({ scale: 1, x: 0, y: 0 })

export interface MaskEditFit extends Size {
  scale: number
  wasResized: boolean
}

function roundDownToStep(value: number): number {
  return Math.max(EDIT_SIZE_STEP, Math.floor(value / EDIT_SIZE_STEP) * EDIT_SIZE_STEP)
}

// Images up to the limit keep their exact size, even off the 16 px grid;
// larger ones shrink so the longer side is at most 1920, both sides on the grid.
export function fitForMaskEditing(width: number, height: number): MaskEditFit {
  const longer = Math.max(width, height)
  if (longer <= MAX_EDIT_EDGE) return { width, height, scale: 1, wasResized: false }
  const scale = MAX_EDIT_EDGE / longer
  return {
    width: roundDownToStep(width * scale),
    height: roundDownToStep(height * scale),
    scale,
    wasResized: true,
  }
}

function clampNumber(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value))
}

export function clampViewScale(scale: number): number {
  return clampNumber(Number.isFinite(scale) ? scale : MIN_VIEW_SCALE, MIN_VIEW_SCALE, MAX_VIEW_SCALE)
}

// The image always covers the viewport: no offset at scale 1, and above it
// the layer's edges never come inside the viewport's.
export function clampView(view: ViewTransform, viewport: Size): ViewTransform {
  const scale = clampViewScale(view.scale)
  if (scale === MIN_VIEW_SCALE) return { scale, x: 0, y: 0 }
  return {
    scale,
    x: clampNumber(view.x, viewport.width * (1 - scale), 0),
    y: clampNumber(view.y, viewport.height * (1 - scale), 0),
  }
}

// The image point under `point` (viewport coordinates) stays under it.
export function zoomViewAbout(view: ViewTransform, point: Point, nextScale: number, viewport: Size): ViewTransform {
  const scale = clampViewScale(nextScale)
  const imageX = (point.x - view.x) / view.scale
  const imageY = (point.y - view.y) / view.scale
  return clampView({ scale, x: point.x - imageX * scale, y: point.y - imageY * scale }, viewport)
}

export function wheelZoomScale(scale: number, deltaY: number): number {
  return scale * Math.exp(-deltaY * WHEEL_ZOOM_RATE)
}

export function panView(start: ViewTransform, dx: number, dy: number, viewport: Size): ViewTransform {
  return clampView({ scale: start.scale, x: start.x + dx, y: start.y + dy }, viewport)
}

export interface PinchStart {
  view: ViewTransform
  centroid: Point
  distance: number
}

// The image point under the starting centroid follows the current centroid;
// the scale follows the finger distance.
export function pinchView(start: PinchStart, centroid: Point, distance: number, viewport: Size): ViewTransform {
  const ratio = start.distance === 0 ? 1 : distance / start.distance
  const scale = clampViewScale(start.view.scale * ratio)
  const imageX = (start.centroid.x - start.view.x) / start.view.scale
  const imageY = (start.centroid.y - start.view.y) / start.view.scale
  return clampView({ scale, x: centroid.x - imageX * scale, y: centroid.y - imageY * scale }, viewport)
}

export function centroidAndDistance(a: Point, b: Point): { centroid: Point; distance: number } {
  return { centroid: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }, distance: Math.hypot(a.x - b.x, a.y - b.y) }
}

// On narrow windows the image starts zoomed so the brush area is usable;
// elsewhere, and before anything is measured, it starts whole.
export function resetView(windowWidth: number, area: Size | null, viewport: Size | null): ViewTransform {
  if (windowWidth > NARROW_LAYOUT_MAX_WIDTH || !area || !viewport || viewport.width <= 0 || viewport.height <= 0) {
    return { ...IDENTITY_VIEW }
  }
  const target = clampNumber((NARROW_INITIAL_ZOOM_SHARE * area.height) / viewport.height, 1, NARROW_INITIAL_ZOOM_MAX)
  return zoomViewAbout(IDENTITY_VIEW, { x: viewport.width / 2, y: viewport.height / 2 }, target, viewport)
}

export function isIdentityView(view: ViewTransform): boolean {
  return view.scale <= 1.01 && Math.abs(view.x) <= 1 && Math.abs(view.y) <= 1
}

// A client position in canvas pixels, through the canvas's on-screen
// rectangle (which already includes the view transform).
export function clientToCanvas(
  client: Point,
  rect: { left: number; top: number; width: number; height: number },
  canvas: Size,
): Point {
  const scaleX = rect.width > 0 ? canvas.width / rect.width : 1
  const scaleY = rect.height > 0 ? canvas.height / rect.height : 1
  return { x: (client.x - rect.left) * scaleX, y: (client.y - rect.top) * scaleY }
}

// The inverse, for drawing the cursor: canvas pixels to the editing area's
// coordinates, given where the untransformed viewport sits in the area.
export function canvasToArea(point: Point, viewportOrigin: Point, viewportWidth: number, canvasWidth: number, view: ViewTransform): Point {
  const ratio = canvasWidth > 0 ? viewportWidth / canvasWidth : 1
  return {
    x: viewportOrigin.x + view.x + point.x * ratio * view.scale,
    y: viewportOrigin.y + view.y + point.y * ratio * view.scale,
  }
}

export function brushScreenRadius(brushSize: number, viewportWidth: number, canvasWidth: number, scale: number): number {
  const ratio = canvasWidth > 0 ? viewportWidth / canvasWidth : 1
  return (brushSize / 2) * ratio * scale
}

export function clampBrushSize(size: number): number {
  if (!Number.isFinite(size)) return DEFAULT_BRUSH_SIZE
  return clampNumber(Math.round(size), MIN_BRUSH_SIZE, MAX_BRUSH_SIZE)
}

// Largest box of the given aspect ratio that fits the area.
export function fitAspect(aspect: number, area: Size): Size {
  if (area.width <= 0 || area.height <= 0 || !(aspect > 0)) return { width: 0, height: 0 }
  if (area.width / area.height > aspect) return { width: area.height * aspect, height: area.height }
  return { width: area.width, height: area.width / aspect }
}
