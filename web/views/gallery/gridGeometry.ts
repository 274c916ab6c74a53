// Geometry of the gallery grid: uniform rows of fixed-height cards, one to
// three columns by window width. The grid renders only the rows near the
// viewport, so both the window of rows and the card boxes the rubber band
// tests against come from here rather than from the DOM.
import type { Box, CardBox } from './rubberBand'

// The card's height (h-40) and the gap between cards (gap-4).
export const CARD_HEIGHT_PX = 160
export const CARD_GAP_PX = 16
// Rows kept in the DOM beyond each edge of the viewport, so a scroll of a
// few rows per frame never shows the grid's empty background.
export const OVERSCAN_ROWS = 4

// The Tailwind breakpoints the grid always used: sm (40rem) and lg (64rem).
export function columnsForWidth(viewportWidth: number): number {
  if (viewportWidth >= 1024) return 3
  if (viewportWidth >= 640) return 2
  return 1
}

// Where the grid sits on the page (page coordinates) and how it is divided.
export interface GridLayout {
  left: number
  top: number
  width: number
  columns: number
}

export const ROW_PITCH_PX = CARD_HEIGHT_PX + CARD_GAP_PX

export function rowCount(cards: number, columns: number): number {
  return Math.ceil(cards / Math.max(1, columns))
}

export function gridHeight(cards: number, columns: number): number {
  const rows = rowCount(cards, columns)
  return rows === 0 ? 0 : rows * ROW_PITCH_PX - CARD_GAP_PX
}

export function columnWidth(layout: GridLayout): number {
  const columns = Math.max(1, layout.columns)
  return Math.max(0, (layout.width - CARD_GAP_PX * (columns - 1)) / columns)
}

export function cardBox(index: number, layout: GridLayout): Box {
  const columns = Math.max(1, layout.columns)
  const row = Math.floor(index / columns)
  const column = index % columns
  const width = columnWidth(layout)
  const left = layout.left + column * (width + CARD_GAP_PX)
  const top = layout.top + row * ROW_PITCH_PX
  return { left, top, right: left + width, bottom: top + CARD_HEIGHT_PX }
}

export interface RowRange {
  // First row to render and the row after the last one (empty when equal).
  start: number
  end: number
}

// The rows whose pitch overlaps [from, to) in page coordinates, widened by
// `overscan` rows on each side and clamped to the grid.
export function rowsBetween(
  from: number,
  to: number,
  layout: Pick<GridLayout, 'top' | 'columns'>,
  cards: number,
  overscan = 0,
): RowRange {
  const rows = rowCount(cards, layout.columns)
  if (rows === 0 || to <= from) return { start: 0, end: 0 }
  const first = Math.floor((from - layout.top) / ROW_PITCH_PX)
  const last = Math.floor((to - layout.top) / ROW_PITCH_PX)
  const start = Math.min(rows, Math.max(0, first - overscan))
  const end = Math.min(rows, Math.max(0, last + 1 + overscan))
  return start >= end ? { start: 0, end: 0 } : { start, end }
}

export function sameRange(a: RowRange, b: RowRange): boolean {
  return a.start === b.start && a.end === b.end
}

// The boxes of the cards in the rows a band spans, in list order; cards in
// other rows cannot meet the band, so they are never built.
export function cardBoxesNear(band: Box, cards: readonly { id: string }[], layout: GridLayout): CardBox[] {
  const rows = rowsBetween(band.top, band.bottom + 1, layout, cards.length)
  const columns = Math.max(1, layout.columns)
  const boxes: CardBox[] = []
  const last = Math.min(cards.length, rows.end * columns)
  for (let index = rows.start * columns; index < last; index += 1) {
    boxes.push({ id: cards[index].id, box: cardBox(index, layout) })
  }
  return boxes
}

// Rows are keyed by slot rather than by row number, and cards by column, so a row scrolled out
// of the window is reused for the one scrolled in: React rewrites a few texts and attributes
// instead of building and tearing down every card, which is most of a scrolled frame's cost.
// The row holding the keyboard focus keeps its key wherever it is; a window row that would share
// it takes another.
export const ROW_SLOTS = 64

export interface RowSlot {
  row: number
  key: string
}

export function rowSlots(start: number, end: number, activeRow: number): RowSlot[] {
  const slots = Math.max(ROW_SLOTS, end - start + 1)
  const outside = activeRow >= 0 && (activeRow < start || activeRow >= end)
  const activeSlot = activeRow % slots
  const rows: RowSlot[] = []
  for (let row = start; row < end; row += 1) {
    const slot = row % slots
    rows.push({ row, key: outside && slot === activeSlot ? `${slot}+` : String(slot) })
  }
  // In list order, so the page's reading and Tab order stay the cards' order.
  if (outside && activeRow < start) rows.unshift({ row: activeRow, key: String(activeSlot) })
  if (outside && activeRow >= end) rows.push({ row: activeRow, key: String(activeSlot) })
  return rows
}
