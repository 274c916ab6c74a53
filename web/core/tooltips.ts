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
