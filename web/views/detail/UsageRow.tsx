// The detail view's row "用量": the tokens the provider reported for the task
// and what they cost, as stored when it ended or "≈" from today's price table.
import { useStore } from 'zustand'
import { costText, normalizeUsage, SPEND_ESTIMATE_HINT, taskCost, usageParts } from '../../core/spend'
import { appStore } from '../../core/store'
import type { TaskRecord } from '../../core/tasks'

export const USAGE_LABEL = '用量'

export function UsageRow({ task }: { task: TaskRecord }) {
  const prices = useStore(appStore, (state) => state.settings.modelPrices)
  const usage = normalizeUsage(task.usage)
  const cost = taskCost(task, prices)
  if (!usage && !cost) return null
  const parts = usage ? usageParts(usage) : []
  return (
    <div className="mt-3 rounded-control border border-line bg-subtle px-3 py-2 text-xs leading-5 text-muted" data-usage>
      <span className="mr-2 font-medium text-ink">{USAGE_LABEL}</span>
      <span data-usage-tokens>{parts.join(' · ')}</span>
      {cost && (
        <>
          {parts.length > 0 && <span aria-hidden="true"> · </span>}
          <span
            className="font-mono font-medium text-ink tabular-nums"
            title={cost.estimated ? SPEND_ESTIMATE_HINT : undefined}
            data-usage-cost
          >
            {costText(cost)}
          </span>
        </>
      )}
    </div>
  )
}
