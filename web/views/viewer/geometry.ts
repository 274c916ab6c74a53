// Rules of the image viewer and the image context menu: zoom and pan of the
// viewer's content, taps, browsing and where the menu opens.
//
// The content is centred in the viewer and transformed by translate(tx, ty)
// then scale(scale) about its centre, so points are measured relative to the
// viewer's centre.

export const MIN_VIEWER_SCALE = 1
export const MAX_VIEWER_SCALE = 10
export const WHEEL_ZOOM_FACTOR = 1.15
export const DOUBLE_ZOOM_SCALE = 3
export const DOUBLE_TAP_MS = 300
export const DOUBLE_TAP_DISTANCE = 30
export const TAP_CLOSE_DELAY_MS = 310
export const ZOOM_INDICATOR_MS = 1500
export const PAN_THRESHOLD = 3
export const MENU_WIDTH = 120
export const MENU_HEIGHT = 128

export interface Point {
  x: number
  y: number
}

export interface ViewerView {
  scale: number
  tx: number
  ty: number
}

export const INITIAL_VIEWER_VIEW: ViewerView = Object.freeze({ scale: 1, tx: 0, ty: 0 })

export function settleViewerView(view: ViewerView): ViewerView {
  const scale = Math.min(MAX_VIEWER_SCALE, Math.max(MIN_VIEWER_SCALE, Number.isFinite(view.scale) ? view.scale : 1))
  if (scale <= 1) return { scale: 1, tx: 0, ty: 0 }
  return { scale, tx: view.tx, ty: view.ty }
}

export function isZoomed(view: ViewerView): boolean {
  return view.scale > 1
}

// The point under the pointer stays where it is.
export function wheelZoom(view: ViewerView, pointer: Point, deltaY: number): ViewerView {
  const factor = deltaY < 0 ? WHEEL_ZOOM_FACTOR : 1 / WHEEL_ZOOM_FACTOR
  const next = settleViewerView({ ...view, scale: view.scale * factor })
  if (next.scale === 1) return next
  const ratio = next.scale / view.scale
  return {
    scale: next.scale,
    tx: pointer.x - ratio * (pointer.x - view.tx),
    ty: pointer.y - ratio * (pointer.y - view.ty),
  }
}

// Double click or double tap: back to the whole image when zoomed, else
// zoom in threefold keeping the pressed point in place.
export function toggleZoom(view: ViewerView, point: Point): ViewerView {
  if (isZoomed(view)) return { ...INITIAL_VIEWER_VIEW }
  return { scale: DOUBLE_ZOOM_SCALE, tx: (1 - DOUBLE_ZOOM_SCALE) * point.x, ty: (1 - DOUBLE_ZOOM_SCALE) * point.y }
}

export interface ViewerPinchStart {
  distance: number
  scale: number
  tx: number
  ty: number
  midpoint: Point
}

export function pinchZoom(start: ViewerPinchStart, distance: number): ViewerView {
  const wanted = start.distance > 0 ? (start.scale * distance) / start.distance : start.scale
  const next = settleViewerView({ scale: wanted, tx: start.tx, ty: start.ty })
  if (next.scale === 1) return next
  const ratio = next.scale / start.scale
  return {
    scale: next.scale,
    tx: start.midpoint.x - ratio * (start.midpoint.x - start.tx),
    ty: start.midpoint.y - ratio * (start.midpoint.y - start.ty),
  }
}

export function panMoved(dx: number, dy: number): boolean {
  return Math.abs(dx) > PAN_THRESHOLD || Math.abs(dy) > PAN_THRESHOLD
}

export interface Tap {
  time: number
  x: number
  y: number
}

// A second tap soon after and close to the first; a time of 0 means no tap.
export function isDoubleTap(last: Tap, now: Tap): boolean {
  return (
    last.time !== 0 &&
    now.time - last.time < DOUBLE_TAP_MS &&
    Math.abs(now.x - last.x) < DOUBLE_TAP_DISTANCE &&
    Math.abs(now.y - last.y) < DOUBLE_TAP_DISTANCE
  )
}

export function zoomPercentText(scale: number): string {
  return `${Math.round(scale * 100)}%`
}

// Browsing wraps around in both directions.
export function wrapIndex(index: number, length: number): number {
  if (length <= 0) return 0
  return ((index % length) + length) % length
}

// The menu opens at the pointer, flipped left or up where it would leave the viewport.
export function placeContextMenu(pointer: Point, viewport: { width: number; height: number }): Point {
  return {
    x: pointer.x + MENU_WIDTH > viewport.width ? pointer.x - MENU_WIDTH : pointer.x,
    y: pointer.y + MENU_HEIGHT > viewport.height ? pointer.y - MENU_HEIGHT : pointer.y,
  }
}
