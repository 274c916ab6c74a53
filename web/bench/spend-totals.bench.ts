// @vitest-environment node
// The filter bar's total over a 25,000-task history. A filter change filters the
// history and sums what it selects, all within the frame that shows the result,
// so both together must stay well inside one frame's 16 ms of page work.
// Run: npx vitest bench --run --project unit bench/spend-totals.bench.ts
import { bench, describe } from 'vitest'
import { defaultParams } from '../core/settings'
import { DEFAULT_MODEL_PRICES, spendTotals } from '../core/spend'
import { filterTasks, type TaskFilter, type TaskRecord } from '../core/tasks'
import { makeTask } from '../test/appHarness'

const TASKS = 25_000
const subjects = ['lighthouse', 'red fox', 'city at night', 'portrait of a cat', 'mountain lake', 'robot gardener']
const models = ['gpt-image-1', 'gpt-image-1.5', 'gpt-image-2']
const statuses = ['done', 'done', 'done', 'done', 'done', 'done', 'done', 'done', 'error', 'running'] as const

// Of every twenty tasks: twelve with a stored cost, five to be estimated from
// today's table, two from before usage was kept, one on a model without a price.
function makeHistory(allEstimated = false): TaskRecord[] {
  const now = Date.now()
  return Array.from({ length: TASKS }, (_, index) => {
    const kind = allEstimated ? 12 : index % 20
    const usage =
      kind < 17 || kind === 19
        ? { inputTokens: 40 + (index % 900), inputTextTokens: 40, inputImageTokens: index % 900, outputTokens: 1056 + (index % 5000), totalTokens: 2000 + index }
        : undefined
    return makeTask({
      id: `t${index}`,
      prompt: `${subjects[index % subjects.length]}, variation ${index}, cinematic light, 35mm, highly detailed`,
      params: { ...defaultParams, n: 1 + (index % 4) },
      apiModel: models[index % models.length],
      outputImages: [`o${index}`],
      status: statuses[index % statuses.length],
      createdAt: now - ((index * 7919) % TASKS) * 259_200,
      isFavorite: index % 11 === 0,
      ...(usage ? { usage } : {}),
      ...(kind < 12 ? { costUsd: 0.01 + (index % 300) / 1000 } : kind < 17 ? { costUsd: null } : {}),
      ...(kind === 19 ? { costUsd: null, billedModel: 'relay-image-x' } : {}),
    })
  })
}

const history = makeHistory()
const estimatedHistory = makeHistory(true)
const prices = DEFAULT_MODEL_PRICES

const allDates: TaskFilter = { searchQuery: '', filterStatus: 'all', filterFavorite: false, dateRange: { from: '', to: '' } }
const doneOnly: TaskFilter = { ...allDates, filterStatus: 'done' }
const searched: TaskFilter = { ...allDates, searchQuery: 'Lighthouse' }

// Histories as they arrive from the host at start: parsed from JSON, never read before.
const COLD_RUNS = 12
const historyJson = JSON.stringify(history)
const coldHistories = Array.from({ length: COLD_RUNS + 2 }, () => JSON.parse(historyJson) as TaskRecord[])
let coldIndex = 0

describe('spend totals, 25,000 tasks', () => {
  bench('totals alone: stored costs, estimates and unpriced tasks', () => {
    spendTotals(history, prices)
  })

  bench('totals alone: every task estimated from the price table', () => {
    spendTotals(estimatedHistory, prices)
  })

  // What a filter change cost before there was a total, for comparison.
  bench('the filter alone, "done" over all dates', () => {
    filterTasks(history, doneOnly)
  })

  bench('a filter change to "done" over all dates: filter, then totals', () => {
    spendTotals(filterTasks(history, doneOnly), prices)
  })

  bench('a filter change to a search text: filter, then totals', () => {
    spendTotals(filterTasks(history, searched), prices)
  })

  bench(
    'the first filter and totals over freshly loaded records',
    () => {
      spendTotals(filterTasks(coldHistories[coldIndex++ % coldHistories.length], allDates), prices)
    },
    { iterations: COLD_RUNS, time: 0, warmupIterations: 0, warmupTime: 0 },
  )
})
