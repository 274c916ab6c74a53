// The layer of the detail view's two sub-viewers: a dimmed backdrop that
// closes only when the press also began on it, so a text selection dragged
// out of the card does not close it.
import { X } from 'lucide-react'
import { useRef, type ReactNode, type RefObject } from 'react'
import { Button, IconButton } from '../widgets/Button'

export interface SubViewerProps {
  title: string
  onClose(): void
  onCopyAll(): void
  cardRef: RefObject<HTMLDivElement | null>
  children: ReactNode
  // A press inside the card but outside its selectable text clears a selection.
  clearSelectionOnPress?: boolean
}

export function SubViewer({ title, onClose, onCopyAll, cardRef, children, clearSelectionOnPress }: SubViewerProps) {
  const pressedOnBackdrop = useRef(false)
  return (
    <div
      className="fixed inset-0 z-[60] flex items-center justify-center p-4"
      data-no-drag-select
      onMouseDown={(event) => {
        pressedOnBackdrop.current = event.target === event.currentTarget
      }}
      onClick={(event) => {
        if (event.target === event.currentTarget && pressedOnBackdrop.current) onClose()
        pressedOnBackdrop.current = false
      }}
    >
      <div aria-hidden="true" className="pointer-events-none absolute inset-0 bg-scrim animate-backdrop-in" />
      <div
        ref={cardRef}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className="relative flex max-h-[80vh] w-full max-w-2xl flex-col overflow-hidden rounded-panel border border-line bg-panel-solid shadow-panel animate-dialog-in"
        onMouseDown={(event) => {
          if (!clearSelectionOnPress) return
          if (!(event.target as Element).closest('[data-selectable-text]')) window.getSelection()?.removeAllRanges()
        }}
      >
        <div className="flex items-center gap-2 border-b border-line px-4 py-3">
          <h3 className="flex-1 text-sm font-semibold text-ink">{title}</h3>
          <Button size="sm" variant="secondary" onClick={onCopyAll}>
            全部复制
          </Button>
          <IconButton size="sm" label="关闭" icon={<X />} onClick={onClose} />
        </div>
        <div className="min-h-0 flex-1 overflow-auto p-4">{children}</div>
      </div>
    </div>
  )
}
