// A control that takes the keyboard focus must not sit under the fixed header or the floating
// composer: the page scrolls just far enough to show it whole between them. The covering bars
// are found where they are (the fixed element on top at the control's edges), so any fixed bar
// counts and none is named here.
import { useEffect } from 'react'

const MARGIN_PX = 12

function fixedAncestor(element: Element | null): Element | null {
  for (let at = element; at && at !== document.body; at = at.parentElement) {
    if (getComputedStyle(at).position === 'fixed') return at
  }
  return null
}

// The fixed bar drawn over `element` at the horizontal centre of its `edge`, if any.
function coverAt(element: Element, x: number, y: number): DOMRect | null {
  if (y < 0 || y >= window.innerHeight) return null
  const top = document.elementFromPoint(x, y)
  if (!top || element.contains(top) || top.contains(element)) return null
  const bar = fixedAncestor(top)
  if (!bar || bar.contains(element)) return null
  return bar.getBoundingClientRect()
}

// How far the window should scroll so `element` shows clear of fixed bars (0 when it does).
export function revealOffset(element: Element): number {
  const rect = element.getBoundingClientRect()
  const x = Math.min(window.innerWidth - 1, Math.max(0, rect.left + rect.width / 2))
  const above = coverAt(element, x, rect.top + 1)
  if (above) return rect.top - (above.bottom + MARGIN_PX)
  if (rect.top < 0) return rect.top - MARGIN_PX
  const below = coverAt(element, x, rect.bottom - 1)
  if (below) return rect.bottom - (below.top - MARGIN_PX)
  if (rect.bottom > window.innerHeight) return rect.bottom - window.innerHeight + MARGIN_PX
  return 0
}

// Scrolls the page so `element` is clear of the fixed bars; only the page scrolls (a control
// inside a modal layer is that layer's business).
export function revealElement(element: Element): void {
  if (document.body.style.overflow === 'hidden') return
  const offset = revealOffset(element)
  if (offset !== 0) window.scrollBy({ top: offset, behavior: 'instant' })
}

// Page-wide: every keyboard focus on the page is revealed once the browser's own scroll is done.
export function useRevealKeyboardFocus(): void {
  useEffect(() => {
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target
      if (!(target instanceof Element)) return
      let keyboard = false
      try {
        keyboard = target.matches(':focus-visible')
      } catch {
        keyboard = false
      }
      if (!keyboard) return
      requestAnimationFrame(() => {
        if (document.activeElement === target) revealElement(target)
      })
    }
    document.addEventListener('focusin', onFocusIn)
    return () => document.removeEventListener('focusin', onFocusIn)
  }, [])
}
