// The detail view's row "用量": the tokens the provider reported for the task
// and what they cost, as stored when it ended or "≈" from today's price table.
import { normalizeUsage, usageParts } from '../../core/spend'
import { TaskCostFigure, useTaskCost } from '../shared/TaskCostFigure'
import type { TaskRecord } from '../../core/tasks'

export const USAGE_LABEL = '用量'

export function UsageRow({ task }: { task: TaskRecord }) {
  const usage = normalizeUsage(task.usage)
  const cost = useTaskCost(task)
  if (!usage && !cost) return null
  const parts = usage ? usageParts(usage) : []
  return (
    <div className="mt-3 flex items-start gap-2 rounded-control border border-line bg-subtle px-3 py-2 text-xs leading-5 text-muted" data-usage>
      <span className="shrink-0 font-medium text-ink">{USAGE_LABEL}</span>
      <span className="min-w-0 flex-1" data-usage-tokens>
        {/* Lines break between the parts, never inside one, where there is room. */}
        {parts.map((part, index) => (
          <span key={part}>
            {index > 0 && ' · '}
            <span className="sm:whitespace-nowrap">{part}</span>
          </span>
        ))}
      </span>
      <TaskCostFigure task={task} data-usage-cost />
    </div>
  )
}
