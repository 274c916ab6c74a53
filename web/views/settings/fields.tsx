// Small layout pieces shared by the settings tabs.
import { clsx } from 'clsx'
import type { ReactNode } from 'react'

export function Card({ title, action, children, className }: { title?: ReactNode; action?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={clsx('rounded-panel border border-line bg-panel-solid/60 p-4 sm:p-5', className)}>
      {(title || action) && (
        <div className="mb-3 flex min-h-8 items-center justify-between gap-3">
          {title && <h3 className="text-sm font-semibold text-ink">{title}</h3>}
          {action}
        </div>
      )}
      {children}
    </section>
  )
}

export function Field({ label, htmlFor, children, hint }: { label: string; htmlFor?: string; children: ReactNode; hint?: ReactNode }) {
  return (
    <div className="flex min-w-0 flex-col gap-1.5">
      {htmlFor ? (
        <label htmlFor={htmlFor} className="text-xs font-medium text-muted">
          {label}
        </label>
      ) : (
        <span className="text-xs font-medium text-muted">{label}</span>
      )}
      {children}
      {hint}
    </div>
  )
}

export const inputClass =
  'h-10 w-full min-w-0 rounded-control border border-line bg-field px-3 text-sm text-ink placeholder:text-muted/70 transition-colors ' +
  'hover:border-muted/60 focus:border-accent focus:outline-2 focus:outline-offset-0 focus:outline-accent/25 ' +
  // A field marked invalid keeps the error colour, focused or not.
  'aria-invalid:border-danger aria-invalid:hover:border-danger aria-invalid:focus:border-danger aria-invalid:focus:outline-danger/25'
