// The Escape key closes the most recently opened layer only. One window
// listener serves every layer; it is installed on first use and kept.
import { useEffect, useLayoutEffect, useRef } from 'react'

interface EscapeEntry {
  id: number
  handler: () => void
}

let nextId = 0
const entries: EscapeEntry[] = []
let listening = false

function onKeyDown(event: KeyboardEvent): void {
  if (event.key !== 'Escape' || entries.length === 0) return
  event.preventDefault()
  entries[entries.length - 1].handler()
}

// Registers an open layer; the returned function removes it (safe to call twice).
export function registerEscapeLayer(handler: () => void): () => void {
  if (!listening) {
    window.addEventListener('keydown', onKeyDown)
    listening = true
  }
  nextId += 1
  const entry: EscapeEntry = { id: nextId, handler }
  entries.push(entry)
  return () => {
    const index = entries.findIndex((candidate) => candidate.id === entry.id)
    if (index >= 0) entries.splice(index, 1)
  }
}

export function escapeLayerCount(): number {
  return entries.length
}

// Holds an Escape layer while `open`; the latest `onClose` is always the one called. The layer
// is registered with the commit that shows it (a layout effect): a passive effect runs after
// the paint, and an Escape pressed in between would close the layer underneath instead.
export function useEscapeLayer(open: boolean, onClose: () => void): void {
  const latest = useRef(onClose)
  useEffect(() => {
    latest.current = onClose
  })
  useLayoutEffect(() => {
    if (!open) return
    return registerEscapeLayer(() => latest.current())
  }, [open])
}
