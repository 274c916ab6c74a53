// The tooltip bubble. It measures the parent of an invisible marker placed
// where it is used, and draws itself in a fixed layer on the body.
import { clsx } from 'clsx'
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react'
import { createPortal } from 'react-dom'
import { onDismissTooltips } from '../../core/tooltips'
import { placeTooltip, rectOf, type TooltipPlacement } from './placement'

export interface TooltipProps {
  visible: boolean
  children: ReactNode
  className?: string
}

export function Tooltip({ visible, children, className }: TooltipProps) {
  const marker = useRef<HTMLSpanElement>(null)
  const bubble = useRef<HTMLDivElement>(null)
  const [placement, setPlacement] = useState<TooltipPlacement | null>(null)
  // A broadcast hides a shown bubble until `visible` goes false and true again.
  const [dismissed, setDismissed] = useState(false)

  if (!visible && dismissed) setDismissed(false)
  const shown = visible && !dismissed

  useLayoutEffect(() => {
    if (!shown) {
      setPlacement(null)
      return
    }
    const place = () => {
      const anchor = marker.current?.parentElement
      const box = bubble.current
      if (!anchor || !box) return
      const anchorRect = anchor.getClientRects().length > 0 ? rectOf(anchor) : null
      setPlacement(
        placeTooltip(
          anchorRect,
          { width: box.offsetWidth, height: box.offsetHeight },
          { width: window.innerWidth, height: window.innerHeight },
        ),
      )
    }
    place()
    const stopDismiss = onDismissTooltips(() => setDismissed(true))
    window.addEventListener('resize', place)
    window.addEventListener('scroll', place, true)
    return () => {
      stopDismiss()
      window.removeEventListener('resize', place)
      window.removeEventListener('scroll', place, true)
    }
  }, [shown])

  return (
    <>
      <span ref={marker} hidden aria-hidden="true" />
      {shown &&
        createPortal(
          <div
            ref={bubble}
            role="tooltip"
            className={clsx(
              'pointer-events-none fixed z-[120] max-w-64 rounded-lg bg-bubble px-2.5 py-1.5 text-xs leading-snug font-medium text-bubble-ink shadow-pop',
              placement === null && 'invisible',
              className,
            )}
            style={{ left: placement?.left ?? 0, top: placement?.top ?? 0 }}
            data-side={placement?.side}
          >
            {children}
            {placement && (
              <span
                aria-hidden="true"
                className={clsx(
                  'absolute size-0 -translate-x-1/2 border-x-4 border-x-transparent',
                  placement.side === 'above' ? 'top-full border-t-4 border-t-bubble' : 'bottom-full border-b-4 border-b-bubble',
                )}
                style={{ left: placement.arrowX }}
              />
            )}
          </div>,
          document.body,
        )}
    </>
  )
}
