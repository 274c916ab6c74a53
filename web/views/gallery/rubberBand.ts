// Geometry and rules of the gallery's rubber-band selection. The grid only
// measures card boxes and pointer positions; everything decided from them
// lives here.

export interface Point {
  x: number
  y: number
}

export interface Box {
  left: number
  top: number
  right: number
  bottom: number
}

export interface CardBox {
  id: string
  box: Box
}

export const DRAG_THRESHOLD_PX = 6
export const EDGE_ZONE_PX = 40
export const EDGE_SCROLL_STEP_PX = 15
export const EDGE_SCROLL_INTERVAL_MS = 16
// A stall longer than this does not make the page jump further.
export const EDGE_SCROLL_MAX_ELAPSED_MS = 250

// How far one edge-scroll tick moves the page: EDGE_SCROLL_STEP_PX per EDGE_SCROLL_INTERVAL_MS of
// time since the last tick, so that the speed stays the same when frames are slow (painting
// without a GPU takes the page's own thread) and timers fire late.
export function edgeScrollStep(elapsedMs: number): number {
  const elapsed = Math.min(Math.max(elapsedMs, EDGE_SCROLL_INTERVAL_MS), EDGE_SCROLL_MAX_ELAPSED_MS)
  return Math.round((EDGE_SCROLL_STEP_PX * elapsed) / EDGE_SCROLL_INTERVAL_MS)
}
export const CLICK_SWALLOW_MS = 250
export const WHEEL_HINT_INTERVAL_MS = 3000

// Presses inside these never start a band: they have their own pointer uses.
export const DRAG_SELECT_EXCLUDED =
  '[data-input-bar], [data-no-drag-select], [data-lightbox-root], button, a, input, textarea, select'

export function canStartDragSelect(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false
  if (!target.closest('[data-drag-select-surface]')) return false
  return target.closest(DRAG_SELECT_EXCLUDED) === null
}

export function bandBox(start: Point, end: Point): Box {
  return {
    left: Math.min(start.x, end.x),
    top: Math.min(start.y, end.y),
    right: Math.max(start.x, end.x),
    bottom: Math.max(start.y, end.y),
  }
}

// Strict on every side: a band that only touches a card's edge misses it.
export function boxesIntersect(band: Box, box: Box): boolean {
  return band.left < box.right && band.right > box.left && band.top < box.bottom && band.bottom > box.top
}

export function dragBegins(start: Point, current: Point): boolean {
  return Math.hypot(current.x - start.x, current.y - start.y) >= DRAG_THRESHOLD_PX
}

// Cards under the band flip their state at drag start; the rest keep it.
// Ids selected at the start that have no card (filtered out) stay selected.
export function selectionUnderBand(cards: readonly CardBox[], band: Box, atStart: readonly string[]): string[] {
  const startSet = new Set(atStart)
  const hit = new Set<string>()
  for (const card of cards) if (boxesIntersect(band, card.box)) hit.add(card.id)
  const kept = atStart.filter((id) => !hit.has(id))
  const added = cards.filter((card) => hit.has(card.id) && !startSet.has(card.id)).map((card) => card.id)
  return [...kept, ...new Set(added)]
}

export type ScrollDirection = -1 | 0 | 1

export function edgeScrollDirection(clientY: number, viewportHeight: number): ScrollDirection {
  if (clientY < EDGE_ZONE_PX) return -1
  if (viewportHeight - clientY < EDGE_ZONE_PX) return 1
  return 0
}

// Page coordinates of a client position under the given scroll offset, and back.
export function toPage(client: Point, scroll: Point): Point {
  return { x: client.x + scroll.x, y: client.y + scroll.y }
}

export function toClient(page: Point, scroll: Point): Point {
  return { x: page.x - scroll.x, y: page.y - scroll.y }
}
