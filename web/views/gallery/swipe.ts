// Touch swipe on a task card: a mostly horizontal move past 10 px becomes a
// swipe, the card follows within ±60 px, and a release past 40 px toggles the
// task's selection.

export const SWIPE_START_PX = 10
export const SWIPE_CLAMP_PX = 60
export const SWIPE_ARM_PX = 40
export const SWIPE_CLICK_IGNORE_MS = 350
export const SWIPE_ARMED_LINGER_MS = 220

export interface SwipeMove {
  swiping: boolean
  offset: number
  armed: boolean
}

export function swipeMove(dx: number, dy: number, alreadySwiping: boolean): SwipeMove {
  const swiping = alreadySwiping || (Math.abs(dx) > Math.abs(dy) && Math.abs(dx) > SWIPE_START_PX)
  if (!swiping) return { swiping: false, offset: 0, armed: false }
  return {
    swiping: true,
    offset: Math.max(-SWIPE_CLAMP_PX, Math.min(SWIPE_CLAMP_PX, dx)),
    armed: Math.abs(dx) >= SWIPE_ARM_PX,
  }
}

export function swipeToggles(swiping: boolean, dx: number): boolean {
  return swiping && Math.abs(dx) > SWIPE_ARM_PX
}

export type SwipeBackground = 'select' | 'deselect' | 'idle'

export function swipeBackground(armed: boolean, selectedAtStart: boolean): SwipeBackground {
  if (!armed) return 'idle'
  return selectedAtStart ? 'deselect' : 'select'
}
