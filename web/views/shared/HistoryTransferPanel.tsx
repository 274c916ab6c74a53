// The running export or import: what it does, how far it is, and a cancel
// button. Floats over everything (the settings dialog included) until the
// transfer ends; hidden while the file dialog is open.
import { useStore } from 'zustand'
import { cancelHistoryTransfer, transferFraction, transferLabel, transferStore } from '../../core/historyTransfer'
import { Button } from '../widgets/Button'

export function HistoryTransferPanel() {
  const transfer = useStore(transferStore, (state) => state.transfer)
  if (!transfer || transfer.phase === 'choosing') return null
  const percent = Math.round(transferFraction(transfer) * 100)
  const label = transferLabel(transfer)
  return (
    <div className="pointer-events-none fixed inset-x-0 top-20 z-[115] flex justify-center px-4">
      <div
        role="status"
        data-history-transfer
        className="pointer-events-auto flex w-[min(26rem,calc(100vw-32px))] flex-col gap-2.5 rounded-panel border border-line bg-panel px-4 py-3 shadow-pop backdrop-blur-xl animate-toast-in"
      >
        <div className="flex items-center justify-between gap-3 text-sm text-ink">
          <span>{label}</span>
          <span className="font-mono text-xs text-muted">
            {transfer.total > 0 ? `${transfer.done} / ${transfer.total}` : ''}
          </span>
        </div>
        <div
          role="progressbar"
          aria-label={label}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          className="h-1.5 overflow-hidden rounded-full bg-subtle"
        >
          <div className="h-full rounded-full bg-accent transition-[width] duration-200" style={{ width: `${percent}%` }} />
        </div>
        <div className="flex justify-end">
          <Button variant="ghost" size="sm" disabled={transfer.cancelling} onClick={() => void cancelHistoryTransfer()}>
            取消
          </Button>
        </div>
      </div>
    </div>
  )
}
