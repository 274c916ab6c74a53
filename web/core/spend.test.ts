// @vitest-environment node
import { describe, expect, test } from 'vitest'
import { makeTask } from '../test/appHarness'
import {
  addUsage,
  costOfUsage,
  costText,
  DEFAULT_MODEL_PRICES,
  findModelPrice,
  formatUsd,
  normalizeModelPrices,
  normalizeUsage,
  parsePrice,
  spendAfterRun,
  spendTotals,
  taskCost,
  totalsText,
  unpricedText,
  usageParts,
  type ModelPrice,
  type TokenUsage,
} from './spend'

const price = (model: string, textInput: number | null, imageInput: number | null, imageOutput: number | null, textOutput: number | null): ModelPrice => ({
  model,
  textInput,
  imageInput,
  imageOutput,
  textOutput,
})

const TABLE = normalizeModelPrices([
  price('gpt-image-1', 5, 10, 40, null),
  price('gpt-image-2', 8, 8, 30, null),
  price('Gemini-3-Pro-Image', 2, 2, 120, 12),
  price('free-text', 1, null, 10, 2),
])
const priceOf = (model: string) => findModelPrice(TABLE, model)

describe('usage', () => {
  test.each([
    [{ inputTokens: 70, outputTokens: 4160, totalTokens: 4230 }, { inputTokens: 70, outputTokens: 4160, totalTokens: 4230 }],
    [{ inputTokens: 0, outputImageTokens: 1 }, { inputTokens: 0, outputImageTokens: 1 }],
    [
      { inputTokens: '70', inputTextTokens: -1, inputImageTokens: 2.5, outputTokens: NaN, outputImageTokens: Infinity, outputTextTokens: 2 ** 53, totalTokens: 9 },
      { totalTokens: 9 },
    ],
    [{ inputTokens: 5, somethingElse: 7, outputTokens: null }, { inputTokens: 5 }],
    [{ inputTokens: -5 }, undefined],
    [[1, 2], undefined],
    ['usage', undefined],
    [null, undefined],
    [undefined, undefined],
  ])('normalizeUsage(%j) is %j', (value, expected) => {
    expect(normalizeUsage(value)).toEqual(expected)
  })

  test.each([
    [{ inputTokens: 1, outputTokens: 2 }, { inputTokens: 10, totalTokens: 5 }, { inputTokens: 11, outputTokens: 2, totalTokens: 5 }],
    [undefined, { outputTokens: 3 }, { outputTokens: 3 }],
    [{ outputTokens: 3 }, undefined, { outputTokens: 3 }],
    [{ inputTokens: 2 ** 52, outputTokens: 1 }, { inputTokens: 2 ** 52, outputTokens: 1 }, { outputTokens: 2 }],
  ] as [TokenUsage | undefined, TokenUsage | undefined, TokenUsage][])('addUsage(%j, %j) is %j', (a, b, expected) => {
    expect(addUsage(a, b)).toEqual(expected)
  })
})

describe('the price table', () => {
  test.each([
    ['', null],
    ['  ', null],
    ['–', null],
    ['-', null],
    [null, null],
    ['5', 5],
    [' 0.30 ', 0.3],
    ['.5', 0.5],
    ['1.', 1],
    ['0', 0],
    [12, 12],
    ['-1', undefined],
    ['1e3', undefined],
    ['1,5', undefined],
    ['abc', undefined],
    [-1, undefined],
    [Infinity, undefined],
    [NaN, undefined],
    [true, undefined],
  ])('parsePrice(%j) is %j', (value, expected) => {
    expect(parsePrice(value)).toBe(expected)
  })

  test('a document without a table gets the defaults; anything not a list gets an empty table', () => {
    expect(normalizeModelPrices(undefined)).toBe(DEFAULT_MODEL_PRICES)
    expect(normalizeModelPrices(null)).toEqual([])
    expect(normalizeModelPrices({ model: 'x' })).toEqual([])
    expect(normalizeModelPrices([])).toEqual([])
  })

  test('rows need a model name, the first row of a name wins, bad prices become none', () => {
    const table = normalizeModelPrices([
      { model: '  gpt-image-1  ', textInput: 5, imageInput: '10', imageOutput: -40, textOutput: 'x' },
      { model: 'GPT-IMAGE-1', textInput: 1, imageInput: 1, imageOutput: 1, textOutput: 1 },
      { model: '   ', textInput: 1 },
      { textInput: 1 },
      null,
      'gpt-image-2',
      { model: 'bare' },
    ])
    expect(table).toEqual([price('gpt-image-1', 5, 10, null, null), price('bare', null, null, null, null)])
    // A table made here keeps its identity when normalised again.
    expect(normalizeModelPrices(table)).toBe(table)
    expect(normalizeModelPrices([...table])).not.toBe(table)
    expect(Object.isFrozen(table) && Object.isFrozen(table[0])).toBe(true)
  })

  test('prices are found by model name whatever its case and spaces', () => {
    expect(priceOf('gemini-3-pro-image')?.imageOutput).toBe(120)
    expect(priceOf(' GPT-IMAGE-1 ')?.imageOutput).toBe(40)
    expect(priceOf('gpt-image-9')).toBeUndefined()
    expect(priceOf('')).toBeUndefined()
  })

  test('the defaults: list prices of the GPT image models and of Gemini Pro under both its names', () => {
    const rows = Object.fromEntries(DEFAULT_MODEL_PRICES.map((row) => [row.model, [row.textInput, row.imageInput, row.imageOutput, row.textOutput]]))
    expect(rows).toEqual({
      'gpt-image-1': [5, 10, 40, null],
      'gpt-image-1.5': [8, 8, 32, null],
      'gpt-image-2': [8, 8, 30, null],
      'gemini-3-pro-image': [2, 2, 120, 12],
      'gemini-3-pro-image-preview': [2, 2, 120, 12],
    })
  })
})

describe('costOfUsage', () => {
  test.each([
    // gpt-image-1, high quality square: the input split and the image output.
    ['gpt-image-1', { inputTokens: 70, inputTextTokens: 42, inputImageTokens: 28, outputTokens: 4160, totalTokens: 4230 }, (42 * 5 + 28 * 10 + 4160 * 40) / 1e6],
    // A relay's partial usage: input priced as text, output as image.
    ['gpt-image-2', { inputTokens: 17, outputTokens: 1056 }, (17 * 8 + 1056 * 30) / 1e6],
    // The part of the input the split does not cover is text.
    ['gpt-image-1', { inputTokens: 100, inputImageTokens: 60, outputTokens: 10 }, (40 * 5 + 60 * 10 + 10 * 40) / 1e6],
    // A split that claims more than the total is taken as it is.
    ['gpt-image-1', { inputTokens: 10, inputTextTokens: 8, inputImageTokens: 8, outputTokens: 10 }, (8 * 5 + 8 * 10 + 10 * 40) / 1e6],
    // No output text tokens: the missing text output price does not matter.
    ['gpt-image-1', { inputTokens: 5, outputTokens: 272, outputImageTokens: 272, outputTextTokens: 0 }, (5 * 5 + 272 * 40) / 1e6],
    // Gemini Pro with thinking, billed as text output.
    ['gemini-3-pro-image', { inputTokens: 570, inputTextTokens: 10, inputImageTokens: 560, outputTokens: 1320, outputImageTokens: 1120, outputTextTokens: 200 }, (10 * 2 + 560 * 2 + 1120 * 120 + 200 * 12) / 1e6],
    // Input known only by its split.
    ['gemini-3-pro-image', { inputTextTokens: 9, outputTokens: 1290 }, (9 * 2 + 1290 * 120) / 1e6],
    // Output text tokens with no price for them: unknown.
    ['gpt-image-1', { inputTokens: 5, outputTokens: 300, outputImageTokens: 272, outputTextTokens: 28 }, null],
    // Image input with no price for it: unknown.
    ['free-text', { inputTokens: 600, inputImageTokens: 560, outputTokens: 10 }, null],
    ['free-text', { inputTokens: 40, inputImageTokens: 0, outputTokens: 10 }, (40 * 1 + 10 * 10) / 1e6],
    // One side not reported at all: unknown, not half a cost.
    ['gpt-image-1', { inputTokens: 5 }, null],
    ['gpt-image-1', { outputTokens: 4160 }, null],
    ['gpt-image-1', { totalTokens: 4230 }, null],
    ['gpt-image-9', { inputTokens: 5, outputTokens: 5 }, null],
    ['gpt-image-1', { inputTokens: 0, outputTokens: 0 }, 0],
  ] as [string, TokenUsage, number | null][])('%s %j costs %s', (model, usage, expected) => {
    const cost = costOfUsage(usage, priceOf(model))
    if (expected === null) expect(cost).toBeNull()
    else expect(cost).toBeCloseTo(expected, 12)
  })

  test('counts that are not counts are not priced', () => {
    expect(costOfUsage({ inputTokens: '5', outputTokens: -3 }, priceOf('gpt-image-1'))).toBeNull()
    expect(costOfUsage({ inputTokens: 5, outputTokens: 10, outputTextTokens: 'x' }, priceOf('gpt-image-1'))).toBeCloseTo((25 + 400) / 1e6, 12)
  })
})

describe('taskCost and spendAfterRun', () => {
  const usage = { inputTokens: 17, outputTokens: 1056 }
  const atTwo = (17 * 8 + 1056 * 30) / 1e6

  test.each([
    ['a stored cost wins over the table', { usage, costUsd: 0.5 }, { usd: 0.5, estimated: false }],
    ['a stored zero is a cost', { usage, costUsd: 0 }, { usd: 0, estimated: false }],
    ['no stored cost: today\'s table, marked as an estimate', { usage, costUsd: null }, { usd: atTwo, estimated: true }],
    ['a stored cost that is not a number is no cost', { usage, costUsd: '0.5' as unknown as number }, { usd: atTwo, estimated: true }],
    ['the billed model is what is priced', { usage, costUsd: null, billedModel: 'gpt-image-1' }, { usd: (17 * 5 + 1056 * 40) / 1e6, estimated: true }],
    ['a model without a row: no cost', { usage, costUsd: null, billedModel: 'gpt-image-9' }, null],
    ['no usage: no cost', {}, null],
    ['usage that is not an object: no cost', { usage: 5 as unknown as TokenUsage }, null],
  ])('%s', (_name, fields, expected) => {
    const cost = taskCost(makeTask({ apiModel: 'gpt-image-2', ...fields }), TABLE)
    if (expected === null) expect(cost).toBeNull()
    else expect(cost).toEqual({ usd: expect.closeTo(expected.usd, 12), estimated: expected.estimated })
  })

  test('a run with usage records it, its cost at today\'s prices and the model it was billed to', () => {
    const task = makeTask({ apiModel: 'gemini-3.1-flash-image' })
    expect(spendAfterRun(task, { usage: { inputTokens: 9, outputTokens: 1290 }, model: 'gemini-3-pro-image' }, TABLE)).toEqual({
      usage: { inputTokens: 9, outputTokens: 1290 },
      costUsd: expect.closeTo((9 * 2 + 1290 * 120) / 1e6, 12),
      billedModel: 'gemini-3-pro-image',
    })
    // Without a model named, the task's; without a price, a null cost.
    expect(spendAfterRun(makeTask({ apiModel: 'gpt-image-9' }), { usage }, TABLE)).toEqual({ usage, costUsd: null, billedModel: 'gpt-image-9' })
    expect(spendAfterRun(task, {}, TABLE)).toEqual({})
    expect(spendAfterRun(task, { usage: { inputTokens: -1 } }, TABLE)).toEqual({})
  })

  test('a run adds its usage and cost to what the task already held', () => {
    const earlier = makeTask({ apiModel: 'gpt-image-2', usage: { inputTokens: 10, outputTokens: 100, totalTokens: 110 }, costUsd: 0.25, billedModel: 'gpt-image-2' })
    expect(spendAfterRun(earlier, { usage, model: 'gpt-image-2' }, TABLE)).toEqual({
      usage: { inputTokens: 27, outputTokens: 1156, totalTokens: 110 },
      costUsd: expect.closeTo(0.25 + atTwo, 12),
      billedModel: 'gpt-image-2',
    })
    // An earlier run without a known cost leaves the sum unknown, to be estimated from the whole usage.
    expect(spendAfterRun({ ...earlier, costUsd: null }, { usage, model: 'gpt-image-2' }, TABLE).costUsd).toBeNull()
    expect(spendAfterRun(earlier, { usage, model: 'gpt-image-9' }, TABLE).costUsd).toBeNull()
  })
})

describe('spendTotals', () => {
  test('sums stored and estimated costs, and counts the paid tasks without one apart', () => {
    const usage = { inputTokens: 17, outputTokens: 1056 }
    const tasks = [
      makeTask({ usage, costUsd: 1.5 }),
      makeTask({ usage, costUsd: 0.25, status: 'error' }),
      makeTask({ usage, costUsd: null }),
      makeTask({ usage, costUsd: null, billedModel: 'gpt-image-9' }),
      makeTask({ usage, costUsd: null, billedModel: 'gpt-image-9', status: 'error' }),
      makeTask({}),
      makeTask({ status: 'error' }),
      makeTask({ status: 'running' }),
    ]
    expect(spendTotals(tasks, TABLE)).toEqual({
      usd: expect.closeTo(1.75 + (17 * 8 + 1056 * 30) / 1e6, 12),
      pricedTasks: 3,
      unpricedTasks: 3,
      estimated: true,
    })
    expect(spendTotals(tasks.slice(0, 2), TABLE)).toEqual({ usd: 1.75, pricedTasks: 2, unpricedTasks: 0, estimated: false })
    expect(spendTotals([], TABLE)).toEqual({ usd: 0, pricedTasks: 0, unpricedTasks: 0, estimated: false })
  })

  test('changing a price changes estimates only, never stored costs', () => {
    const usage = { inputTokens: 17, outputTokens: 1056 }
    const tasks = [makeTask({ usage, costUsd: 1 }), makeTask({ usage, costUsd: null })]
    const cheaper = normalizeModelPrices([price('gpt-image-2', 0, 0, 1, null)])
    expect(spendTotals(tasks, cheaper).usd).toBeCloseTo(1 + 1056 / 1e6, 12)
    expect(spendTotals(tasks, []).usd).toBe(1)
    expect(spendTotals(tasks, []).unpricedTasks).toBe(1)
  })
})

describe('texts', () => {
  test.each([
    [0.184, '$0.184'],
    [0.16689, '$0.167'],
    [3.4213, '$3.42'],
    [12.5, '$12.50'],
    [0.9996, '$1.00'],
    [0.039, '$0.039'],
    [0.0099, '$0.0099'],
    [0.0012345, '$0.0012'],
    [0.00042, '$0.00042'],
    [0, '$0.00'],
    [-1, '$0.00'],
    [NaN, '$0.00'],
  ])('formatUsd(%s) is %s', (usd, text) => {
    expect(formatUsd(usd)).toBe(text)
  })

  test('a cost, a total and the unpriced count as the page writes them', () => {
    expect(costText({ usd: 0.184, estimated: false })).toBe('$0.184')
    expect(costText({ usd: 0.184, estimated: true })).toBe('≈$0.184')
    expect(totalsText({ usd: 3.42, pricedTasks: 86, unpricedTasks: 5, estimated: false })).toBe('合计 $3.42 · 86 个任务')
    expect(totalsText({ usd: 3.42, pricedTasks: 86, unpricedTasks: 0, estimated: true })).toBe('合计 ≈$3.42 · 86 个任务')
    expect(unpricedText(5)).toBe('另有 5 个任务未计价')
  })

  test.each([
    [
      { inputTokens: 1336, inputTextTokens: 48, inputImageTokens: 1288, outputTokens: 6252, outputImageTokens: 6240, outputTextTokens: 12, totalTokens: 7588 },
      ['输入 1,336 tokens（文本 48 · 图片 1,288）', '输出 6,252 tokens（图片 6,240 · 文本 12）'],
    ],
    [{ inputTokens: 17, outputTokens: 1056 }, ['输入 17 tokens', '输出 1,056 tokens']],
    [{ inputTextTokens: 9, outputTokens: 1290 }, ['输入（文本 9）', '输出 1,290 tokens']],
    [{ totalTokens: 1615 }, ['共 1,615 tokens']],
    [{}, []],
  ] as [TokenUsage, string[]][])('usageParts(%j)', (usage, parts) => {
    expect(usageParts(usage)).toEqual(parts)
  })
})
