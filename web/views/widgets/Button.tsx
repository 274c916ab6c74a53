// The page's buttons: one set of variants and sizes, so no screen copies
// style strings. An icon button needs a label: it names the button for
// assistive technology and is its tooltip.
import { clsx } from 'clsx'
import type { ButtonHTMLAttributes, ReactNode } from 'react'
import { Tooltip } from './Tooltip'
import { useHoverTooltip } from './useHoverTooltip'

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger' | 'warning' | 'danger-ghost'
export type ButtonSize = 'sm' | 'md'

const base =
  'inline-flex shrink-0 items-center justify-center gap-1.5 rounded-control font-medium whitespace-nowrap transition-colors select-none ' +
  'focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent disabled:cursor-not-allowed disabled:opacity-50'

export const buttonVariants: Record<ButtonVariant, string> = {
  primary: 'bg-accent text-white shadow-sm hover:enabled:bg-accent-hover',
  secondary: 'border border-line bg-panel-solid text-ink shadow-xs hover:enabled:bg-subtle',
  ghost: 'text-muted hover:enabled:bg-subtle hover:enabled:text-ink',
  danger: 'bg-danger text-white shadow-sm hover:enabled:bg-danger-hover',
  warning: 'bg-warning text-white shadow-sm hover:enabled:bg-warning-hover',
  'danger-ghost': 'text-danger hover:enabled:bg-danger-soft',
}

const textSizes: Record<ButtonSize, string> = {
  sm: 'h-8 px-3 text-[13px]',
  md: 'h-10 px-4 text-sm',
}

const iconSizes: Record<ButtonSize, string> = {
  sm: 'size-8 [&_svg]:size-4',
  md: 'size-10 [&_svg]:size-5',
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant
  size?: ButtonSize
}

export function Button({ variant = 'secondary', size = 'md', className, type = 'button', ...rest }: ButtonProps) {
  return <button type={type} className={clsx(base, buttonVariants[variant], textSizes[size], className)} {...rest} />
}

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'children' | 'aria-label'> {
  label: string
  icon: ReactNode
  variant?: ButtonVariant
  size?: ButtonSize
  // Off where a visible text beside the icon already says the same.
  tooltip?: boolean
}

export function IconButton({
  label,
  icon,
  variant = 'ghost',
  size = 'md',
  tooltip = true,
  className,
  type = 'button',
  onClick,
  onMouseEnter,
  onMouseLeave,
  onFocus,
  onBlur,
  onTouchEnd,
  onTouchCancel,
  ...rest
}: IconButtonProps) {
  const hover = useHoverTooltip()
  const { handlers } = hover
  return (
    <button
      type={type}
      aria-label={label}
      className={clsx(base, 'relative', buttonVariants[variant], iconSizes[size], className)}
      onClick={(event) => {
        handlers.onClick()
        onClick?.(event)
      }}
      onMouseEnter={(event) => {
        handlers.onMouseEnter()
        onMouseEnter?.(event)
      }}
      onMouseLeave={(event) => {
        handlers.onMouseLeave()
        onMouseLeave?.(event)
      }}
      onFocus={(event) => {
        handlers.onFocus(event)
        onFocus?.(event)
      }}
      onBlur={(event) => {
        handlers.onBlur()
        onBlur?.(event)
      }}
      onTouchEnd={(event) => {
        handlers.onTouchEnd()
        onTouchEnd?.(event)
      }}
      onTouchCancel={(event) => {
        handlers.onTouchCancel()
        onTouchCancel?.(event)
      }}
      {...rest}
    >
      {icon}
      {/* Mounted only while it shows: a grid of cards holds hundreds of these buttons. */}
      {tooltip && hover.visible && <Tooltip visible>{label}</Tooltip>}
    </button>
  )
}
