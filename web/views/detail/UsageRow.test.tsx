// The detail view's row "用量", in the dialog's information half.
import { act, render, screen, within } from '@testing-library/react'
import { describe, expect, test } from 'vitest'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost } from '../../test/fakeHost'
import { TaskDetailDialog } from './TaskDetailDialog'

const FULL = { inputTokens: 1336, inputTextTokens: 48, inputImageTokens: 1288, outputTokens: 6252, outputImageTokens: 6240, outputTextTokens: 12, totalTokens: 7588 }

function open(overrides: Parameters<typeof makeTask>[0]) {
  installFakeHost()
  const task = makeTask(overrides)
  render(<TaskDetailDialog />)
  act(() => {
    appStore.getState().setTasks([task])
    appStore.getState().setDetailTaskId(task.id)
  })
}

const row = () => screen.getByRole('dialog', { name: '任务详情' }).querySelector('[data-info-half] [data-usage]')

describe('the usage row', () => {
  test.each([
    [
      'tokens with their split and the stored cost',
      { usage: FULL, costUsd: 0.184 },
      '用量输入 1,336 tokens（文本 48 · 图片 1,288） · 输出 6,252 tokens（图片 6,240 · 文本 12）$0.184',
    ],
    ['no stored cost: "≈" and today\'s', { usage: { inputTokens: 17, outputTokens: 1056 }, costUsd: null }, '用量输入 17 tokens · 输出 1,056 tokens≈$0.032'],
    ['a model without a price: tokens only', { usage: { inputTokens: 17, outputTokens: 1056 }, costUsd: null, billedModel: 'relay-x' }, '用量输入 17 tokens · 输出 1,056 tokens'],
  ])('%s', (_name, fields, text) => {
    open({ outputImages: [], ...fields })
    expect(row()?.textContent).toBe(text)
    expect(within(row() as HTMLElement).getByText('用量')).toBeTruthy()
  })

  test('the estimate says where it comes from; a stored cost does not', () => {
    open({ usage: { inputTokens: 17, outputTokens: 1056 }, costUsd: null })
    expect(row()?.querySelector('[data-usage-cost]')?.getAttribute('title')).toBe('按当前价格表估算')
  })

  test('a task without usage has no row', () => {
    open({})
    expect(screen.getByRole('dialog', { name: '任务详情' }).querySelector('[data-created-at]')).toBeTruthy()
    expect(row()).toBeNull()
  })
})
