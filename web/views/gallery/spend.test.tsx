// The spend in the gallery: the filter bar's total over what the filters
// select, and the cost chip of a done card.
import { act, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, test } from 'vitest'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { TaskFilterBar } from './TaskFilterBar'
import { TaskGrid } from './TaskGrid'

const USAGE = { inputTokens: 17, outputTokens: 1056 }
// gpt-image-2 at the default prices (8 per million input, 30 per million image output).
const AT_DEFAULT = (17 * 8 + 1056 * 30) / 1e6

function seed(tasks: Parameters<typeof makeTask>[0][]) {
  act(() => appStore.getState().setTasks(tasks.map((overrides) => makeTask(overrides))))
}

const total = () => document.querySelector('[data-spend-total]')?.textContent ?? null
const chipOf = (prompt: string) => within(screen.getByRole('article', { name: prompt })).queryByText(/\$/)

describe('the filter bar total', () => {
  test('sums what the filters select, counts the unpriced apart, and follows the filters', async () => {
    const user = userEvent.setup()
    seed([
      { prompt: 'stored', usage: USAGE, costUsd: 1.25 },
      { prompt: 'stored too', usage: USAGE, costUsd: 2.17, isFavorite: true },
      { prompt: 'failed but paid', status: 'error', usage: USAGE, costUsd: 0.5 },
      { prompt: 'no usage' },
      { prompt: 'unknown model', usage: USAGE, costUsd: null, billedModel: 'relay-x' },
      { prompt: 'failed', status: 'error' },
      { prompt: 'running', status: 'running' },
    ])
    render(
      <>
        <TaskFilterBar />
        <TaskGrid />
      </>,
    )
    expect(total()).toBe('合计 $3.92 · 3 个任务另有 2 个任务未计价')
    expect(screen.getByText('合计 $3.92 · 3 个任务')).toBeTruthy()
    expect(screen.getByText('另有 2 个任务未计价')).toBeTruthy()

    await user.click(screen.getByRole('button', { name: '只看收藏' }))
    expect(total()).toBe('合计 $2.17 · 1 个任务')
    await user.click(screen.getByRole('button', { name: '取消只看收藏' }))
    await user.type(screen.getByRole('searchbox', { name: '搜索' }), 'failed')
    expect(total()).toBe('合计 $0.500 · 1 个任务')
    await user.clear(screen.getByRole('searchbox', { name: '搜索' }))
    await user.type(screen.getByRole('searchbox', { name: '搜索' }), 'nothing like it')
    expect(total()).toBeNull()
  })

  test('a task without a stored cost counts at today\'s prices, marked "≈", and follows a price change', () => {
    seed([{ prompt: 'stored', usage: USAGE, costUsd: 1 }, { prompt: 'estimated', usage: USAGE, costUsd: null }])
    render(<TaskFilterBar />)
    expect(total()).toBe(`合计 ≈$${(1 + AT_DEFAULT).toFixed(2)} · 2 个任务`)
    act(() => appStore.getState().setSettings({ modelPrices: [{ model: 'gpt-image-2', textInput: 0, imageInput: 0, imageOutput: 1000, textOutput: null }] }))
    expect(total()).toBe(`合计 ≈$${(1 + 1.056).toFixed(2)} · 2 个任务`)
    act(() => appStore.getState().setSettings({ modelPrices: [] }))
    expect(total()).toBe('合计 $1.00 · 1 个任务另有 1 个任务未计价')
  })
  test('counts the cards the grid shows: tasks taken in under the settings dialog count once it closes', () => {
    seed([{ prompt: 'own', usage: USAGE, costUsd: 1.25 }])
    render(
      <>
        <TaskFilterBar />
        <TaskGrid />
      </>,
    )
    act(() => appStore.getState().setShowSettings(true))
    act(() =>
      appStore.getState().setTasks([...appStore.getState().tasks, makeTask({ id: 'in', prompt: 'imported', usage: USAGE, costUsd: 2 })]),
    )
    expect(total()).toBe('合计 $1.25 · 1 个任务')
    act(() => appStore.getState().setShowSettings(false))
    expect(total()).toBe('合计 $3.25 · 2 个任务')
  })
})

describe('the cost chip of a card', () => {
  test('a done task shows its stored cost, or "≈" and today\'s; other tasks and unknown costs show none', () => {
    seed([
      { prompt: 'stored', usage: USAGE, costUsd: 0.184 },
      { prompt: 'estimated', usage: USAGE, costUsd: null },
      { prompt: 'unknown model', usage: USAGE, costUsd: null, billedModel: 'relay-x' },
      { prompt: 'old task' },
      { prompt: 'failed but paid', status: 'error', usage: USAGE, costUsd: 0.5 },
    ])
    render(<TaskGrid />)
    expect(chipOf('stored')?.textContent).toBe('$0.184')
    expect(chipOf('estimated')?.textContent).toBe(`≈$${AT_DEFAULT.toFixed(3)}`)
    expect(chipOf('estimated')?.getAttribute('title')).toBe('按当前价格表估算')
    expect(chipOf('unknown model')).toBeNull()
    expect(chipOf('old task')).toBeNull()
    expect(chipOf('failed but paid')).toBeNull()

    act(() => appStore.getState().setSettings({ modelPrices: [{ model: 'relay-x', textInput: 0, imageInput: 0, imageOutput: 100, textOutput: null }] }))
    expect(chipOf('unknown model')?.textContent).toBe('≈$0.106')
    expect(chipOf('stored')?.textContent).toBe('$0.184')
    expect(chipOf('estimated')).toBeNull()
  })
})
