// When a control shows its tooltip: on hover and focus at once, 300 ms after
// a click or tap, not for focus the page moves itself, and not again after a "dismiss-tooltips" broadcast (a dialog
// opened) until the pointer or focus comes back.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { isQuietFocus, onDismissTooltips } from '../../core/tooltips'

export const TOOLTIP_CLICK_DELAY_MS = 300

export interface HoverTooltipHandlers {
  onMouseEnter(): void
  onMouseLeave(): void
  onFocus(event?: { target: EventTarget | null }): void
  onBlur(): void
  onClick(): void
  onTouchEnd(): void
  onTouchCancel(): void
}

export interface HoverTooltip {
  visible: boolean
  dismiss(): void
  handlers: HoverTooltipHandlers
}

export function useHoverTooltip(): HoverTooltip {
  const [visible, setVisible] = useState(false)
  const suppressed = useRef(false)
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null)

  const cancelTimer = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current)
    timer.current = null
  }, [])

  const dismiss = useCallback(() => {
    cancelTimer()
    suppressed.current = true
    setVisible(false)
  }, [cancelTimer])

  useEffect(() => onDismissTooltips(dismiss), [dismiss])
  useEffect(() => cancelTimer, [cancelTimer])

  const handlers = useMemo<HoverTooltipHandlers>(() => {
    const show = () => {
      suppressed.current = false
      setVisible(true)
    }
    const hide = () => setVisible(false)
    return {
      onMouseEnter: show,
      onFocus: (event) => {
        if (!isQuietFocus(event?.target ?? null)) show()
      },
      onMouseLeave: hide,
      onBlur: hide,
      onClick: () => {
        cancelTimer()
        timer.current = setTimeout(() => {
          timer.current = null
          if (!suppressed.current) setVisible(true)
        }, TOOLTIP_CLICK_DELAY_MS)
      },
      onTouchEnd: cancelTimer,
      onTouchCancel: cancelTimer,
    }
  }, [cancelTimer])

  return { visible, dismiss, handlers }
}
