// "发送到" beside the submit button: which provider profiles the next
// submission goes to. One chosen profile is the active one, as always; two to
// four turn the submission into one task per profile, compared side by side.
// A multi-select list box: arrows move, Space or Enter toggles, Escape closes.
import { clsx } from 'clsx'
import { Check, ChevronUp, Send } from 'lucide-react'
import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react'
import { useStore } from 'zustand'
import { useShallow } from 'zustand/react/shallow'
import { MAX_BATCH_PROFILES, shownSendTo, toggleSendTo } from '../../core/batch'
import { appStore } from '../../core/store'
import { useEscapeLayer } from '../widgets/escapeStack'

export const SEND_TO_LABEL = '发送到'
export const SEND_TO_LIMIT_TEXT = `最多同时发送到 ${MAX_BATCH_PROFILES} 个服务商`

function typeLabel(type: string): string {
  return type === 'gemini' ? 'Gemini' : 'OpenAI'
}

export function SendToControl() {
  const profiles = useStore(appStore, (state) => state.settings.profiles)
  const chosen = useStore(
    appStore,
    useShallow((state) => shownSendTo(state.settings, state.sendToProfileIds)),
  )
  const [open, setOpen] = useState(false)
  const [highlight, setHighlight] = useState(0)
  const root = useRef<HTMLDivElement>(null)
  const trigger = useRef<HTMLButtonElement>(null)
  const list = useRef<HTMLDivElement>(null)
  const listId = useId()

  const close = (refocus: boolean) => {
    setOpen(false)
    if (refocus) trigger.current?.focus()
  }
  useEscapeLayer(open, () => close(true))

  useEffect(() => {
    if (!open) return
    list.current?.focus()
    const closeOutside = (event: MouseEvent) => {
      if (!(event.target instanceof Node) || !root.current?.contains(event.target)) setOpen(false)
    }
    document.addEventListener('mousedown', closeOutside)
    return () => document.removeEventListener('mousedown', closeOutside)
  }, [open])

  // Nothing to choose between: the composer stays as it always was.
  if (profiles.length < 2) return null

  const names = profiles.filter((profile) => chosen.includes(profile.id)).map((profile) => profile.name)
  const batch = chosen.length > 1
  const full = chosen.length >= MAX_BATCH_PROFILES

  const toggle = (id: string) => {
    const state = appStore.getState()
    const next = toggleSendTo(chosen, id)
    if (!next) {
      if (!chosen.includes(id)) state.showToast(SEND_TO_LIMIT_TEXT, 'info')
      return
    }
    if (next.active !== null) state.setSettings({ activeProfileId: next.active })
    state.setSendToProfileIds(next.sendTo)
  }

  const openList = () => {
    const first = profiles.findIndex((profile) => chosen.includes(profile.id))
    setHighlight(Math.max(0, first))
    setOpen(true)
  }

  const onListKey = (event: KeyboardEvent) => {
    const last = profiles.length - 1
    const moves: Record<string, number> = {
      ArrowDown: highlight >= last ? 0 : highlight + 1,
      ArrowUp: highlight <= 0 ? last : highlight - 1,
      Home: 0,
      End: last,
    }
    if (event.key in moves) {
      event.preventDefault()
      setHighlight(moves[event.key])
    } else if (event.key === ' ' || event.key === 'Enter') {
      event.preventDefault()
      const profile = profiles[highlight]
      if (profile) toggle(profile.id)
    } else if (event.key === 'Tab') {
      setOpen(false)
    }
  }

  return (
    <div ref={root} className="relative shrink-0" data-send-to>
      <button
        ref={trigger}
        type="button"
        aria-label={`${SEND_TO_LABEL}：${names.join('、')}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        title={`${SEND_TO_LABEL}：${names.join('、')}`}
        onClick={() => (open ? close(false) : openList())}
        onKeyDown={(event) => {
          if (!open && (event.key === 'ArrowUp' || event.key === 'ArrowDown')) {
            event.preventDefault()
            openList()
          }
        }}
        className={clsx(
          'inline-flex h-10 max-w-40 items-center gap-1.5 rounded-control border px-2.5 text-sm transition-colors focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent',
          batch ? 'border-accent/60 bg-accent-soft text-accent' : 'border-line bg-panel-solid text-muted hover:bg-subtle hover:text-ink',
        )}
        data-send-to-trigger
      >
        <Send className="size-4 shrink-0" aria-hidden="true" />
        <span className="truncate">{batch ? `${chosen.length} 个服务商` : (names[0] ?? SEND_TO_LABEL)}</span>
        <ChevronUp className={clsx('size-3.5 shrink-0 transition-transform', !open && 'rotate-180')} aria-hidden="true" />
      </button>
      {open && (
        <div className="absolute right-0 bottom-full z-40 mb-2 w-64 rounded-control border border-line bg-panel-solid p-1 shadow-pop animate-dropdown-in">
          <p className="px-2.5 pt-1.5 pb-1 text-xs text-muted" id={`${listId}-hint`}>
            {SEND_TO_LABEL}（选 2–{MAX_BATCH_PROFILES} 个即并排对比）
          </p>
          <div
            ref={list}
            id={listId}
            role="listbox"
            aria-multiselectable="true"
            aria-label={SEND_TO_LABEL}
            aria-describedby={`${listId}-hint`}
            aria-activedescendant={`${listId}-option-${highlight}`}
            tabIndex={0}
            onKeyDown={onListKey}
            className="max-h-64 overflow-y-auto outline-none"
          >
            {profiles.map((profile, index) => {
              const selected = chosen.includes(profile.id)
              const unavailable = !selected && full
              return (
                <div
                  key={profile.id}
                  id={`${listId}-option-${index}`}
                  role="option"
                  aria-selected={selected}
                  aria-disabled={unavailable || undefined}
                  data-profile-id={profile.id}
                  onMouseDown={(event) => event.preventDefault()}
                  onMouseEnter={() => setHighlight(index)}
                  onClick={() => {
                    setHighlight(index)
                    toggle(profile.id)
                  }}
                  className={clsx(
                    'flex min-h-9 cursor-pointer items-center gap-2 rounded-lg px-2.5 py-1.5 text-sm',
                    index === highlight && 'bg-subtle ring-1 ring-accent/50',
                    unavailable && 'cursor-not-allowed opacity-50',
                  )}
                >
                  <span
                    aria-hidden="true"
                    className={clsx(
                      'flex size-4 shrink-0 items-center justify-center rounded border',
                      selected ? 'border-accent bg-accent text-white' : 'border-muted/60 bg-field',
                    )}
                  >
                    {selected && <Check className="size-3" strokeWidth={3} />}
                  </span>
                  <span className="min-w-0 flex-1 truncate text-ink">{profile.name}</span>
                  <span className="shrink-0 text-[11px] text-muted">{typeLabel(profile.type)}</span>
                </div>
              )
            })}
          </div>
        </div>
      )}
    </div>
  )
}
