// The one toast at a time, low in the middle of the window.
import { clsx } from 'clsx'
import { Check, Info, X } from 'lucide-react'
import { useStore } from 'zustand'
import { appStore, type ToastType } from '../../core/store'

const icons: Record<ToastType, { Icon: typeof Check; className: string }> = {
  success: { Icon: Check, className: 'bg-emerald-500' },
  error: { Icon: X, className: 'bg-red-500' },
  info: { Icon: Info, className: 'bg-blue-500' },
}

export function ToastView() {
  const toast = useStore(appStore, (state) => state.toast)
  if (!toast) return null
  const { Icon, className } = icons[toast.type]
  return (
    <div className="pointer-events-none fixed inset-x-0 bottom-24 z-[120] flex justify-center px-4">
      <div
        // A new message replaces the old one at once and plays its own entrance.
        key={`${toast.type}:${toast.message}`}
        role={toast.type === 'error' ? 'alert' : 'status'}
        data-toast-type={toast.type}
        className="flex max-w-[calc(100vw-32px)] items-center gap-2.5 rounded-full border border-line bg-panel px-4 py-2.5 shadow-pop backdrop-blur-xl animate-toast-in sm:max-w-[min(28rem,60vw)]"
      >
        <span aria-hidden="true" className={clsx('flex size-5 shrink-0 items-center justify-center rounded-full text-white', className)}>
          <Icon className="size-3" strokeWidth={3} />
        </span>
        <span className="text-center text-sm leading-snug whitespace-pre-wrap text-ink">{toast.message}</span>
      </div>
    </div>
  )
}
