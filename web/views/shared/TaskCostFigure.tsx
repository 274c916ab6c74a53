// What a task cost, as stored when it ended or "≈" from today's price table, with the hint that
// says so on estimates. Reads the price table itself so every place shows the same figure.
import type { HTMLAttributes } from 'react'
import { useStore } from 'zustand'
import { costText, SPEND_ESTIMATE_HINT, taskCost, type SpendTask } from '../../core/spend'
import { appStore } from '../../core/store'

export function useTaskCost(task: SpendTask) {
  const prices = useStore(appStore, (state) => state.settings.modelPrices)
  return taskCost(task, prices)
}

type FigureProps = { task: SpendTask } & HTMLAttributes<HTMLSpanElement>

export function TaskCostFigure({ task, className = '', ...rest }: FigureProps) {
  const cost = useTaskCost(task)
  if (!cost) return null
  return (
    <span
      {...rest}
      className={`shrink-0 font-mono font-medium text-ink tabular-nums ${className}`.trimEnd()}
      title={cost.estimated ? SPEND_ESTIMATE_HINT : undefined}
    >
      {costText(cost)}
    </span>
  )
}
