// Whether the page scrolls faster than anyone reads it. While it does, cards that come into view
// show a light form (picture and a plain text placeholder) and fill in once the scroll slows or
// stops: building and painting ten cards' text, chips and buttons in every frame of a fling is
// what made such frames several times dearer than the window's own.

// "Fast": faster than half a viewport per 100 ms (a fling, a dragged scrollbar, a held key),
// measured over the last FAST_SCROLL_WINDOW_MS.
export const FAST_SCROLL_WINDOW_MS = 100
export const FAST_SCROLL_VIEWPORTS = 0.5
// A movement after this long a pause (a jump to a card, the first step of a scroll) has no pace.
export const SCROLL_PAUSE_MS = 500
// Still for this long after the last fast movement: the scroll has settled.
export const SCROLL_SETTLE_MS = 100
// Scroll events of one frame come a few milliseconds apart: their pace is taken over a frame.
const FRAME_MS = 16

interface Sample {
  y: number
  t: number
}

// The pace from scroll positions over time. `sample` answers whether the scroll is fast now; the
// caller calls `settle` SCROLL_SETTLE_MS after the last sample to end a fast scroll that stopped.
export class ScrollPace {
  private samples: Sample[] = []
  fast = false

  sample(y: number, t: number, viewportHeight: number): boolean {
    const last = this.samples.at(-1)
    if (last && t - last.t > SCROLL_PAUSE_MS) this.samples = []
    this.samples.push({ y, t })
    // The samples inside the window and the last one before it, so that frames slower than the
    // window still give a distance over a known time.
    let first = 0
    while (first < this.samples.length - 2 && this.samples[first + 1].t <= t - FAST_SCROLL_WINDOW_MS) first += 1
    if (first > 0) this.samples = this.samples.slice(first)
    const oldest = this.samples[0]
    const elapsed = Math.max(t - oldest.t, FRAME_MS)
    const limit = (viewportHeight * FAST_SCROLL_VIEWPORTS * elapsed) / FAST_SCROLL_WINDOW_MS
    this.fast = this.samples.length > 1 && Math.abs(y - oldest.y) > limit
    return this.fast
  }

  // The scroll has not moved since the last sample: it is no longer fast.
  settle(): boolean {
    this.samples = this.samples.slice(-1)
    this.fast = false
    return this.fast
  }
}

// The page's pace, fed by the grid's own scroll handler (one handler per scrolled frame). Reading
// `fast` while rendering costs the grid no render when a fast scroll starts: cards already shown
// keep their full form, and only the light ones wait for the scroll to settle.
const pagePace = new ScrollPace()
const settledListeners = new Set<() => void>()
let settleTimer: ReturnType<typeof setTimeout> | null = null

function settled() {
  settleTimer = null
  pagePace.settle()
  for (const listener of [...settledListeners]) listener()
}

export function samplePageScroll(): void {
  const wasFast = pagePace.fast
  const fast = pagePace.sample(window.scrollY, performance.now(), window.innerHeight)
  if (settleTimer !== null) clearTimeout(settleTimer)
  settleTimer = fast ? setTimeout(settled, SCROLL_SETTLE_MS) : null
  if (wasFast && !fast) settled()
}

export function pageScrollsFast(): boolean {
  return pagePace.fast
}

// Calls `listener` once the page's scroll is no longer fast (at once when it is not).
export function whenPageScrollSettles(listener: () => void): () => void {
  if (!pagePace.fast) {
    listener()
    return () => {}
  }
  const once = () => {
    settledListeners.delete(once)
    listener()
  }
  settledListeners.add(once)
  return () => settledListeners.delete(once)
}
