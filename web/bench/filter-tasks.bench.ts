// @vitest-environment node
// filterTasks over a 10,000-task history with a search text. The gallery
// recomputes it on every filter change, so it must fit well inside one frame.
import { bench, describe } from 'vitest'
import { defaultParams } from '../core/settings'
import { filterTasks, localDateText, type TaskFilter, type TaskRecord } from '../core/tasks'
import { makeTask } from '../test/appHarness'

const TASKS = 10_000
const subjects = ['lighthouse', 'red fox', 'city at night', 'portrait of a cat', 'mountain lake', 'robot gardener']
const sizes = ['auto', '1024x1024', '1024x1536', '1536x1024', '2048x1152']
const statuses = ['done', 'done', 'done', 'error', 'running'] as const

function makeHistory(): TaskRecord[] {
  const now = Date.now()
  return Array.from({ length: TASKS }, (_, index) =>
    makeTask({
      id: `t${index}`,
      prompt: `${subjects[index % subjects.length]}, variation ${index}, cinematic light, 35mm, highly detailed`,
      params: { ...defaultParams, size: sizes[index % sizes.length], n: 1 + (index % 4) },
      apiProviderType: index % 7 === 0 ? 'gemini' : 'openai',
      outputImages: [`o${index}`],
      status: statuses[index % statuses.length],
      // Shuffled creation times over the last 30 days.
      createdAt: now - ((index * 7919) % TASKS) * 259_200,
      isFavorite: index % 11 === 0,
    }),
  )
}

const history = makeHistory()

// Histories as they arrive from the host at start: parsed from JSON, so no
// record has been searched before. One per measured run.
const COLD_RUNS = 12
const historyJson = JSON.stringify(history)
const coldHistories = Array.from({ length: COLD_RUNS + 2 }, () => JSON.parse(historyJson) as TaskRecord[])
let coldIndex = 0
const search: TaskFilter = {
  searchQuery: 'Lighthouse',
  filterStatus: 'all',
  filterFavorite: false,
  dateRange: { from: '', to: '' },
}
const searchToday: TaskFilter = { ...search, searchQuery: '1536x1024', dateRange: { from: localDateText(), to: localDateText() } }

describe('filterTasks, 10,000 tasks', () => {
  bench('search text, repeated over the same history', () => {
    filterTasks(history, search)
  })

  bench('size search within today', () => {
    filterTasks(history, searchToday)
  })

  // The first search after the history was loaded.
  bench(
    'search text, first search over freshly loaded records',
    () => {
      filterTasks(coldHistories[coldIndex++ % coldHistories.length], search)
    },
    { iterations: COLD_RUNS, time: 0, warmupIterations: 0, warmupTime: 0 },
  )
})
