// A 16 px box, filled blue (red for "danger") with a white tick when on,
// followed by its label; the label toggles it. The native input stays in the
// page for keyboard use and assistive technology.
import { clsx } from 'clsx'
import { Check } from 'lucide-react'
import type { ReactNode } from 'react'

export interface CheckboxFieldProps {
  checked: boolean
  onChange(checked: boolean): void
  children: ReactNode
  tone?: 'default' | 'danger'
  disabled?: boolean
  className?: string
}

export function CheckboxField({ checked, onChange, children, tone = 'default', disabled, className }: CheckboxFieldProps) {
  const danger = tone === 'danger'
  return (
    <label
      className={clsx(
        'group inline-flex items-start gap-2.5 text-sm leading-5',
        disabled ? 'cursor-not-allowed opacity-50' : 'cursor-pointer',
        className,
      )}
    >
      <input
        type="checkbox"
        className="peer sr-only"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span
        aria-hidden="true"
        className={clsx(
          'mt-0.5 flex size-4 shrink-0 items-center justify-center rounded-[5px] border transition-colors',
          'peer-focus-visible:outline-2 peer-focus-visible:outline-offset-2 peer-focus-visible:outline-accent',
          checked
            ? danger
              ? 'border-danger bg-danger text-white'
              : 'border-accent bg-accent text-white'
            : clsx('bg-field', danger ? 'border-danger/50' : 'border-line group-hover:border-muted'),
        )}
      >
        {checked && <Check className="size-3" strokeWidth={3.5} />}
      </span>
      <span className={clsx(danger ? 'text-danger' : 'text-ink')}>{children}</span>
    </label>
  )
}
