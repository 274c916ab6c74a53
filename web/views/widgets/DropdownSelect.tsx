// A select with a styled list that opens where it has room (see
// placeDropdown) and options that may carry small action buttons. The trigger
// is a select-only combobox (its name is the field's label, its value the text
// it shows); in the open list the arrow keys, Home and End move between
// options, Enter or Space chooses, Escape and Tab close and focus goes back to
// the trigger.
import { clsx } from 'clsx'
import { ChevronDown, Trash2 } from 'lucide-react'
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react'
import {
  clippingAncestorRects,
  DROPDOWN_MAX_HEIGHT,
  placeDropdown,
  rectOf,
  scrollingAncestor,
  type DropdownPlacement,
} from './placement'

export interface DropdownOptionAction {
  label: string
  onClick(): void
  variant?: 'danger'
  // The key that runs the action on the focused option ("Delete"). Actions are pointer targets
  // drawn inside the option, not controls of their own: an option may not hold focusable widgets,
  // so the keyboard reaches them through their key, announced with the option.
  key: string
}

export interface DropdownOption {
  label: string
  value: string
  actions?: DropdownOptionAction[]
}

export interface DropdownSelectProps {
  value: string
  onChange(value: string): void
  options: readonly DropdownOption[]
  className?: string
  // Names the control for assistive technology when no visible label points at it.
  ariaLabel?: string
  id?: string
}

export function DropdownSelect({ value, onChange, options, className, ariaLabel, id }: DropdownSelectProps) {
  const [open, setOpen] = useState(false)
  const [placement, setPlacement] = useState<DropdownPlacement | null>(null)
  const root = useRef<HTMLDivElement>(null)
  const trigger = useRef<HTMLButtonElement>(null)
  const listId = useId()
  const list = useRef<HTMLDivElement>(null)
  const selected = options.find((option) => option.value === value)
  // The option that holds the list's Tab stop and takes focus when the list opens by keyboard.
  const [current, setCurrent] = useState(0)
  const focusOnOpen = useRef(false)

  useLayoutEffect(() => {
    if (!open) {
      setPlacement(null)
      return
    }
    const place = () => {
      const button = trigger.current
      if (!button) return
      setPlacement(placeDropdown(rectOf(button), window.innerHeight, clippingAncestorRects(button)))
    }
    place()
    window.addEventListener('resize', place)
    window.addEventListener('scroll', place, true)
    return () => {
      window.removeEventListener('resize', place)
      window.removeEventListener('scroll', place, true)
    }
  }, [open])

  // A list cut short by a scrolling container (the settings panel) that could show all of its
  // options by scrolling that container: scroll it once, as far as the list needs, so no option
  // is left half hidden. The scroll places the list again.
  const revealed = useRef(false)
  useLayoutEffect(() => {
    if (!open) {
      revealed.current = false
      return
    }
    const box = list.current
    if (!placement || !box || revealed.current) return
    revealed.current = true
    const shortfall = Math.min(box.scrollHeight + box.offsetHeight - box.clientHeight, DROPDOWN_MAX_HEIGHT) - box.offsetHeight
    if (shortfall <= 0) return
    const scroller = scrollingAncestor(box.parentElement)
    if (scroller) scroller.scrollTop += placement.direction === 'down' ? shortfall : -shortfall
  }, [open, placement])

  useEffect(() => {
    if (!open) return
    const closeOutside = (event: MouseEvent) => {
      if (!(event.target instanceof Node) || !root.current?.contains(event.target)) setOpen(false)
    }
    document.addEventListener('mousedown', closeOutside)
    return () => document.removeEventListener('mousedown', closeOutside)
  }, [open])

  // Opened from the keyboard, the list takes focus as soon as it is placed.
  useLayoutEffect(() => {
    if (!open || !placement || !focusOnOpen.current) return
    focusOnOpen.current = false
    list.current?.querySelectorAll<HTMLElement>('[role="option"]')[current]?.focus()
  }, [open, placement, current])

  const openList = (fromKeyboard: boolean, at?: number) => {
    const selectedIndex = Math.max(0, options.findIndex((option) => option.value === value))
    setCurrent(at ?? selectedIndex)
    focusOnOpen.current = fromKeyboard
    setOpen(true)
  }

  const closeList = (refocus: boolean) => {
    setOpen(false)
    if (refocus) trigger.current?.focus()
  }

  const runAction = (action: DropdownOptionAction) => {
    // Focus goes back to the trigger first, so a dialog the action opens returns focus there.
    closeList(true)
    action.onClick()
  }

  const choose = (option: DropdownOption, refocus = false) => {
    closeList(refocus)
    onChange(option.value)
  }

  const onTriggerKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (open || options.length === 0) return
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp' || event.key === 'Enter' || event.key === ' ') {
      event.preventDefault()
      openList(true, event.key === 'ArrowUp' ? options.length - 1 : undefined)
    }
  }

  const onListKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const optionElements = [...(list.current?.querySelectorAll<HTMLElement>('[role="option"]') ?? [])]
    const at = optionElements.findIndex((element) => element === event.target)
    if (event.key === 'Escape') {
      // The list closes, not the dialog it sits in.
      event.preventDefault()
      event.stopPropagation()
      closeList(true)
      return
    }
    if (event.key === 'Tab') {
      closeList(false)
      return
    }
    if (at < 0) return
    let next: number | null = null
    if (event.key === 'ArrowDown') next = Math.min(optionElements.length - 1, at + 1)
    else if (event.key === 'ArrowUp') next = Math.max(0, at - 1)
    else if (event.key === 'Home') next = 0
    else if (event.key === 'End') next = optionElements.length - 1
    if (next === null) return
    event.preventDefault()
    setCurrent(next)
    optionElements[next].focus()
  }

  const upward = placement?.direction === 'up'

  return (
    <div ref={root} className="relative">
      <button
        ref={trigger}
        id={id}
        type="button"
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={ariaLabel}
        onClick={() => (open ? closeList(false) : openList(false))}
        onKeyDown={onTriggerKeyDown}
        className={clsx(
          'flex h-10 w-full min-w-0 items-center justify-between gap-2 rounded-control border border-line bg-field px-3 text-left text-sm text-ink transition-colors',
          'hover:border-muted/60 focus-visible:outline-2 focus-visible:outline-offset-1 focus-visible:outline-accent',
          open && 'border-accent',
          className,
        )}
      >
        <span className="truncate">{selected?.label ?? value}</span>
        <ChevronDown
          aria-hidden="true"
          className={clsx('size-4 shrink-0 text-muted transition-transform duration-200', open && 'rotate-180')}
        />
      </button>
      {open && placement && (
        <div
          ref={list}
          id={listId}
          role="listbox"
          aria-label={ariaLabel}
          onKeyDown={onListKeyDown}
          className={clsx(
            'absolute inset-x-0 z-30 overflow-y-auto overscroll-contain rounded-control border border-line bg-panel-solid p-1 shadow-pop animate-dropdown-in',
            upward ? 'bottom-full mb-1 origin-bottom' : 'top-full mt-1 origin-top',
          )}
          style={{ maxHeight: placement.maxHeight }}
        >
          {options.map((option, index) => {
            const isSelected = option.value === value
            return (
              <div
                key={option.value}
                role="option"
                aria-selected={isSelected}
                tabIndex={index === current ? 0 : -1}
                data-option-value={String(option.value)}
                onClick={() => choose(option)}
                onFocus={() => setCurrent(index)}
                aria-keyshortcuts={option.actions?.map((action) => action.key).join(' ') || undefined}
                onKeyDown={(event) => {
                  if (event.target !== event.currentTarget) return
                  if (event.key === 'Enter' || event.key === ' ') {
                    event.preventDefault()
                    choose(option, true)
                    return
                  }
                  const action = option.actions?.find((candidate) => candidate.key === event.key)
                  if (action) {
                    event.preventDefault()
                    runAction(action)
                  }
                }}
                className={clsx(
                  'flex min-h-9 cursor-pointer items-center gap-2 rounded-lg px-2.5 py-1.5 text-sm outline-none',
                  'focus-visible:ring-2 focus-visible:ring-accent focus-visible:ring-inset',
                  isSelected ? 'bg-accent-soft font-medium text-accent' : 'text-ink hover:bg-subtle focus-visible:bg-subtle',
                )}
              >
                <span className="min-w-0 flex-1 truncate">{option.label}</span>
                {option.actions?.map((action) => (
                  <span
                    key={action.label}
                    aria-hidden="true"
                    title={`${action.label}（${action.key}）`}
                    data-option-action={action.label}
                    onMouseDown={(event) => event.stopPropagation()}
                    onClick={(event) => {
                      event.stopPropagation()
                      runAction(action)
                    }}
                    className={clsx(
                      'inline-flex h-7 min-w-7 shrink-0 cursor-pointer items-center justify-center rounded-md px-1 text-xs transition-colors',
                      action.variant === 'danger'
                        ? 'text-danger hover:bg-danger-soft'
                        : 'text-muted hover:bg-subtle hover:text-ink',
                    )}
                  >
                    {action.label === '删除' ? <Trash2 aria-hidden="true" className="size-3.5" /> : action.label}
                  </span>
                ))}
              </div>
            )
          })}
        </div>
      )}
    </div>
  )
}
