// The history as a grid of cards, newest first, with the rubber band drawn
// over it while a drag selects.
import { ImageIcon } from 'lucide-react'
import { useCallback, useMemo, type MouseEvent } from 'react'
import { useStore } from 'zustand'
import { appStore } from '../../core/store'
import type { TaskRecord } from '../../core/tasks'
import { additiveKeyHeld } from '../shared/platform'
import { TaskCard } from './TaskCard'
import { useRubberBand } from './useRubberBand'
import { selectVisibleTasks } from './visibleTasks'

export const NO_MATCH_TEXT = '没有找到匹配的记录'
export const EMPTY_HISTORY_TEXT = '输入提示词开始生成图片'

export function TaskGrid() {
  const visible = useStore(appStore, selectVisibleTasks)
  const selectedIds = useStore(appStore, (state) => state.selectedTaskIds)
  const searching = useStore(appStore, (state) => state.searchQuery !== '' || state.filterFavorite)
  const selected = useMemo(() => new Set(selectedIds), [selectedIds])
  const { band, swallowClick } = useRubberBand()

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
        <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3" data-task-grid>
          {visible.map((task) => (
            <TaskCard key={task.id} task={task} selected={selected.has(task.id)} onCardClick={onCardClick} />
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
