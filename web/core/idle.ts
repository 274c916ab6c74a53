// Runs background work when the page is idle, or after a short delay where
// the web view has no idle callbacks.
export function runWhenIdle(run: () => void, timeout: number, fallbackDelay: number): void {
  const idle = (globalThis as { requestIdleCallback?: (callback: () => void, options?: { timeout: number }) => number })
    .requestIdleCallback
  if (typeof idle === 'function') idle(() => run(), { timeout })
  else setTimeout(run, fallbackDelay)
}
