// Rules of the comparison: the zoom and pan of each column, shared by all of
// them while "同步缩放" is on, and the list the viewer browses.
import type { TaskRecord } from '../../core/tasks'
import { INITIAL_VIEWER_VIEW, type ViewerView } from '../viewer/geometry'

// The views after column `index` changed to `next`: with sync on every column
// takes it, otherwise only that one.
export function viewsAfterChange(views: readonly ViewerView[], index: number, next: ViewerView, sync: boolean): ViewerView[] {
  return views.map((view, position) => (sync || position === index ? next : view))
}

// Turning sync on lines every column up with the one the user last touched.
export function viewsOnSync(views: readonly ViewerView[], lastIndex: number, sync: boolean): ViewerView[] {
  if (!sync) return [...views]
  const leader = views[lastIndex] ?? INITIAL_VIEWER_VIEW
  return views.map(() => leader)
}

export function initialViews(count: number): ViewerView[] {
  return Array.from({ length: count }, () => INITIAL_VIEWER_VIEW)
}

// Every output of the columns, column by column: what the viewer opened from
// the comparison browses through.
export function batchOutputList(columns: readonly TaskRecord[]): string[] {
  return columns.flatMap((task) => (task.status === 'done' ? (task.outputImages ?? []) : []))
}

export function failedCount(columns: readonly TaskRecord[]): number {
  return columns.filter((task) => task.status === 'error').length
}

// The grid's columns for two to four tasks.
export function comparisonGridClass(count: number): string {
  if (count >= 4) return 'sm:grid-cols-2 lg:grid-cols-4'
  if (count === 3) return 'sm:grid-cols-3'
  return 'sm:grid-cols-2'
}
