// The gallery's visible list, shared by the grid and the selection bar's
// select-all. Recomputed only when the tasks or a filter value change, so
// every subscriber gets the same array until then.
import type { AppState } from '../../core/store'
import { filterTasks, type TaskRecord } from '../../core/tasks'

type FilterInputs = Pick<AppState, 'tasks' | 'searchQuery' | 'filterStatus' | 'filterFavorite' | 'filterBatch' | 'taskDateRange'>

let last: { inputs: FilterInputs; visible: TaskRecord[] } | null = null

function sameInputs(a: FilterInputs, b: FilterInputs): boolean {
  return (
    a.tasks === b.tasks &&
    a.searchQuery === b.searchQuery &&
    a.filterStatus === b.filterStatus &&
    a.filterFavorite === b.filterFavorite &&
    a.filterBatch === b.filterBatch &&
    a.taskDateRange.from === b.taskDateRange.from &&
    a.taskDateRange.to === b.taskDateRange.to
  )
}

export function selectVisibleTasks(state: FilterInputs): TaskRecord[] {
  if (last && sameInputs(last.inputs, state)) return last.visible
  const inputs: FilterInputs = {
    tasks: state.tasks,
    searchQuery: state.searchQuery,
    filterStatus: state.filterStatus,
    filterFavorite: state.filterFavorite,
    filterBatch: state.filterBatch,
    taskDateRange: { ...state.taskDateRange },
  }
  const visible = filterTasks(state.tasks, {
    searchQuery: state.searchQuery,
    filterStatus: state.filterStatus,
    filterFavorite: state.filterFavorite,
    filterBatch: state.filterBatch,
    dateRange: state.taskDateRange,
  })
  last = { inputs, visible }
  return visible
}
