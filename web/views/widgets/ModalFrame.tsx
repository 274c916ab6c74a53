import clsx from 'clsx'
import { useCallback, useRef, type ReactNode, type Ref } from 'react'
import { useFocusTrap } from './focusTrap'

interface ModalFrameProps {
  // Stacking layer and outer padding of this dialog (dialogs over dialogs take a higher layer).
  layerClassName: string
  // The card itself: size, padding, surface.
  className: string
  onBackdropClick: () => void
  role?: 'dialog' | 'alertdialog'
  label?: string
  labelledBy?: string
  describedBy?: string
  ref?: Ref<HTMLDivElement>
  children: ReactNode
}

// The centred card over a dimmed backdrop that every modal of the page shares; a press on the
// backdrop is the dialog's to interpret (close, or nothing while busy). The card holds the
// keyboard focus while it is mounted.
export function ModalFrame({
  layerClassName,
  className,
  onBackdropClick,
  role = 'dialog',
  label,
  labelledBy,
  describedBy,
  ref,
  children,
}: ModalFrameProps) {
  const card = useRef<HTMLDivElement | null>(null)
  const setCard = useCallback(
    (element: HTMLDivElement | null) => {
      card.current = element
      if (typeof ref === 'function') ref(element)
      else if (ref) ref.current = element
    },
    [ref],
  )
  useFocusTrap(true, card)
  return (
    <div className={clsx('fixed inset-0 flex items-center justify-center', layerClassName)} data-no-drag-select>
      <div
        aria-hidden="true"
        className="absolute inset-0 bg-scrim backdrop-blur-sm animate-backdrop-in"
        onClick={onBackdropClick}
      />
      <div
        ref={setCard}
        role={role}
        aria-modal="true"
        aria-label={label}
        aria-labelledby={labelledBy}
        aria-describedby={describedBy}
        className={clsx('relative', className)}
      >
        {children}
      </div>
    </div>
  )
}
