// Tests that talk to a loopback server run in plain Node, whose fetch, FormData
// and Blob are the real web-platform implementations (jsdom's FormData cannot
// be sent by Node's fetch). The page's host bridge lives on `window`, so these
// tests give Node a `window` that is the global object.
import { vi } from 'vitest'

export function useNodeWindow(): void {
  if (typeof window === 'undefined') vi.stubGlobal('window', globalThis)
}

// Lets real socket and file I/O make progress without touching fake timers.
export function nextMacrotask(): Promise<void> {
  return new Promise((resolve) => setImmediate(resolve))
}

// Waits until at least `count` fake timers are pending (the code under test
// armed its timer after some real I/O).
export function untilTimersPending(count = 1): Promise<void> {
  return until(() => vi.getTimerCount() >= count, `${count} pending timer(s)`)
}

// Waits, through real I/O turns, until the predicate holds. The deadline uses
// the monotonic clock, which fake timers leave alone.
export async function until(predicate: () => boolean, what = 'condition', timeoutMs = 5000): Promise<void> {
  const deadline = performance.now() + timeoutMs
  while (!predicate()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await nextMacrotask()
  }
}
