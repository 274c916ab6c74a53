// Where floating pieces go, as pure functions of rectangles: the views only
// measure and apply, so every rule here is tested as a table.

export interface Rect {
  left: number
  top: number
  right: number
  bottom: number
  width: number
  height: number
}

export interface Size {
  width: number
  height: number
}

export const TOOLTIP_EDGE_MARGIN = 8
export const TOOLTIP_GAP = 8

export interface TooltipPlacement {
  left: number
  top: number
  side: 'above' | 'below'
  // Horizontal position of the arrow's tip, from the bubble's left edge.
  arrowX: number
}

// Centred over the anchor, kept 8 px inside the viewport sideways, above the
// anchor when it fits there and below it otherwise. An anchor without a box
// (hidden element) gives no placement, so the bubble stays invisible.
export function placeTooltip(anchor: Rect | null, bubble: Size, viewport: Size): TooltipPlacement | null {
  if (!anchor || (anchor.width === 0 && anchor.height === 0)) return null
  const centre = anchor.left + anchor.width / 2
  const maxLeft = Math.max(TOOLTIP_EDGE_MARGIN, viewport.width - bubble.width - TOOLTIP_EDGE_MARGIN)
  const left = Math.min(Math.max(centre - bubble.width / 2, TOOLTIP_EDGE_MARGIN), maxLeft)
  const above = anchor.top - bubble.height - TOOLTIP_GAP
  const side = above >= TOOLTIP_EDGE_MARGIN ? 'above' : 'below'
  return {
    left,
    top: side === 'above' ? above : anchor.bottom + TOOLTIP_GAP,
    side,
    arrowX: centre - left,
  }
}

export const DROPDOWN_MARGIN = 8
export const DROPDOWN_MAX_HEIGHT = 240
export const DROPDOWN_MIN_SPACE_BELOW = 120

export interface DropdownPlacement {
  direction: 'down' | 'up'
  maxHeight: number
}

// `clips` are the boxes of the trigger's ancestors that cut off overflow
// (overflow auto, scroll, hidden or clip); the list never reaches past any of
// them, nor past the viewport, less the margin.
export function placeDropdown(trigger: Rect, viewportHeight: number, clips: readonly Rect[] = []): DropdownPlacement {
  let below = viewportHeight - trigger.bottom - DROPDOWN_MARGIN
  let above = trigger.top - DROPDOWN_MARGIN
  for (const clip of clips) {
    below = Math.min(below, clip.bottom - trigger.bottom - DROPDOWN_MARGIN)
    above = Math.min(above, trigger.top - clip.top - DROPDOWN_MARGIN)
  }
  const upward = below < DROPDOWN_MIN_SPACE_BELOW && above > below
  const space = upward ? above : below
  return {
    direction: upward ? 'up' : 'down',
    maxHeight: Math.max(0, Math.min(DROPDOWN_MAX_HEIGHT, Math.floor(space))),
  }
}

export function rectOf(element: Element): Rect {
  const { left, top, right, bottom, width, height } = element.getBoundingClientRect()
  return { left, top, right, bottom, width, height }
}

const CLIPPING_OVERFLOW = new Set(['auto', 'scroll', 'hidden', 'clip'])

// The boxes of the ancestors (up to the body) that clip the element's overflow.
export function clippingAncestorRects(element: Element): Rect[] {
  const rects: Rect[] = []
  for (let node = element.parentElement; node && node !== document.body; node = node.parentElement) {
    const style = getComputedStyle(node)
    if (CLIPPING_OVERFLOW.has(style.overflow) || CLIPPING_OVERFLOW.has(style.overflowY)) rects.push(rectOf(node))
  }
  return rects
}

// The nearest ancestor (up to the body) that scrolls its content vertically and has more to show.
export function scrollingAncestor(element: Element | null): HTMLElement | null {
  for (let node = element; node && node !== document.body; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY
    if ((overflow === 'auto' || overflow === 'scroll') && node.scrollHeight > node.clientHeight) return node as HTMLElement
  }
  return null
}
