// The rubber band: a primary-button press on empty surface or a card, moved
// 6 px, selects the cards it crosses by flipping their state at the start.
// Listeners sit on the document in the capture phase while the grid is
// mounted, so presses anywhere on the surface start a band.
import { useCallback, useEffect, useRef, useState } from 'react'
import { appStore } from '../../core/store'
import { additiveKeyHeld, additiveKeyName } from '../shared/platform'
import {
  bandBox,
  canStartDragSelect,
  CLICK_SWALLOW_MS,
  dragBegins,
  EDGE_SCROLL_INTERVAL_MS,
  edgeScrollDirection,
  edgeScrollStep,
  selectionUnderBand,
  toPage,
  WHEEL_HINT_INTERVAL_MS,
  type Box,
  type CardBox,
  type Point,
  type ScrollDirection,
} from './rubberBand'

export const DRAG_BODY_CLASSES = ['select-none', 'drag-selecting']

interface Press {
  start: Point
  last: Point // client position
  dragging: boolean
  onCard: boolean
  additive: boolean
  atStart: string[]
}

function scroll(): Point {
  return { x: window.scrollX, y: window.scrollY }
}

function sameIds(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((id, index) => id === b[index])
}

export interface RubberBand {
  // The band in page coordinates while a drag is under way.
  band: Box | null
  // True during the short time after a drag when card clicks are ignored;
  // reading it consumes the swallow.
  swallowClick(): boolean
}

// `cardsNear` gives the boxes (page coordinates) of every card that may meet
// the band, whether or not its row is in the DOM, so a band that scrolls the
// window selects cards far from where it started.
export function useRubberBand(cardsNear: (band: Box) => CardBox[]): RubberBand {
  const [band, setBand] = useState<Box | null>(null)
  const swallowUntil = useRef(0)
  const cardsNearRef = useRef(cardsNear)
  useEffect(() => {
    cardsNearRef.current = cardsNear
  }, [cardsNear])

  useEffect(() => {
    let press: Press | null = null
    let direction: ScrollDirection = 0
    let scrollTimer: ReturnType<typeof setInterval> | null = null
    let lastHint = -Infinity
    // WebKitGTK sends every wheel event with \`buttons\` 0, the button held or not. A wheel's
    // \`buttons\` says the button was let go only once this engine has been seen to fill it in.
    let wheelReportsButtons = false

    const stopScrolling = () => {
      if (scrollTimer !== null) clearInterval(scrollTimer)
      scrollTimer = null
      direction = 0
    }

    const update = () => {
      if (!press?.dragging) return
      const end = toPage(press.last, scroll())
      const box = bandBox(press.start, end)
      setBand(box)
      const next = selectionUnderBand(cardsNearRef.current(box), box, press.atStart)
      const { selectedTaskIds, setSelectedTaskIds } = appStore.getState()
      if (!sameIds(next, selectedTaskIds)) setSelectedTaskIds(next)
    }

    const steer = (clientY: number) => {
      const wanted = edgeScrollDirection(clientY, window.innerHeight)
      if (wanted === direction) return
      stopScrolling()
      direction = wanted
      if (wanted === 0) return
      let last = performance.now()
      scrollTimer = setInterval(() => {
        const now = performance.now()
        window.scrollBy({ top: wanted * edgeScrollStep(now - last), behavior: 'instant' })
        last = now
      }, EDGE_SCROLL_INTERVAL_MS)
    }

    const finish = () => {
      document.body.classList.remove(...DRAG_BODY_CLASSES)
      stopScrolling()
      press = null
      setBand(null)
    }

    const onMouseDown = (event: MouseEvent) => {
      if (event.button !== 0 || !canStartDragSelect(event.target)) return
      const target = event.target as Element
      press = {
        start: toPage({ x: event.clientX, y: event.clientY }, scroll()),
        last: { x: event.clientX, y: event.clientY },
        dragging: false,
        onCard: target.closest('.task-card-wrapper') !== null,
        additive: additiveKeyHeld(event),
        atStart: [...appStore.getState().selectedTaskIds],
      }
      document.body.classList.add(...DRAG_BODY_CLASSES)
      event.preventDefault()
    }

    const onMouseMove = (event: MouseEvent) => {
      if (!press) return
      press.last = { x: event.clientX, y: event.clientY }
      if (!press.dragging && !dragBegins(press.start, toPage(press.last, scroll()))) return
      press.dragging = true
      event.preventDefault()
      update()
      steer(event.clientY)
    }

    const onMouseUp = (event: MouseEvent) => {
      if (!press || event.button !== 0) return
      // Scroll events trail the edge scrolling by a frame (several ticks when frames are slow):
      // the selection is the band as it stands at the release, from the last pointer move.
      if (press.dragging) update()
      const ended = press
      finish()
      if (ended.dragging) swallowUntil.current = Date.now() + CLICK_SWALLOW_MS
      else if (!ended.onCard && !ended.additive) appStore.getState().clearSelection()
    }

    const onWheel = (event: WheelEvent) => {
      if (!press) return
      if (event.buttons !== 0) wheelReportsButtons = true
      if (wheelReportsButtons && (event.buttons & 1) === 0) {
        finish()
        return
      }
      if (press.dragging && (event.ctrlKey || event.metaKey)) {
        event.preventDefault()
        const now = Date.now()
        if (now - lastHint >= WHEEL_HINT_INTERVAL_MS) {
          lastHint = now
          appStore.getState().showToast(`松开 ${additiveKeyName()} 键使用滚轮，或拖至边缘自动滚动`, 'info')
        }
      }
    }

    const onScroll = () => update()

    const capture = { capture: true } as const
    const activeCapture = { capture: true, passive: false } as const
    document.addEventListener('mousedown', onMouseDown, activeCapture)
    document.addEventListener('mousemove', onMouseMove, activeCapture)
    document.addEventListener('mouseup', onMouseUp, capture)
    document.addEventListener('wheel', onWheel, activeCapture)
    window.addEventListener('scroll', onScroll, { passive: true })
    return () => {
      document.removeEventListener('mousedown', onMouseDown, activeCapture)
      document.removeEventListener('mousemove', onMouseMove, activeCapture)
      document.removeEventListener('mouseup', onMouseUp, capture)
      document.removeEventListener('wheel', onWheel, activeCapture)
      window.removeEventListener('scroll', onScroll)
      if (press) finish()
    }
  }, [])

  const swallowClick = useCallback(() => {
    if (Date.now() >= swallowUntil.current) return false
    swallowUntil.current = 0
    return true
  }, [])

  return { band, swallowClick }
}
