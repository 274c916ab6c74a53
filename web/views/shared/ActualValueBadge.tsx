// A value the provider reported, on a badge whose tooltip says so. Yellow when
// it differs from a concrete request, grey when it resolved an "auto".
import { clsx } from 'clsx'
import { useEffect, useRef, useState, type ReactNode } from 'react'
import { onDismissTooltips } from '../../core/tooltips'
import { Tooltip } from '../widgets/Tooltip'

export const ACTUAL_VALUE_TOOLTIP = 'API 实际响应值'
export const TOUCH_HOLD_MS = 450

export interface ActualValueBadgeProps {
  children: ReactNode
  tone?: 'mismatch' | 'resolved'
  className?: string
}

export function ActualValueBadge({ children, tone = 'mismatch', className }: ActualValueBadgeProps) {
  const [visible, setVisible] = useState(false)
  const hold = useRef<ReturnType<typeof setTimeout> | null>(null)
  const cancelHold = () => {
    if (hold.current !== null) clearTimeout(hold.current)
    hold.current = null
  }
  useEffect(
    () =>
      onDismissTooltips(() => {
        cancelHold()
        setVisible(false)
      }),
    [],
  )
  useEffect(() => cancelHold, [])

  return (
    <span
      tabIndex={0}
      data-actual-value={tone}
      aria-label={`${ACTUAL_VALUE_TOOLTIP}: ${typeof children === 'string' ? children : ''}`}
      className={clsx(
        'relative inline-flex cursor-help items-center rounded px-1 font-medium outline-none focus-visible:ring-2 focus-visible:ring-accent',
        tone === 'mismatch'
          ? 'bg-amber-100 text-amber-800 dark:bg-amber-400/20 dark:text-amber-200'
          : 'bg-subtle text-muted',
        className,
      )}
      onMouseEnter={() => setVisible(true)}
      onMouseLeave={() => setVisible(false)}
      onFocus={() => setVisible(true)}
      onBlur={() => setVisible(false)}
      onClick={(event) => {
        // Explains the value; it does not open the card under it.
        event.stopPropagation()
        setVisible(true)
      }}
      onTouchStart={() => {
        cancelHold()
        hold.current = setTimeout(() => setVisible(true), TOUCH_HOLD_MS)
      }}
      onTouchEnd={cancelHold}
      onTouchCancel={cancelHold}
    >
      {children}
      <Tooltip visible={visible}>{ACTUAL_VALUE_TOOLTIP}</Tooltip>
    </span>
  )
}
