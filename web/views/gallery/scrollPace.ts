// Whether the page scrolls faster than anyone reads it. While it does, cards that come into view
// show a light form (picture and a plain text placeholder) and fill in once the scroll slows or
// stops: building and painting ten cards' text, chips and buttons in every frame of a fling is
// what made such frames several times dearer than the window's own.

// "Fast": faster than half a viewport per 100 ms (a fling, a dragged scrollbar, a held key),
// measured over the last FAST_SCROLL_WINDOW_MS.
export const FAST_SCROLL_WINDOW_MS = 100
export const FAST_SCROLL_VIEWPORTS = 0.5
// A fast scroll ends when it slows below this share of that pace: a fling that merely lost a few
// frames on a busy machine stays fast, and its cards do not all fill in mid-flight.
export const FAST_SCROLL_KEEP = 0.25
// A movement after this long a pause (a jump to a card, the first step of a scroll) has no pace.
export const SCROLL_PAUSE_MS = 500
// No scroll event for this long, seen in a frame after the last one: the scroll has stopped.
export const SCROLL_SETTLE_MS = 100
// Scroll events of one frame come a few milliseconds apart: their pace is taken over a frame.
const FRAME_MS = 16

interface Sample {
  y: number
  t: number
}

// The pace from scroll positions over time. `sample` answers whether the scroll is fast now; the
// caller calls `settle` once the scroll has stopped.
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
    const limit = ((this.fast ? FAST_SCROLL_KEEP : 1) * viewportHeight * FAST_SCROLL_VIEWPORTS * elapsed) / FAST_SCROLL_WINDOW_MS
    this.fast = this.samples.length > 1 && Math.abs(y - oldest.y) > limit
    return this.fast
  }

  // The scroll has not moved since the last sample: it is no longer fast.
  settle(): void {
    this.samples = this.samples.slice(-1)
    this.fast = false
  }
}

// The page's pace, fed by the grid's own scroll handler (one handler per scrolled frame). Reading
// `fast` while rendering costs the grid no render when a fast scroll starts: cards already shown
// keep their full form, and only the light ones wait for the scroll to settle.
const pagePace = new ScrollPace()
const settledListeners = new Set<() => void>()
let lastScrollAt = 0
let watching = false

function settled() {
  pagePace.settle()
  for (const listener of [...settledListeners]) listener()
}

// Checked once a frame while the scroll is fast, rather than by a timer: a scrolled frame that
// takes longer than SCROLL_SETTLE_MS on a busy machine still brings its scroll event before its
// animation frame callbacks, so only a scroll that really stopped settles.
function watchForStop() {
  if (!pagePace.fast) {
    watching = false
    return
  }
  if (performance.now() - lastScrollAt >= SCROLL_SETTLE_MS) {
    watching = false
    settled()
    return
  }
  requestAnimationFrame(watchForStop)
}

export function samplePageScroll(): void {
  const wasFast = pagePace.fast
  lastScrollAt = performance.now()
  const fast = pagePace.sample(window.scrollY, lastScrollAt, window.innerHeight)
  if (fast && !watching) {
    watching = true
    requestAnimationFrame(watchForStop)
  }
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
