// The price table of the General tab: editing, adding, deleting and restoring rows.
import { render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, test } from 'vitest'
import { DEFAULT_MODEL_PRICES } from '../../core/spend'
import { appStore } from '../../core/store'
import { PriceTable } from './PriceTable'

const prices = () => appStore.getState().settings.modelPrices
const rowOf = (model: string) => prices().find((row) => row.model === model)
const cell = (label: string) => screen.getByRole('textbox', { name: label }) as HTMLInputElement

describe('the price table', () => {
  test('shows the defaults: a row per model, four prices, "–" for none', () => {
    render(<PriceTable />)
    expect(screen.getByText('价格（美元 / 百万 tokens）')).toBeTruthy()
    for (const label of ['文本输入', '图片输入', '图片输出', '文本输出']) expect(screen.getByRole('columnheader', { name: label })).toBeTruthy()
    expect(screen.getAllByRole('rowheader').map((header) => header.textContent)).toEqual(DEFAULT_MODEL_PRICES.map((row) => row.model))
    expect(cell('gpt-image-1 文本输入').value).toBe('5')
    expect(cell('gpt-image-1 图片输入').value).toBe('10')
    expect(cell('gpt-image-1 图片输出').value).toBe('40')
    expect(cell('gpt-image-1 文本输出').value).toBe('')
    expect(cell('gpt-image-1 文本输出').placeholder).toBe('–')
    expect(screen.getByRole('button', { name: '恢复默认价格' })).toHaveProperty('disabled', true)
  })

  test('a price is stored as it is typed; what is not a price is marked and not stored; emptied is none', async () => {
    const user = userEvent.setup()
    render(<PriceTable />)
    const field = cell('gpt-image-2 图片输出')
    await user.clear(field)
    expect(rowOf('gpt-image-2')?.imageOutput).toBeNull()
    await user.type(field, '32.5')
    expect(rowOf('gpt-image-2')?.imageOutput).toBe(32.5)
    await user.type(field, 'x')
    expect(field.getAttribute('aria-invalid')).toBe('true')
    expect(rowOf('gpt-image-2')?.imageOutput).toBe(32.5)
    await user.tab()
    expect(field.value).toBe('32.5')
    expect(field.getAttribute('aria-invalid')).toBeNull()
    // The other rows and columns are untouched.
    expect(rowOf('gpt-image-2')).toEqual({ model: 'gpt-image-2', textInput: 8, imageInput: 8, imageOutput: 32.5, textOutput: null })
    expect(rowOf('gpt-image-1')).toEqual(DEFAULT_MODEL_PRICES[0])
  })

  test('a model is added once, deleted, and the defaults come back', async () => {
    const user = userEvent.setup()
    render(<PriceTable />)
    const name = screen.getByRole('textbox', { name: '新模型名称' })
    const add = screen.getByRole('button', { name: '添加' })
    expect(add).toHaveProperty('disabled', true)
    await user.type(name, 'GPT-IMAGE-1')
    expect(add).toHaveProperty('disabled', true)
    await user.clear(name)
    await user.type(name, '  my-relay-image  {Enter}')
    expect(rowOf('my-relay-image')).toEqual({ model: 'my-relay-image', textInput: null, imageInput: null, imageOutput: null, textOutput: null })
    expect((name as HTMLInputElement).value).toBe('')
    await user.type(cell('my-relay-image 图片输出'), '20')
    expect(rowOf('my-relay-image')?.imageOutput).toBe(20)

    await user.click(screen.getByRole('button', { name: '删除 gpt-image-1 的价格' }))
    expect(rowOf('gpt-image-1')).toBeUndefined()
    expect(screen.queryByRole('rowheader', { name: 'gpt-image-1' })).toBeNull()

    await user.click(screen.getByRole('button', { name: '恢复默认价格' }))
    expect(prices()).toBe(DEFAULT_MODEL_PRICES)
    expect(rowOf('my-relay-image')).toBeUndefined()
  })
})
