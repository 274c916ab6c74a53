// Drop slots of the reference strip. Slot k is the gap before image k; the
// slot after the last image equals the number of images.

// The slot a pointer over tile `index` points at: its left half means before it.
export function slotOverTile(index: number, pointerX: number, tileLeft: number, tileWidth: number): number {
  return pointerX < tileLeft + tileWidth / 2 ? index : index + 1
}

export interface SlotQuery {
  dragged: number
  // The raw slot from `slotOverTile`, or null when the pointer is over no tile.
  slot: number | null
  imageCount: number
  hasMaskTarget: boolean
  // The pointer is left of the horizontal middle of the first tile.
  leftOfFirstMiddle: boolean
}

// `slot`: the slot to offer (null: none). `maskHint`: the drag aims in front of
// the mask target, which must stay first.
export function offeredSlot(query: SlotQuery): { slot: number | null; maskHint: boolean } {
  const { dragged, slot, imageCount, hasMaskTarget, leftOfFirstMiddle } = query
  if (slot === null) return { slot: null, maskHint: false }
  if (hasMaskTarget && (slot === 0 || leftOfFirstMiddle)) return { slot: null, maskHint: true }
  const clamped = Math.min(Math.max(slot, hasMaskTarget ? 1 : 0), imageCount)
  if (clamped === dragged || clamped === dragged + 1) return { slot: null, maskHint: false }
  return { slot: clamped, maskHint: false }
}

// Where the 2 px slot line goes: the left edge of tile `slot`, or the right
// edge of the last tile for the slot after it.
export function slotLine(slot: number, imageCount: number): { tile: number; edge: 'left' | 'right' } {
  return slot >= imageCount ? { tile: imageCount - 1, edge: 'right' } : { tile: slot, edge: 'left' }
}
