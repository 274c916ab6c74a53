// What the page does once when its root mounts: take settings handed over
// in the page address, then restore the stored state and keep saving it.
import { startPersistence } from '../../core/persistence'
import { BACKEND_URL_QUERY_KEY, SETTINGS_QUERY_KEY, importSettingsFromQuery } from '../../core/settings'
import { appStore } from '../../core/store'

// Applies `settings` / `backendUrl` from the query and removes both keys from
// the address (no reload; other keys and the hash stay).
export function applySettingsFromAddress(): void {
  const url = new URL(window.location.href)
  const query = url.searchParams
  const imported = importSettingsFromQuery(appStore.getState().settings, query)
  if (Object.keys(imported).length > 0) appStore.getState().setSettings(imported)
  if (!query.has(SETTINGS_QUERY_KEY) && !query.has(BACKEND_URL_QUERY_KEY)) return
  query.delete(SETTINGS_QUERY_KEY)
  query.delete(BACKEND_URL_QUERY_KEY)
  const rest = query.toString()
  window.history.replaceState(window.history.state, '', `${url.pathname}${rest ? `?${rest}` : ''}${url.hash}`)
}

let started: Promise<void> | null = null

// A User Timing mark once the restored state has reached the screen (two
// animation frames after the restore), for the cold-start benchmark.
export const RESTORED_PAINT_MARK = 'brushloom:restored-painted'

// And one when the first restored cards have reached the screen, which for a
// long history is well before the whole list is in.
export const FIRST_CARDS_PAINT_MARK = 'brushloom:first-cards-painted'

function markWhenPainted(name: string): void {
  requestAnimationFrame(() => requestAnimationFrame(() => performance.mark(name)))
}

function markFirstCards(): void {
  const stop = appStore.subscribe((state) => {
    if (state.tasks.length === 0) return
    stop()
    markWhenPainted(FIRST_CARDS_PAINT_MARK)
  })
}

// Runs once per page, however often the root mounts (strict mode mounts it
// twice); the promise settles when the restore has ended and never rejects.
export function startApp(): Promise<void> {
  if (!started) {
    applySettingsFromAddress()
    markFirstCards()
    started = startPersistence()
    void started.then(() => markWhenPainted(RESTORED_PAINT_MARK))
  }
  return started
}

// The document-level guard: no image of the page can be dragged out as a
// file or a link. Views that drag images themselves do it without the
// native drag of the <img>.
export function cancelImageDrag(event: DragEvent): void {
  if (event.target instanceof Element && event.target.closest('img')) event.preventDefault()
}
