// Modal layers stop the page behind them from scrolling. Locks nest: the
// body's and root's inline values are saved by the first lock and put back
// only when the last one is released.
import { useEffect, useRef, type RefObject } from 'react'

let activeLocks = 0
let saved: { bodyOverflow: string; bodyOverscroll: string; rootOverscroll: string } | null = null

function insideAny(target: EventTarget | null, allowed: readonly (Element | null)[]): boolean {
  if (!(target instanceof Node)) return false
  return allowed.some((element) => element !== null && element.contains(target))
}

// Takes a lock. Wheel and touch scrolling are cancelled everywhere except
// inside the elements `allowed()` returns when the event arrives. The returned
// release is safe to call twice.
export function acquireScrollLock(allowed: () => readonly (Element | null)[] = () => []): () => void {
  const body = document.body.style
  const root = document.documentElement.style
  if (activeLocks === 0) {
    saved = {
      bodyOverflow: body.overflow,
      bodyOverscroll: body.overscrollBehavior,
      rootOverscroll: root.overscrollBehavior,
    }
    body.overflow = 'hidden'
    body.overscrollBehavior = 'none'
    root.overscrollBehavior = 'none'
  }
  activeLocks += 1

  const cancelOutside = (event: Event) => {
    if (!insideAny(event.target, allowed())) event.preventDefault()
  }
  const options = { capture: true, passive: false } as const
  document.addEventListener('wheel', cancelOutside, options)
  document.addEventListener('touchmove', cancelOutside, options)

  let released = false
  return () => {
    if (released) return
    released = true
    document.removeEventListener('wheel', cancelOutside, options)
    document.removeEventListener('touchmove', cancelOutside, options)
    activeLocks = Math.max(0, activeLocks - 1)
    if (activeLocks === 0 && saved) {
      body.overflow = saved.bodyOverflow
      body.overscrollBehavior = saved.bodyOverscroll
      root.overscrollBehavior = saved.rootOverscroll
      saved = null
    }
  }
}

export function activeScrollLocks(): number {
  return activeLocks
}

// Holds a lock while `open`; scrolling stays possible inside the given elements.
export function useScrollLock(open: boolean, allowed: readonly RefObject<Element | null>[] = []): void {
  const latest = useRef(allowed)
  useEffect(() => {
    latest.current = allowed
  })
  useEffect(() => {
    if (!open) return
    return acquireScrollLock(() => latest.current.map((ref) => ref.current))
  }, [open])
}
