// Modal layers hold the keyboard focus: focus moves into a layer when it opens, Tab and
// Shift+Tab cycle inside the topmost layer only, and closing a layer (by any means) hands
// focus back to the control that had it when the layer opened. One window listener serves
// every layer, as with the Escape stack.
import { useLayoutEffect, useRef, type RefObject } from 'react'
import { focusWithoutTooltip } from '../../core/tooltips'

const FOCUSABLE =
  'a[href], button, input, select, textarea, [contenteditable]:not([contenteditable="false"]), [tabindex], audio[controls], video[controls], summary'
const FIELD = 'input:not([type="hidden"]), select, textarea, [contenteditable]:not([contenteditable="false"])'

function visible(element: HTMLElement): boolean {
  if (typeof element.checkVisibility === 'function') return element.checkVisibility({ visibilityProperty: true })
  // Without layout (a DOM without rendering): hidden only by styles on the way up.
  for (let at: HTMLElement | null = element; at; at = at.parentElement) {
    const style = getComputedStyle(at)
    if (style.display === 'none' || (at === element && style.visibility === 'hidden')) return false
  }
  return true
}

function usable(element: HTMLElement): boolean {
  if (element.matches(':disabled') || element.closest('[inert]')) return false
  return visible(element)
}

// The elements Tab reaches inside `container`, in document order (tabindex order is not used
// anywhere in the page, so document order is Tab order).
export function tabbableIn(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => element.tabIndex >= 0 && !(element.getAttribute('tabindex') ?? '').startsWith('-') && usable(element),
  )
}

// Where focus goes when a layer opens: a control marked `data-autofocus` (or the layer itself,
// when it carries the mark), else the first field, else the layer's close control (`data-modal-close`), else the first control, else the
// layer itself.
export function initialFocusTarget(container: HTMLElement): HTMLElement {
  if (container.hasAttribute('data-autofocus')) return container
  const tabbable = tabbableIn(container)
  const marked = tabbable.find((element) => element.hasAttribute('data-autofocus'))
  if (marked) return marked
  const field = tabbable.find((element) => element.matches(FIELD))
  if (field) return field
  return tabbable.find((element) => element.hasAttribute('data-modal-close')) ?? tabbable[0] ?? container
}

interface TrapEntry {
  id: number
  container: HTMLElement
}

let nextId = 0
const layers: TrapEntry[] = []
let listening = false

// Shift+Tab arrives from some toolkits under the name of its own key (GTK's ISO_Left_Tab).
function isTab(event: KeyboardEvent): boolean {
  return event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9
}

function onKeyDown(event: KeyboardEvent): void {
  if (!isTab(event) || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return
  const top = layers[layers.length - 1]
  if (!top) return
  const tabbable = tabbableIn(top.container)
  const active = document.activeElement
  if (tabbable.length === 0) {
    event.preventDefault()
    top.container.focus()
    return
  }
  const first = tabbable[0]
  const last = tabbable[tabbable.length - 1]
  const inside = active instanceof Node && top.container.contains(active)
  if (!inside) {
    event.preventDefault()
    ;(event.shiftKey ? last : first).focus()
  } else if (event.shiftKey && (active === first || active === top.container)) {
    event.preventDefault()
    last.focus()
  } else if (!event.shiftKey && active === last) {
    event.preventDefault()
    first.focus()
  }
}

// Makes `container` the topmost focus layer and moves focus into it; the returned function
// removes the layer and, when focus was still inside it (or was lost with it), gives focus back
// to `opener` once the page has settled, if that control is still there.
export function openFocusLayer(container: HTMLElement, opener: Element | null): () => void {
  if (!listening) {
    document.addEventListener('keydown', onKeyDown)
    listening = true
  }
  nextId += 1
  const entry: TrapEntry = { id: nextId, container }
  layers.push(entry)
  if (!container.hasAttribute('tabindex')) container.tabIndex = -1
  const active = document.activeElement
  if (!(active instanceof Node && container.contains(active))) focusWithoutTooltip(initialFocusTarget(container))

  let closed = false
  return () => {
    if (closed) return
    closed = true
    const index = layers.findIndex((candidate) => candidate.id === entry.id)
    if (index >= 0) layers.splice(index, 1)
    const focused = document.activeElement
    const focusWasHere = focused === null || focused === document.body || container.contains(focused)
    if (!focusWasHere) return
    // After the closing commit: a layer that closes with its parent must not win over the
    // parent's own opener, and a control that went away with the layer cannot take focus.
    queueMicrotask(() => {
      const now = document.activeElement
      const stillLost = now === null || now === document.body || container.contains(now)
      if (stillLost && opener instanceof HTMLElement && opener.isConnected) focusWithoutTooltip(opener)
    })
  }
}

export function focusLayerCount(): number {
  return layers.length
}

// Holds a focus layer on `ref`'s element while `open`.
export function useFocusTrap(open: boolean, ref: RefObject<HTMLElement | null>): void {
  const release = useRef<(() => void) | null>(null)
  useLayoutEffect(() => {
    const container = ref.current
    if (!open || !container) return
    release.current = openFocusLayer(container, document.activeElement)
    return () => {
      release.current?.()
      release.current = null
    }
  }, [open, ref])
}
