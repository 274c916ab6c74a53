// Pixel rectangles for painting by regions: the box a brush mark can touch, their union, and the
// fixed tiles a box covers (the unit in which undo keeps the pixels a stroke changed).
import type { Point } from './geometry'

export interface PixelRect {
  x: number
  y: number
  width: number
  height: number
}

// Antialiasing reaches a pixel past the geometric edge of a round brush mark.
const EDGE_PIXELS = 2

export function fullRect(width: number, height: number): PixelRect {
  return { x: 0, y: 0, width, height }
}

// Whole pixels inside a canvas of `width` × `height` that a round mark of diameter `size` along the
// segment from `from` to `to` (a dab when they are equal) can change; null when none.
export function markBounds(from: Point, to: Point, size: number, width: number, height: number): PixelRect | null {
  const reach = size / 2 + EDGE_PIXELS
  const left = Math.max(0, Math.floor(Math.min(from.x, to.x) - reach))
  const top = Math.max(0, Math.floor(Math.min(from.y, to.y) - reach))
  const right = Math.min(width, Math.ceil(Math.max(from.x, to.x) + reach))
  const bottom = Math.min(height, Math.ceil(Math.max(from.y, to.y) + reach))
  if (!(right > left && bottom > top)) return null
  return { x: left, y: top, width: right - left, height: bottom - top }
}

export function unionRect(a: PixelRect | null, b: PixelRect | null): PixelRect | null {
  if (!a) return b
  if (!b) return a
  const x = Math.min(a.x, b.x)
  const y = Math.min(a.y, b.y)
  return { x, y, width: Math.max(a.x + a.width, b.x + b.width) - x, height: Math.max(a.y + a.height, b.y + b.height) - y }
}

// The tiles of side `tile` that `rect` overlaps on a canvas `width` wide, as their indexes
// (row-major, `ceil(width / tile)` per row).
export function tilesCovering(rect: PixelRect, tile: number, width: number): number[] {
  if (rect.width <= 0 || rect.height <= 0) return []
  const perRow = Math.ceil(width / tile)
  const first = { column: Math.floor(rect.x / tile), row: Math.floor(rect.y / tile) }
  const last = { column: Math.floor((rect.x + rect.width - 1) / tile), row: Math.floor((rect.y + rect.height - 1) / tile) }
  const tiles: number[] = []
  for (let row = first.row; row <= last.row; row += 1) {
    for (let column = first.column; column <= Math.min(last.column, perRow - 1); column += 1) tiles.push(row * perRow + column)
  }
  return tiles
}

// The pixels of tile `index`, cut at the canvas's right and bottom edges.
export function tileRect(index: number, tile: number, width: number, height: number): PixelRect {
  const perRow = Math.ceil(width / tile)
  const x = (index % perRow) * tile
  const y = Math.floor(index / perRow) * tile
  return { x, y, width: Math.min(tile, width - x), height: Math.min(tile, height - y) }
}
