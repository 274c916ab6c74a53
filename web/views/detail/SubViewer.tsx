// The detail view's two sub-viewers, the raw image links and the raw response, and their layer:
// a dimmed backdrop that closes only when the press also began on it, so a text selection
// dragged out of the card does not close it.
import { Copy, X } from 'lucide-react'
import { useRef, type ReactNode, type RefObject } from 'react'
import { Button, IconButton } from '../widgets/Button'
import { useFocusTrap } from '../widgets/focusTrap'
import { copyTextWithToasts } from './copyActions'
import { hideBase64Members } from './rawResponse'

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
  useFocusTrap(true, cardRef)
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
          <IconButton size="sm" label="关闭" icon={<X />} onClick={onClose} data-modal-close />
        </div>
        <div className="min-h-0 flex-1 overflow-auto p-4">{children}</div>
      </div>
    </div>
  )
}

const copyAll = (text: string) => void copyTextWithToasts(text, '复制成功', '复制失败')

interface ViewerProps {
  cardRef: RefObject<HTMLDivElement | null>
  onClose(): void
}

export function LinksViewer({ links, cardRef, onClose }: ViewerProps & { links: readonly string[] }) {
  return (
    <SubViewer title={`原始图片链接 (${links.length})`} cardRef={cardRef} onClose={onClose} onCopyAll={() => copyAll(links.join('\n'))}>
      <ul className="flex flex-col gap-2">
        {links.map((link, position) => (
          <li key={position} className="flex items-center gap-3 rounded-control border border-line px-3 py-2">
            <span className="shrink-0 text-xs text-muted">图片 {position + 1}</span>
            <span className="min-w-0 flex-1 truncate font-mono text-xs text-ink" title={link} data-selectable-text>
              {link}
            </span>
            <Button size="sm" variant="ghost" aria-label="复制链接" title="复制链接" onClick={() => copyAll(link)}>
              <Copy className="size-4" aria-hidden="true" />
              <span className="max-sm:hidden">复制</span>
            </Button>
          </li>
        ))}
      </ul>
    </SubViewer>
  )
}

// The payload as the provider sent it, with long Base64 members hidden.
export function RawResponseViewer({ payload, cardRef, onClose }: ViewerProps & { payload: string }) {
  return (
    <SubViewer title="原始响应数据" cardRef={cardRef} clearSelectionOnPress onClose={onClose} onCopyAll={() => copyAll(payload)}>
      <pre className="font-mono text-xs leading-5 break-all whitespace-pre-wrap text-ink" data-selectable-text>
        {hideBase64Members(payload)}
      </pre>
    </SubViewer>
  )
}
