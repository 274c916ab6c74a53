// One page-wide signal that closes every open tooltip, sent before a dialog,
// viewer or editor opens so no tooltip lingers above it.
export const DISMISS_TOOLTIPS_EVENT = 'dismiss-tooltips'

const tooltipEvents = new EventTarget()

export function dismissTooltips(): void {
  tooltipEvents.dispatchEvent(new Event(DISMISS_TOOLTIPS_EVENT))
}

export function onDismissTooltips(listener: () => void): () => void {
  const handler = () => listener()
  tooltipEvents.addEventListener(DISMISS_TOOLTIPS_EVENT, handler)
  return () => tooltipEvents.removeEventListener(DISMISS_TOOLTIPS_EVENT, handler)
}

// Focus the page moves by itself (into a layer as it opens, back to its opener as it closes) shows
// no tooltip: only the person's own Tab, click or hover does. Focus events fire while `focus()`
// runs, so the mark is only there for that call.
const quietlyFocused = new WeakSet<EventTarget>()

export function focusWithoutTooltip(element: HTMLElement): void {
  quietlyFocused.add(element)
  try {
    element.focus()
  } finally {
    quietlyFocused.delete(element)
  }
}

export function isQuietFocus(target: EventTarget | null): boolean {
  return target !== null && quietlyFocused.has(target)
}
