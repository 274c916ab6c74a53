// The current time, refreshed every second while `ticking`; each clock ticks
// in the view that shows it, never in the store.
import { useEffect, useState } from 'react'

export const CLOCK_INTERVAL_MS = 1000

export function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now())
  useEffect(() => {
    if (!ticking) return
    setNow(Date.now())
    const timer = setInterval(() => setNow(Date.now()), CLOCK_INTERVAL_MS)
    return () => clearInterval(timer)
  }, [ticking])
  return now
}
