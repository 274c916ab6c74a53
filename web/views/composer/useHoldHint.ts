// A hint shown on hover, or after a touch held for 450 ms. Leaving or a
// cancelled touch hides it; lifting the finger only cancels a pending hold,
// so a hint shown by a long press stays until the next leave.
import { useCallback, useEffect, useRef, useState } from 'react'

export const HOLD_HINT_DELAY_MS = 450

export interface HoldHint {
  visible: boolean
  show(): void
  hide(): void
  handlers: {
    onMouseEnter(): void
    onMouseLeave(): void
    onTouchStart(): void
    onTouchEnd(): void
    onTouchCancel(): void
  }
}

export function useHoldHint(): HoldHint {
  const [visible, setVisible] = useState(false)
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null)
  const cancel = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current)
    timer.current = null
  }, [])
  useEffect(() => cancel, [cancel])
  const show = useCallback(() => setVisible(true), [])
  const hide = useCallback(() => {
    cancel()
    setVisible(false)
  }, [cancel])
  const handlers = {
    onMouseEnter: show,
    onMouseLeave: hide,
    onTouchStart: () => {
      cancel()
      timer.current = setTimeout(() => {
        timer.current = null
        setVisible(true)
      }, HOLD_HINT_DELAY_MS)
    },
    onTouchEnd: cancel,
    onTouchCancel: hide,
  }
  return { visible, show, hide, handlers }
}
