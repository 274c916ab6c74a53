// The history as a grid of cards, newest first, with the rubber band drawn
// over it while a drag selects. Only the rows near the viewport are mounted
// (and the row of the card that holds the keyboard focus); the container
// keeps the full height so the page scrolls as before. For the keyboard the
// grid is one Tab stop: arrow keys move between cards, Enter opens one, Space
// selects it, Ctrl+A selects every visible card and Escape clears the selection.
import { ImageIcon } from 'lucide-react'
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent, type MouseEvent } from 'react'
import { useStore } from 'zustand'
import { appStore } from '../../core/store'
import type { TaskRecord } from '../../core/tasks'
import { additiveKeyHeld } from '../shared/platform'
import { revealElement } from '../shared/revealFocus'
import { CARD_HEIGHT_PX, CARD_GAP_PX, cardBoxesNear, gridHeight, rowCount, rowSlots, ROW_PITCH_PX } from './gridGeometry'
import { gridKeyTarget } from './gridKeys'
import type { Box } from './rubberBand'
import { TaskCard } from './TaskCard'
import { useGridWindow } from './useGridWindow'
import { useRubberBand } from './useRubberBand'
import { useShownTasks } from './useShownTasks'

export const NO_MATCH_TEXT = '没有找到匹配的记录'
export const EMPTY_HISTORY_TEXT = '输入提示词开始生成图片'

export function TaskGrid() {
  const visible = useShownTasks()
  const selectedIds = useStore(appStore, (state) => state.selectedTaskIds)
  const searching = useStore(appStore, (state) => state.searchQuery !== '' || state.filterFavorite || state.filterBatch)
  const selected = useMemo(() => new Set(selectedIds), [selectedIds])
  const grid = useGridWindow(visible.length)
  const visibleRef = useRef(visible)
  visibleRef.current = visible
  const { measure } = grid
  const cardsNear = useCallback((box: Box) => cardBoxesNear(box, visibleRef.current, measure()), [measure])
  const { band, swallowClick } = useRubberBand(cardsNear)
  const { start, end } = grid.range
  const columns = grid.columns

  // The card that holds the grid's one Tab stop: the last one focused, else the first.
  const [activeId, setActiveId] = useState<string | null>(null)
  const lastIndex = useRef(0)
  let activeIndex = activeId === null ? -1 : visible.findIndex((task) => task.id === activeId)
  if (activeIndex < 0) activeIndex = Math.min(lastIndex.current, visible.length - 1)
  lastIndex.current = Math.max(0, activeIndex)
  const activeTaskId = activeIndex >= 0 ? visible[activeIndex].id : null
  const activeRow = activeIndex >= 0 ? Math.floor(activeIndex / columns) : -1
  const rows = rowSlots(start, end, activeRow)

  const gridElement = useRef<HTMLElement | null>(null)
  const attachToWindow = grid.ref
  const attachGrid = useCallback(
    (element: HTMLElement | null) => {
      gridElement.current = element
      attachToWindow(element)
    },
    [attachToWindow],
  )
  // A card chosen by key is focused once it is mounted, and shown clear of the header and composer.
  const pendingFocus = useRef<string | null>(null)
  useLayoutEffect(() => {
    const id = pendingFocus.current
    if (id === null) return
    const cell = gridElement.current?.querySelector<HTMLElement>(`[data-task-id="${CSS.escape(id)}"]`)
    if (!cell) return
    pendingFocus.current = null
    cell.focus({ preventScroll: true })
    cell.scrollIntoView({ block: 'nearest', behavior: 'instant' })
    revealElement(cell)
  })

  // A list change (a new task on top) can move the focused task to another row or column, and the
  // element that had focus then shows another task: focus follows the task.
  useLayoutEffect(() => {
    const focused = document.activeElement as HTMLElement | null
    if (activeTaskId === null || !focused || focused.getAttribute('role') !== 'gridcell') return
    if (!gridElement.current?.contains(focused) || focused.dataset.taskId === activeTaskId) return
    gridElement.current.querySelector<HTMLElement>(`[data-task-id="${CSS.escape(activeTaskId)}"]`)?.focus({ preventScroll: true })
  })

  const onGridKeyDown = useCallback(
    (event: KeyboardEvent<HTMLElement>) => {
      const cell = event.target as HTMLElement
      if (cell.getAttribute('role') !== 'gridcell' || event.altKey) return
      const tasks = visibleRef.current
      const index = tasks.findIndex((task) => task.id === cell.dataset.taskId)
      if (index < 0) return
      const state = appStore.getState()
      const additive = event.ctrlKey || event.metaKey
      if (event.key === 'Enter' && !additive && !event.shiftKey) {
        event.preventDefault()
        if (state.selectedTaskIds.length > 0) state.clearSelection()
        state.setDetailTaskId(tasks[index].id)
        return
      }
      if (event.key === ' ' && !additive) {
        event.preventDefault()
        state.toggleTaskSelection(tasks[index].id)
        return
      }
      if (additive && event.key.toLowerCase() === 'a') {
        event.preventDefault()
        state.setSelectedTaskIds(tasks.map((task) => task.id))
        return
      }
      if (event.key === 'Escape' && state.selectedTaskIds.length > 0) {
        event.preventDefault()
        state.clearSelection()
        return
      }
      const pageRows = Math.max(1, Math.floor(window.innerHeight / ROW_PITCH_PX) - 1)
      const target = gridKeyTarget(event, index, tasks.length, columns, pageRows)
      if (target === null) return
      event.preventDefault()
      const id = tasks[target].id
      pendingFocus.current = id
      setActiveId(id)
      // Already mounted: focus now (no render follows when the active card stays the same).
      const next = gridElement.current?.querySelector<HTMLElement>(`[data-task-id="${CSS.escape(id)}"]`)
      if (next && next !== cell) {
        pendingFocus.current = null
        next.focus({ preventScroll: true })
        next.scrollIntoView({ block: 'nearest', behavior: 'instant' })
        revealElement(next)
      } else if (next === cell) {
        pendingFocus.current = null
      }
    },
    [columns],
  )

  const onGridFocus = useCallback((event: FocusEvent<HTMLElement>) => {
    const id = (event.target as HTMLElement).closest<HTMLElement>('[role="gridcell"]')?.dataset.taskId
    if (id) setActiveId(id)
  }, [])

  const onCardClick = useCallback(
    (task: TaskRecord, event: MouseEvent) => {
      if (swallowClick()) return
      const state = appStore.getState()
      if (additiveKeyHeld(event)) {
        state.toggleTaskSelection(task.id)
        return
      }
      if (state.selectedTaskIds.length > 0) state.clearSelection()
      state.setDetailTaskId(task.id)
    },
    [swallowClick],
  )

  return (
    <section aria-label="历史记录" className="min-h-[50vh]">
      {visible.length === 0 ? (
        searching ? (
          <p className="py-24 text-center text-sm text-muted">{NO_MATCH_TEXT}</p>
        ) : (
          <div className="flex flex-col items-center gap-4 py-24 text-muted">
            <ImageIcon className="size-16 opacity-40" strokeWidth={1.25} aria-hidden="true" />
            <p className="text-sm">{EMPTY_HISTORY_TEXT}</p>
          </div>
        )
      ) : (
        <div
          ref={attachGrid}
          role="grid"
          aria-label="历史记录"
          aria-multiselectable="true"
          aria-rowcount={rowCount(visible.length, columns)}
          aria-colcount={columns}
          className="relative"
          style={{ height: gridHeight(visible.length, columns) }}
          onKeyDown={onGridKeyDown}
          onFocus={onGridFocus}
          data-task-grid
        >
          {rows.map(({ row, key }) => (
            <div
              key={key}
              role="row"
              aria-rowindex={row + 1}
              className="absolute inset-x-0 grid"
              style={{
                top: row * ROW_PITCH_PX,
                height: CARD_HEIGHT_PX,
                gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
                gap: CARD_GAP_PX,
              }}
            >
              {visible.slice(row * columns, (row + 1) * columns).map((task, column) => (
                <TaskCard
                  key={column}
                  task={task}
                  selected={selected.has(task.id)}
                  active={task.id === activeTaskId}
                  onCardClick={onCardClick}
                />
              ))}
            </div>
          ))}
        </div>
      )}
      {band && (
        <div
          aria-hidden="true"
          data-rubber-band
          className="pointer-events-none fixed z-30 rounded-sm border border-accent bg-accent/15"
          style={{
            left: band.left - window.scrollX,
            top: band.top - window.scrollY,
            width: band.right - band.left,
            height: band.bottom - band.top,
          }}
        />
      )}
    </section>
  )
}
