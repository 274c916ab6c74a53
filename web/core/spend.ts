// What generating cost: the token usage a task keeps, the price table of the
// settings, a task's cost and the totals over a list of tasks. Prices are US
// dollars per million tokens.
import type { TaskRecord } from './tasks'

export const USAGE_FIELDS = [
  'inputTokens',
  'inputTextTokens',
  'inputImageTokens',
  'outputTokens',
  'outputImageTokens',
  'outputTextTokens',
  'totalTokens',
] as const

export type UsageField = (typeof USAGE_FIELDS)[number]
// Only the fields the provider reported.
export type TokenUsage = Partial<Record<UsageField, number>>

// A count as the service reports it: a whole number of at least 0 in the safe range.
export function tokenCount(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : undefined
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// The valid counts of a value; undefined when it holds none.
export function normalizeUsage(value: unknown): TokenUsage | undefined {
  if (!isRecord(value)) return undefined
  const usage: TokenUsage = {}
  let any = false
  for (const field of USAGE_FIELDS) {
    const count = tokenCount(value[field])
    if (count === undefined) continue
    usage[field] = count
    any = true
  }
  return any ? usage : undefined
}

// Field by field; a field either side lacks keeps the other side's count.
export function addUsage(a: TokenUsage | undefined, b: TokenUsage | undefined): TokenUsage | undefined {
  if (!a) return b
  if (!b) return a
  const sum: Record<string, number> = {}
  for (const field of USAGE_FIELDS) {
    const left = a[field]
    const right = b[field]
    const total = left === undefined ? right : right === undefined ? left : left + right
    if (tokenCount(total) !== undefined) sum[field] = total as number
  }
  return normalizeUsage(sum)
}

// ---- the price table ---------------------------------------------------------------------------

export type PriceColumn = 'textInput' | 'imageInput' | 'imageOutput' | 'textOutput'

// null: no price for that kind of token ("–").
export interface ModelPrice {
  model: string
  textInput: number | null
  imageInput: number | null
  imageOutput: number | null
  textOutput: number | null
}

export const PRICE_TABLE_TITLE = '价格（美元 / 百万 tokens）'
export const PRICE_COLUMNS: readonly { key: PriceColumn; label: string }[] = Object.freeze([
  { key: 'textInput', label: '文本输入' },
  { key: 'imageInput', label: '图片输入' },
  { key: 'imageOutput', label: '图片输出' },
  { key: 'textOutput', label: '文本输出' },
])

const row = (model: string, textInput: number | null, imageInput: number | null, imageOutput: number | null, textOutput: number | null) =>
  Object.freeze({ model, textInput, imageInput, imageOutput, textOutput })

// The providers' public list prices for the models the app offers. Gemini's
// thinking tokens are billed as text output. A model without a row shows its
// tokens only.
export const DEFAULT_MODEL_PRICES: readonly ModelPrice[] = Object.freeze([
  row('gpt-image-1', 5, 10, 40, null),
  row('gpt-image-1.5', 8, 8, 32, null),
  row('gpt-image-2', 8, 8, 30, null),
  // The Pro image model, under the name the service asks for and under Google's preview name.
  row('gemini-3-pro-image', 2, 2, 120, 12),
  row('gemini-3-pro-image-preview', 2, 2, 120, 12),
])

// Price tables made here are frozen and known, so normalising one again is free
// and keeps its identity (views and totals compare tables by identity).
const normalizedTables = new WeakSet<readonly ModelPrice[]>([DEFAULT_MODEL_PRICES])

/** A price as typed or stored: a finite number of at least 0, or null for none ("", "–", "-"). */
export function parsePrice(value: unknown): number | null | undefined {
  if (value === null) return null
  if (typeof value === 'number') return Number.isFinite(value) && value >= 0 ? value : undefined
  if (typeof value !== 'string') return undefined
  const text = value.trim()
  if (text === '' || text === '–' || text === '-' || text === '—') return null
  if (!/^\d+(?:\.\d*)?$|^\.\d+$/.test(text)) return undefined
  return Number(text)
}

export const modelKey = (model: string) => model.trim().toLowerCase()

/**
 * The table of a settings document: rows with a model name, first row per name
 * (ignoring case) wins, prices that are not a number of at least 0 become "–".
 * A document without a table gets the defaults.
 */
export function normalizeModelPrices(value: unknown): readonly ModelPrice[] {
  if (value === undefined) return DEFAULT_MODEL_PRICES
  if (Array.isArray(value) && normalizedTables.has(value)) return value
  const rows: ModelPrice[] = []
  const seen = new Set<string>()
  for (const entry of Array.isArray(value) ? value : []) {
    if (!isRecord(entry) || typeof entry.model !== 'string') continue
    const model = entry.model.trim()
    if (model === '' || seen.has(modelKey(model))) continue
    seen.add(modelKey(model))
    const price = (column: PriceColumn) => {
      const parsed = parsePrice(entry[column])
      return parsed === undefined ? null : parsed
    }
    rows.push(row(model, price('textInput'), price('imageInput'), price('imageOutput'), price('textOutput')))
  }
  const table = Object.freeze(rows)
  normalizedTables.add(table)
  return table
}

// Per table: rows by normalised name, and answers by the name as asked, so a
// pass over many tasks of a few models makes no strings.
const lookups = new WeakMap<readonly ModelPrice[], { byKey: Map<string, ModelPrice>; asked: Map<string, ModelPrice | undefined> }>()

export function findModelPrice(prices: readonly ModelPrice[], model: string | null | undefined): ModelPrice | undefined {
  if (typeof model !== 'string' || model === '') return undefined
  let lookup = lookups.get(prices)
  if (!lookup) {
    const byKey = new Map<string, ModelPrice>()
    for (const price of prices) if (!byKey.has(modelKey(price.model))) byKey.set(modelKey(price.model), price)
    lookup = { byKey, asked: new Map() }
    lookups.set(prices, lookup)
  }
  if (lookup.asked.has(model)) return lookup.asked.get(model)
  const found = lookup.byKey.get(modelKey(model))
  lookup.asked.set(model, found)
  return found
}

// ---- costs -------------------------------------------------------------------------------------

// Nano-dollars: enough for any price table, and stored costs read as written.
const roundUsd = (usd: number) => Math.round(usd * 1e9) / 1e9

/**
 * What a usage cost at a model's prices, or null when it cannot be told: no
 * price row, no count on the input or on the output side, or tokens of a kind
 * the row has no price for. Input tokens the split does not cover are priced as
 * text (the prompt), output tokens it does not cover as image (what the images
 * APIs answer with).
 */
export function costOfUsage(usage: unknown, price: ModelPrice | undefined): number | null {
  if (!price || !isRecord(usage)) return null
  const inputTotal = tokenCount(usage.inputTokens)
  const inputText = tokenCount(usage.inputTextTokens)
  const inputImage = tokenCount(usage.inputImageTokens)
  const outputTotal = tokenCount(usage.outputTokens)
  const outputImage = tokenCount(usage.outputImageTokens)
  const outputText = tokenCount(usage.outputTextTokens)
  const inputKnown = inputTotal !== undefined || inputText !== undefined || inputImage !== undefined
  const outputKnown = outputTotal !== undefined || outputImage !== undefined || outputText !== undefined
  if (!inputKnown || !outputKnown) return null
  const inputSplit = (inputText ?? 0) + (inputImage ?? 0)
  const outputSplit = (outputImage ?? 0) + (outputText ?? 0)
  const textIn = (inputText ?? 0) + Math.max(0, (inputTotal ?? 0) - inputSplit)
  const imageOut = (outputImage ?? 0) + Math.max(0, (outputTotal ?? 0) - outputSplit)
  let usd = 0
  for (const [tokens, perMillion] of [
    [textIn, price.textInput],
    [inputImage ?? 0, price.imageInput],
    [imageOut, price.imageOutput],
    [outputText ?? 0, price.textOutput],
  ] as const) {
    if (tokens === 0) continue
    if (perMillion === null) return null
    usd += (tokens * perMillion) / 1e6
  }
  return roundUsd(usd)
}

export type SpendTask = Pick<TaskRecord, 'status' | 'apiModel' | 'usage' | 'costUsd' | 'billedModel'>

// The model the task's usage was billed to.
export function pricedModel(task: Pick<TaskRecord, 'apiModel' | 'billedModel'>): string {
  return typeof task.billedModel === 'string' && task.billedModel.trim() !== '' ? task.billedModel : task.apiModel
}

export interface TaskCost {
  usd: number
  // Worked out from today's table: the task ended without a cost.
  estimated: boolean
}

/** The cost stored when the task ended, else one from today's table, else null. */
export function taskCost(task: SpendTask, prices: readonly ModelPrice[]): TaskCost | null {
  const stored = task.costUsd
  if (typeof stored === 'number' && Number.isFinite(stored) && stored >= 0) return { usd: stored, estimated: false }
  if (!isRecord(task.usage)) return null
  const usd = costOfUsage(task.usage, findModelPrice(prices, pricedModel(task)))
  return usd === null ? null : { usd, estimated: true }
}

export interface RunSpend {
  usage?: TokenUsage
  costUsd?: number | null
  billedModel?: string
}

/**
 * The usage fields of a task after a run that reported `usage` for `model`:
 * the run's usage and cost at today's prices added to what the task already
 * held (each run was paid for). Nothing when the run reported no usage.
 */
export function spendAfterRun(
  task: Pick<TaskRecord, 'apiModel' | 'usage' | 'costUsd' | 'billedModel'>,
  run: { usage?: TokenUsage; model?: string },
  prices: readonly ModelPrice[],
): RunSpend {
  const runUsage = normalizeUsage(run.usage)
  if (!runUsage) return {}
  const model = run.model?.trim() || pricedModel(task)
  const runCost = costOfUsage(runUsage, findModelPrice(prices, model))
  const before = normalizeUsage(task.usage)
  if (!before) return { usage: runUsage, costUsd: runCost, billedModel: model }
  const beforeCost = typeof task.costUsd === 'number' && Number.isFinite(task.costUsd) ? task.costUsd : null
  return {
    usage: addUsage(before, runUsage),
    costUsd: beforeCost !== null && runCost !== null ? roundUsd(beforeCost + runCost) : null,
    billedModel: model,
  }
}

// ---- totals ------------------------------------------------------------------------------------

export interface SpendTotals {
  usd: number
  // Tasks with a cost, stored or from today's table.
  pricedTasks: number
  // Tasks that were paid for but have no cost: finished without usage, or whose model has no price.
  unpricedTasks: number
  // Some of the sum comes from today's table.
  estimated: boolean
}

export function spendTotals(tasks: readonly SpendTask[], prices: readonly ModelPrice[]): SpendTotals {
  let usd = 0
  let pricedTasks = 0
  let unpricedTasks = 0
  let estimated = false
  for (const task of tasks) {
    const cost = taskCost(task, prices)
    if (cost) {
      usd += cost.usd
      pricedTasks += 1
      if (cost.estimated) estimated = true
    } else if (task.status === 'done' || isRecord(task.usage)) {
      unpricedTasks += 1
    }
  }
  return { usd, pricedTasks, unpricedTasks, estimated }
}

// ---- texts -------------------------------------------------------------------------------------

export const ESTIMATE_MARK = '≈'

/** "$3.42" from a dollar up, "$0.184" below, more places for fractions of a cent. */
export function formatUsd(usd: number): string {
  if (!Number.isFinite(usd) || usd <= 0) return '$0.00'
  if (usd >= 0.9995) return `$${usd.toFixed(2)}`
  const places = usd >= 0.01 ? 3 : Math.min(6, 1 - Math.floor(Math.log10(usd)))
  return `$${usd.toFixed(places)}`
}

export function costText(cost: TaskCost): string {
  return `${cost.estimated ? ESTIMATE_MARK : ''}${formatUsd(cost.usd)}`
}

export const SPEND_ESTIMATE_HINT = '按当前价格表估算'

export function totalsText(totals: SpendTotals): string {
  return `合计 ${totals.estimated ? ESTIMATE_MARK : ''}${formatUsd(totals.usd)} · ${totals.pricedTasks} 个任务`
}

export function unpricedText(count: number): string {
  return `另有 ${count} 个任务未计价`
}

const grouped = new Intl.NumberFormat('en-US')

/** The parts of the detail view's usage row: input with its split, output with its split. */
export function usageParts(usage: TokenUsage): string[] {
  const side = (label: string, total: number | undefined, split: [string, number | undefined][]) => {
    const known = split.filter((entry): entry is [string, number] => entry[1] !== undefined)
    if (total === undefined && known.length === 0) return null
    const detail = known.map(([name, count]) => `${name} ${grouped.format(count)}`).join(' · ')
    const head = total === undefined ? label : `${label} ${grouped.format(total)} tokens`
    return detail ? `${head}（${detail}）` : head
  }
  const parts = [
    side('输入', usage.inputTokens, [
      ['文本', usage.inputTextTokens],
      ['图片', usage.inputImageTokens],
    ]),
    side('输出', usage.outputTokens, [
      ['图片', usage.outputImageTokens],
      ['文本', usage.outputTextTokens],
    ]),
  ].filter((part): part is string => part !== null)
  if (parts.length === 0 && usage.totalTokens !== undefined) parts.push(`共 ${grouped.format(usage.totalTokens)} tokens`)
  return parts
}
