// The list the grid draws and the filter bar's total counts: the gallery's visible list, except
// that while the settings dialog covers the page, tasks coming in (an import taking in thousands,
// a batch at a time) wait to be drawn until it closes. Without a GPU every step of a growing grid
// repaints the whole window, the dialog and its shadow included, and a batch then costs a tenth
// of a second of painting that nobody sees. A list that got shorter (history cleared from the
// dialog) shows at once: the held cards could name pictures that are gone.
import { useRef } from 'react'
import { useStore } from 'zustand'
import { appStore, type AppState } from '../../core/store'
import type { TaskRecord } from '../../core/tasks'
import { selectVisibleTasks } from './visibleTasks'

function shownTasks(state: AppState, held: readonly TaskRecord[] | null): readonly TaskRecord[] {
  const visible = selectVisibleTasks(state)
  if (!state.showSettings || held === null || visible.length < held.length) return visible
  return held
}

export function useShownTasks(): readonly TaskRecord[] {
  const held = useRef<readonly TaskRecord[] | null>(null)
  const shown = useStore(appStore, (state) => shownTasks(state, held.current))
  held.current = shown
  return shown
}
