import { act, fireEvent, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, test, vi } from 'vitest'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost } from '../../test/fakeHost'
import { ComparisonDialog } from './ComparisonDialog'
import { TaskDetailDialog } from './TaskDetailDialog'

const state = () => appStore.getState()

async function batchOfTwo(second: Parameters<typeof makeTask>[0] = {}) {
  const host = installFakeHost()
  const first = (await host.addImage('data:image/png;base64,iVBORw0KGgo=')).id
  const other = (await host.addImage('data:image/png;base64,iVBORw0KGgoA')).id
  const tasks = [
    makeTask({ id: 'a', batchId: 'B', apiProfileId: 'o', apiProfileName: '中转 A', apiModel: 'gpt-image-2', status: 'done', outputImages: [first], elapsed: 65_000, costUsd: 0.04, createdAt: 10 }),
    makeTask({ id: 'b', batchId: 'B', apiProfileId: 'g', apiProfileName: 'Gemini B', apiModel: 'gemini-image', apiProviderType: 'gemini', status: 'done', outputImages: [other], elapsed: 3_000, createdAt: 11, unsupportedParams: ['output_compression'], ...second }),
  ]
  act(() => state().setTasks(tasks))
  return { ids: [first, other] }
}

const transforms = () => [...document.querySelectorAll('[data-comparison-picture] img')].map((img) => (img as HTMLElement).style.transform)

describe('the comparison', () => {
  test('opens from the detail view of a batched task with one column per profile under its name, model, time and cost', async () => {
    await batchOfTwo()
    const user = userEvent.setup()
    render(
      <>
        <TaskDetailDialog />
        <ComparisonDialog />
      </>,
    )
    act(() => state().setDetailTaskId('b'))
    await user.click(within(screen.getByRole('dialog', { name: '任务详情' })).getByRole('button', { name: '对比' }))
    expect(state().detailTaskId).toBeNull()
    const dialog = screen.getByRole('dialog', { name: '对比' })
    const columns = within(dialog).getAllByRole('region')
    expect(columns.map((column) => column.getAttribute('aria-label'))).toEqual(['中转 A', 'Gemini B'])
    expect(within(columns[0]).getByText('gpt-image-2')).toBeTruthy()
    expect(columns[0].querySelector('[data-column-elapsed]')?.textContent).toBe('耗时 01:05')
    expect(columns[0].querySelector('[data-column-cost]')?.textContent).toBe('$0.040')
    expect(columns[1].querySelector('[data-column-note]')?.textContent).toBe('该服务商不支持：压缩率')
    expect(within(dialog).getByRole('button', { name: /全部重试/ }).hasAttribute('disabled')).toBe(true)
  })

  test('"同步缩放" zooms every column with one; off, a column zooms alone', async () => {
    await batchOfTwo()
    render(<ComparisonDialog />)
    act(() => state().setComparisonBatchId('B'))
    await vi.waitFor(() => expect(transforms()).toHaveLength(2))
    const pictures = () => [...document.querySelectorAll('[data-comparison-picture]')]
    expect(screen.getByRole('checkbox', { name: '同步缩放' })).toHaveProperty('checked', true)
    fireEvent.wheel(pictures()[0], { deltaY: -100 })
    expect(transforms()[0]).toContain('scale(1.15)')
    expect(transforms()[1]).toBe(transforms()[0])

    fireEvent.click(screen.getByRole('checkbox', { name: '同步缩放' }))
    fireEvent.wheel(pictures()[1], { deltaY: -100 })
    expect(transforms()[1]).toContain('scale(1.3224')
    expect(transforms()[0]).toContain('scale(1.15)')
  })

  test('a click opens the viewer on that output with the whole batch to browse', async () => {
    const { ids } = await batchOfTwo()
    render(<ComparisonDialog />)
    act(() => state().setComparisonBatchId('B'))
    await vi.waitFor(() => expect(transforms()).toHaveLength(2))
    fireEvent.click(document.querySelectorAll('[data-comparison-picture]')[1])
    expect(state().lightboxImageId).toBe(ids[1])
    expect(state().lightboxImageList).toEqual(ids)
  })

  test('"全部重试" counts the failed profiles and is offered only then', async () => {
    await batchOfTwo({ status: 'error', error: 'quota exceeded', outputImages: [] })
    render(<ComparisonDialog />)
    act(() => state().setComparisonBatchId('B'))
    const retryAll = screen.getByRole('button', { name: /全部重试/ })
    expect(retryAll.hasAttribute('disabled')).toBe(false)
    expect(retryAll.textContent).toContain('1')
    expect(screen.getByText('quota exceeded')).toBeTruthy()
  })
})
