// The history as a grid of cards, newest first, with the rubber band drawn
// over it while a drag selects. Only the rows near the viewport are mounted;
// the container keeps the full height so the page scrolls as before.
import { ImageIcon } from 'lucide-react'
import { useCallback, useMemo, useRef, type MouseEvent } from 'react'
import { useStore } from 'zustand'
import { appStore } from '../../core/store'
import type { TaskRecord } from '../../core/tasks'
import { additiveKeyHeld } from '../shared/platform'
import { CARD_HEIGHT_PX, CARD_GAP_PX, cardBoxesNear, gridHeight, ROW_PITCH_PX } from './gridGeometry'
import type { Box } from './rubberBand'
import { TaskCard } from './TaskCard'
import { useGridWindow } from './useGridWindow'
import { useRubberBand } from './useRubberBand'
import { selectVisibleTasks } from './visibleTasks'

export const NO_MATCH_TEXT = '没有找到匹配的记录'
export const EMPTY_HISTORY_TEXT = '输入提示词开始生成图片'

export function TaskGrid() {
  const visible = useStore(appStore, selectVisibleTasks)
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
  const shown = visible.slice(start * grid.columns, end * grid.columns)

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
        <div ref={grid.ref} className="relative" style={{ height: gridHeight(visible.length, grid.columns) }} data-task-grid>
          <div
            className="absolute inset-x-0 top-0 grid"
            style={{
              transform: `translateY(${start * ROW_PITCH_PX}px)`,
              gridTemplateColumns: `repeat(${grid.columns}, minmax(0, 1fr))`,
              gridAutoRows: CARD_HEIGHT_PX,
              gap: CARD_GAP_PX,
            }}
          >
            {shown.map((task) => (
              <TaskCard key={task.id} task={task} selected={selected.has(task.id)} onCardClick={onCardClick} />
            ))}
          </div>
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
