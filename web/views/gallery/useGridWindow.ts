// Keeps the grid's layout and the rows near the viewport up to date as the
// window scrolls or resizes. State changes only when the row window or the
// layout does, so a scroll within a row costs no render.
import { useCallback, useLayoutEffect, useRef, useState } from 'react'
import { columnsForWidth, OVERSCAN_ROWS, rowsBetween, sameRange, type GridLayout, type RowRange } from './gridGeometry'
import { samplePageScroll } from './scrollPace'

export function measureGrid(element: HTMLElement | null): GridLayout {
  const columns = columnsForWidth(window.innerWidth)
  if (!element) return { left: 0, top: 0, width: 0, columns }
  const rect = element.getBoundingClientRect()
  return { left: rect.left + window.scrollX, top: rect.top + window.scrollY, width: rect.width, columns }
}

function rowsInView(layout: GridLayout, cards: number): RowRange {
  return rowsBetween(window.scrollY, window.scrollY + window.innerHeight, layout, cards, OVERSCAN_ROWS)
}

export interface GridWindow {
  // Attach to the grid element (the full-height container).
  ref(element: HTMLElement | null): void
  columns: number
  range: RowRange
  // The layout measured now (for pointer work between renders).
  measure(): GridLayout
}

export function useGridWindow(cards: number): GridWindow {
  const element = useRef<HTMLElement | null>(null)
  const [columns, setColumns] = useState(() => columnsForWidth(window.innerWidth))
  const [range, setRange] = useState<RowRange>(() => rowsInView(measureGrid(null), cards))
  const [attached, setAttached] = useState<HTMLElement | null>(null)

  const ref = useCallback((next: HTMLElement | null) => {
    element.current = next
    setAttached(next)
  }, [])

  useLayoutEffect(() => {
    const update = () => {
      const layout = measureGrid(element.current)
      setColumns((current) => (current === layout.columns ? current : layout.columns))
      const next = rowsInView(layout, cards)
      setRange((current) => (sameRange(current, next) ? current : next))
    }
    update()
    const onScroll = () => {
      samplePageScroll()
      update()
    }
    window.addEventListener('scroll', onScroll, { passive: true })
    window.addEventListener('resize', update)
    // The grid moves when what is above it changes height (the filter bar wraps).
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update)
    if (attached) observer?.observe(document.documentElement)
    return () => {
      window.removeEventListener('scroll', onScroll)
      window.removeEventListener('resize', update)
      observer?.disconnect()
    }
  }, [cards, attached])

  const measure = useCallback(() => measureGrid(element.current), [])
  return { ref, columns, range, measure }
}
