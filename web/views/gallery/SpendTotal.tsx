// The filter bar's total: what the tasks the grid shows cost, with the tasks
// that were paid for but have no cost counted apart. Recomputed only when that
// list or the price table changes, so a filter change costs one pass over the
// tasks it selects.
import { useMemo } from 'react'
import { useStore } from 'zustand'
import { SPEND_ESTIMATE_HINT, spendTotals, totalsText, unpricedText } from '../../core/spend'
import { appStore } from '../../core/store'
import { useShownTasks } from './useShownTasks'

export function SpendTotal() {
  const shown = useShownTasks()
  const prices = useStore(appStore, (state) => state.settings.modelPrices)
  const totals = useMemo(() => spendTotals(shown, prices), [shown, prices])
  if (totals.pricedTasks === 0 && totals.unpricedTasks === 0) return null
  return (
    <p className="mr-1 flex flex-wrap items-center gap-x-2 text-xs whitespace-nowrap text-muted tabular-nums" data-spend-total>
      <span className="font-medium text-ink" title={totals.estimated ? `含${SPEND_ESTIMATE_HINT}的任务` : undefined}>
        {totalsText(totals)}
      </span>
      {totals.unpricedTasks > 0 && <span data-spend-unpriced>{unpricedText(totals.unpricedTasks)}</span>}
    </p>
  )
}
