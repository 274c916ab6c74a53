// What the gallery's visible tasks cost, for the filter bar. Recomputed only
// when the visible list or the price table changes, so a filter change costs
// one pass over the tasks it selects.
import type { AppState } from '../../core/store'
import { spendTotals, type ModelPrice, type SpendTotals } from '../../core/spend'
import type { TaskRecord } from '../../core/tasks'
import { selectVisibleTasks } from './visibleTasks'

type SpendInputs = Pick<AppState, 'tasks' | 'searchQuery' | 'filterStatus' | 'filterFavorite' | 'filterBatch' | 'taskDateRange' | 'settings'>

let last: { visible: TaskRecord[]; prices: readonly ModelPrice[]; totals: SpendTotals } | null = null

export function selectVisibleSpend(state: SpendInputs): SpendTotals {
  const visible = selectVisibleTasks(state)
  const prices = state.settings.modelPrices
  if (last && last.visible === visible && last.prices === prices) return last.totals
  last = { visible, prices, totals: spendTotals(visible, prices) }
  return last.totals
}
