// The price table of the General tab: one row per model name, four prices in
// US dollars per million tokens, empty for "–" (no price). A task's cost is
// worked out from it when the task ends; editing it never rewrites those.
import { clsx } from 'clsx'
import { Plus, Trash2 } from 'lucide-react'
import { useState } from 'react'
import { useStore } from 'zustand'
import {
  DEFAULT_MODEL_PRICES,
  modelKey,
  parsePrice,
  PRICE_COLUMNS,
  PRICE_TABLE_TITLE,
  type ModelPrice,
  type PriceColumn,
} from '../../core/spend'
import { appStore } from '../../core/store'
import { Button, IconButton } from '../widgets/Button'
import { Card } from './fields'

export const PRICE_TABLE_NOTE = '留空表示没有该项价格；没有价格的模型只显示 tokens。改价不会改写已记录的花费，未记录花费的任务按当前价格显示“≈”。'
export const RESTORE_PRICES_TEXT = '恢复默认价格'
export const NEW_MODEL_LABEL = '新模型名称'
export const ADD_MODEL_TEXT = '添加'

const fieldBase =
  'w-full min-w-0 rounded-control border border-line bg-field px-2 font-mono text-[13px] text-ink ' +
  'placeholder:text-muted/70 transition-colors hover:border-muted/60 focus:border-accent focus:outline-2 focus:outline-offset-0 focus:outline-accent/25'
const cellInput = clsx(fieldBase, 'h-8 text-right tabular-nums aria-invalid:border-danger aria-invalid:focus:outline-danger/25')

function setPrices(modelPrices: readonly ModelPrice[]) {
  appStore.getState().setSettings({ modelPrices })
}

// What is typed stays while the field has focus; a value that reads as a price
// is stored at once, anything else is marked and not stored.
function PriceCell({ value, label, onChange }: { value: number | null; label: string; onChange(value: number | null): void }) {
  const [draft, setDraft] = useState<string | null>(null)
  const shown = draft ?? (value === null ? '' : String(value))
  const invalid = draft !== null && parsePrice(draft) === undefined
  return (
    <input
      type="text"
      inputMode="decimal"
      placeholder="–"
      aria-label={label}
      aria-invalid={invalid || undefined}
      value={shown}
      className={cellInput}
      onChange={(event) => {
        setDraft(event.target.value)
        const parsed = parsePrice(event.target.value)
        if (parsed !== undefined && parsed !== value) onChange(parsed)
      }}
      onBlur={() => setDraft(null)}
    />
  )
}

export function PriceTable() {
  const prices = useStore(appStore, (state) => state.settings.modelPrices)
  const [newModel, setNewModel] = useState('')
  const wanted = newModel.trim()
  const canAdd = wanted !== '' && !prices.some((row) => modelKey(row.model) === modelKey(wanted))

  const change = (row: ModelPrice, column: PriceColumn, value: number | null) =>
    setPrices(prices.map((entry) => (entry === row ? { ...entry, [column]: value } : entry)))
  const add = () => {
    if (!canAdd) return
    setPrices([...prices, { model: wanted, textInput: null, imageInput: null, imageOutput: null, textOutput: null }])
    setNewModel('')
  }

  return (
    <Card
      title={PRICE_TABLE_TITLE}
      action={
        <Button variant="ghost" size="sm" disabled={prices === DEFAULT_MODEL_PRICES} onClick={() => setPrices(DEFAULT_MODEL_PRICES)}>
          {RESTORE_PRICES_TEXT}
        </Button>
      }
    >
      <p className="mb-3 text-xs leading-5 text-muted">{PRICE_TABLE_NOTE}</p>
      <div className="relative -mx-1 overflow-x-auto px-1" data-price-table>
        <table className="w-full min-w-[460px] border-separate border-spacing-x-1.5 border-spacing-y-1 text-left">
          <thead>
            <tr className="text-xs text-muted">
              <th scope="col" className="font-medium">
                模型
              </th>
              {PRICE_COLUMNS.map((column) => (
                <th key={column.key} scope="col" className="w-[17%] text-right font-medium">
                  {column.label}
                </th>
              ))}
              <th scope="col" className="w-8">
                <span className="sr-only">删除</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {prices.map((row) => (
              <tr key={modelKey(row.model)} data-price-row={row.model}>
                <th scope="row" className="max-w-40 truncate font-mono text-[13px] font-normal text-ink" title={row.model}>
                  {row.model}
                </th>
                {PRICE_COLUMNS.map((column) => (
                  <td key={column.key}>
                    <PriceCell
                      value={row[column.key]}
                      label={`${row.model} ${column.label}`}
                      onChange={(value) => change(row, column.key, value)}
                    />
                  </td>
                ))}
                <td>
                  <IconButton
                    size="sm"
                    label={`删除 ${row.model} 的价格`}
                    icon={<Trash2 />}
                    onClick={() => setPrices(prices.filter((entry) => entry !== row))}
                  />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <form
        className="mt-3 flex gap-2"
        onSubmit={(event) => {
          event.preventDefault()
          add()
        }}
      >
        <input
          type="text"
          aria-label={NEW_MODEL_LABEL}
          placeholder={NEW_MODEL_LABEL}
          value={newModel}
          onChange={(event) => setNewModel(event.target.value)}
          className={clsx(fieldBase, 'h-9 max-w-64')}
        />
        <Button type="submit" variant="secondary" size="sm" className="h-9" disabled={!canAdd}>
          <Plus className="size-4" aria-hidden="true" />
          {ADD_MODEL_TEXT}
        </Button>
      </form>
    </Card>
  )
}
