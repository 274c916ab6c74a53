// @vitest-environment node
import { describe, expect, test } from 'vitest'
import { makeTask } from '../test/appHarness'
import { defaultParams } from './settings'
import { createTaskId, dateRangeBounds, filterTasks, localDateText, type TaskFilter } from './tasks'

const at = (year: number, month: number, day: number, h = 0, m = 0, s = 0, ms = 0) =>
  new Date(year, month - 1, day, h, m, s, ms).getTime()

const openFilter: TaskFilter = {
  searchQuery: '',
  filterStatus: 'all',
  filterFavorite: false,
  dateRange: { from: '', to: '' },
}

describe('task ids', () => {
  test('time in base 36, a counter, four random characters; never repeated', () => {
    const now = at(2025, 3, 14, 9, 26, 53)
    const first = createTaskId(now)
    const second = createTaskId(now)
    const prefix = now.toString(36)
    for (const id of [first, second]) {
      expect(id.startsWith(prefix)).toBe(true)
      expect(id).toMatch(/^[0-9a-z]+$/)
    }
    expect(first).not.toBe(second)
    const counter = (id: string) => parseInt(id.slice(prefix.length, -4), 36)
    expect(counter(second)).toBe(counter(first) + 1)
  })
})

describe('dates', () => {
  test('localDateText pads month and day', () => {
    expect(localDateText(new Date(2025, 0, 5))).toBe('2025-01-05')
  })

  test.each([
    [{ from: '2025-03-14', to: '2025-03-14' }, at(2025, 3, 14), at(2025, 3, 14, 23, 59, 59, 999)],
    [{ from: '2025-00-14', to: '' }, -Infinity, Infinity],
    [{ from: '2025-3', to: 'x-1-1' }, -Infinity, Infinity],
    [{ from: '', to: '2025-12-31' }, -Infinity, at(2025, 12, 31, 23, 59, 59, 999)],
  ])('bounds of %j', (range, start, end) => {
    expect(dateRangeBounds(range)).toEqual({ start, end })
  })
})

describe('filterTasks', () => {
  const today = '2025-03-14'
  const tasks = [
    makeTask({ id: 'early', createdAt: at(2025, 3, 14, 0, 0, 0), prompt: 'A Red Fox', status: 'done' }),
    makeTask({ id: 'late', createdAt: at(2025, 3, 14, 23, 59, 59), prompt: 'blue whale', status: 'error', isFavorite: true }),
    makeTask({ id: 'yesterday', createdAt: at(2025, 3, 13, 23, 59, 59, 999), prompt: 'red panda', status: 'running' }),
    makeTask({
      id: 'tall',
      createdAt: at(2025, 3, 14, 12),
      prompt: 'portrait',
      params: { ...defaultParams, size: '1024x1536' },
      isFavorite: true,
    }),
    makeTask({ id: 'tomorrow', createdAt: at(2025, 3, 15), prompt: 'red sky' }),
  ]
  const ids = (filter: Partial<TaskFilter>) => filterTasks(tasks, { ...openFilter, ...filter }).map((task) => task.id)

  test.each([
    ['no filter, newest first', {}, ['tomorrow', 'late', 'tall', 'early', 'yesterday']],
    ['today only, including 23:59:59', { dateRange: { from: today, to: today } }, ['late', 'tall', 'early']],
    ['a zero month leaves that side open', { dateRange: { from: '2025-00-01', to: today } }, ['late', 'tall', 'early', 'yesterday']],
    ['status', { filterStatus: 'error' }, ['late']],
    ['favourites', { filterFavorite: true }, ['late', 'tall']],
    ['search is trimmed and case-blind', { searchQuery: '  RED ' }, ['tomorrow', 'early', 'yesterday']],
    ['search finds a size in the parameters', { searchQuery: '1024x1536' }, ['tall']],
    ['all filters together', { searchQuery: 'red', dateRange: { from: today, to: '' }, filterStatus: 'done' }, ['tomorrow', 'early']],
  ])('%s', (_name, filter, expected) => {
    expect(ids(filter as Partial<TaskFilter>)).toEqual(expected)
  })

  test('works on a copy', () => {
    const before = tasks.map((task) => task.id)
    filterTasks(tasks, openFilter)
    expect(tasks.map((task) => task.id)).toEqual(before)
  })
})
