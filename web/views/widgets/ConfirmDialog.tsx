// Shows the store's confirm request over everything but tooltips and toasts.
import { useRef } from 'react'
import { createPortal } from 'react-dom'
import { useStore } from 'zustand'
import { errorText } from '../../core/host'
import { appStore, type ConfirmDialogRequest } from '../../core/store'
import { Button, type ButtonVariant } from './Button'
import { confirmLabels, parseConfirmMarkup, type ConfirmTone } from './confirmText'
import { useEscapeLayer } from './escapeStack'
import { useScrollLock } from './scrollLock'
import { ModalFrame } from './ModalFrame'

const toneVariant: Record<ConfirmTone, ButtonVariant> = { default: 'primary', warning: 'warning', danger: 'danger' }

function close(request: ConfirmDialogRequest) {
  // An action may already have put up the next question; leave that one open.
  if (appStore.getState().confirmDialog === request) appStore.getState().setConfirmDialog(null)
}

export function ConfirmDialog() {
  const request = useStore(appStore, (state) => state.confirmDialog)
  const card = useRef<HTMLDivElement>(null)
  const open = request !== null
  useEscapeLayer(open, () => appStore.getState().setConfirmDialog(null))
  useScrollLock(open, [card])
  if (!request) return null

  const labels = confirmLabels(request)
  const confirm = () => {
    let result: void | Promise<void> = undefined
    try {
      result = request.action()
    } catch (error) {
      appStore.getState().showToast(errorText(error), 'error')
    }
    close(request)
    Promise.resolve(result).catch((error: unknown) => appStore.getState().showToast(errorText(error), 'error'))
  }

  return createPortal(
    <ModalFrame
      layerClassName="z-[110] p-4"
      onBackdropClick={() => appStore.getState().setConfirmDialog(null)}
      ref={card}
      role="alertdialog"
      labelledBy="confirm-dialog-title"
      describedBy="confirm-dialog-message"
      className="w-full max-w-sm rounded-panel border border-line bg-panel-solid p-5 shadow-panel animate-confirm-in"
    >
      <h2 id="confirm-dialog-title" className="text-base font-semibold text-ink">
        {request.title}
      </h2>
      <p id="confirm-dialog-message" className="mt-2 text-sm leading-relaxed whitespace-pre-wrap text-muted">
        {parseConfirmMarkup(request.message).map((segment, index) =>
          segment.kind === 'code' ? (
            <code key={index} className="rounded bg-subtle px-1 py-0.5 text-[0.85em] text-ink">
              {segment.text}
            </code>
          ) : segment.kind === 'strong' ? (
            <strong key={index} className="font-semibold text-ink">
              {segment.text}
            </strong>
          ) : (
            <span key={index}>{segment.text}</span>
          ),
        )}
      </p>
      <div className="mt-5 grid grid-cols-2 gap-3">
        {/* Focus starts on the safe choice: Enter alone never deletes. */}
        <Button variant="secondary" onClick={() => appStore.getState().setConfirmDialog(null)} data-autofocus>
          {labels.cancelText}
        </Button>
        <Button
          variant={toneVariant[labels.tone]}
          onClick={confirm}
        >
          {labels.confirmText}
        </Button>
      </div>
    </ModalFrame>,
    document.body,
  )
}
