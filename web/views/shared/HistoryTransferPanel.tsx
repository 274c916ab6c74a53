// The running export or import: what it does, how far it is, and a cancel
// button. Shown in the Data tab while the settings dialog is open (a panel
// outside a modal dialog is out of reach of its keyboard and hidden from
// assistive technology), floating over the page otherwise; hidden while the
// file dialog is open.
import { useEffect, useRef } from 'react'
import { useStore } from 'zustand'
import {
  cancelHistoryTransfer,
  transferFraction,
  transferLabel,
  transferStore,
  type TransferStatus,
} from '../../core/historyTransfer'
import { appStore } from '../../core/store'
import { Button } from '../widgets/Button'

// Whether the keyboard focus has nowhere useful to be: on nothing, or on a
// control the transfer disabled (the button that started it).
function focusLost(): boolean {
  const active = document.activeElement
  return !active || active === document.body || (active instanceof HTMLButtonElement && active.disabled)
}

export function useRunningTransfer(): TransferStatus | null {
  const transfer = useStore(transferStore, (state) => state.transfer)
  return transfer && transfer.phase !== 'choosing' ? transfer : null
}

export function HistoryTransferProgress({ transfer }: { transfer: TransferStatus }) {
  const body = useRef<HTMLDivElement>(null)
  const percent = Math.round(transferFraction(transfer) * 100)
  const label = transferLabel(transfer)

  // The start button is disabled while the transfer runs: a keyboard user
  // lands on the cancel button instead of the page's start.
  useEffect(() => {
    if (focusLost()) body.current?.querySelector<HTMLButtonElement>('[data-transfer-cancel]')?.focus()
  }, [])

  return (
    <div ref={body} data-history-transfer className="flex flex-col gap-2">
      <div className="flex h-8 items-center gap-3 text-sm text-ink">
        <span className="min-w-0 truncate">{label}</span>
        <span className="ml-auto font-mono text-xs text-muted tabular-nums">{transfer.total > 0 ? `${transfer.done} / ${transfer.total}` : ''}</span>
        <Button data-transfer-cancel variant="ghost" size="sm" disabled={transfer.cancelling} onClick={() => void cancelHistoryTransfer()}>
          取消
        </Button>
      </div>
      <div
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        className="h-1.5 overflow-hidden rounded-full bg-subtle"
      >
        {/* No transition: without composited layers every frame of one repaints the window's
            layer, and the count moves several times a second. */}
        <div className="h-full rounded-full bg-accent" style={{ width: `${percent}%` }} />
      </div>
    </div>
  )
}

// Gives the focus back to the control that started a transfer once it ends,
// when the progress that held it is gone.
function useFocusReturn() {
  const origin = useRef<HTMLElement | null>(null)
  useEffect(
    () =>
      transferStore.subscribe((state, previous) => {
        if (state.transfer && !previous.transfer) {
          origin.current = document.activeElement instanceof HTMLElement ? document.activeElement : null
        } else if (!state.transfer && previous.transfer) {
          const element = origin.current
          origin.current = null
          // After the render that enables the start buttons again.
          setTimeout(() => {
            if (element && element.isConnected && focusLost()) element.focus()
          }, 0)
        }
      }),
    [],
  )
}

export function HistoryTransferPanel() {
  const transfer = useRunningTransfer()
  const settingsOpen = useStore(appStore, (state) => state.showSettings)
  useFocusReturn()
  if (!transfer || settingsOpen) return null
  return (
    <div className="pointer-events-none fixed inset-x-0 top-20 z-[115] flex justify-center px-4">
      <div
        role="status"
        className="pointer-events-auto w-[min(26rem,calc(100vw-32px))] rounded-panel border border-line bg-panel px-4 py-3 shadow-pop backdrop-blur-xl animate-toast-in"
      >
        <HistoryTransferProgress transfer={transfer} />
      </div>
    </div>
  )
}
