// The parameters of the current provider type. Every change stores exactly
// the one member it changes.
import { clsx } from 'clsx'
import { useEffect, useRef, useState, type ReactNode } from 'react'
import { useStore } from 'zustand'
import {
  adbQualityOptions,
  geminiAspectRatioOptions,
  qualityOptions,
  type GenerationParams,
} from '../../core/settings'
import { normalizeSizeText } from '../../core/sizes'
import { appStore } from '../../core/store'
import { dismissTooltips } from '../../core/tooltips'
import { DropdownSelect, type DropdownOption } from '../widgets/DropdownSelect'
import { Tooltip } from '../widgets/Tooltip'
import { commitCompressionText, commitCountText, countExceedsLimit, countHintText } from './composerRules'
import { useHoldHint } from './useHoldHint'

const COUNT_HINT_MS = 2000
const COMPRESSION_HINT = '仅 JPEG 和 WebP 支持压缩率'

const plain = (values: readonly string[]): DropdownOption[] => values.map((value) => ({ label: value, value }))
const FORMAT_OPTIONS: DropdownOption[] = [
  { label: 'PNG', value: 'png' },
  { label: 'JPEG', value: 'jpeg' },
  { label: 'WebP', value: 'webp' },
]
const MODERATION_OPTIONS = plain(['auto', 'low'])
const GEMINI_RATIO_OPTIONS = plain(geminiAspectRatioOptions)
const GEMINI_RESOLUTION_OPTIONS: DropdownOption[] = [
  { label: '512', value: '512' },
  { label: '1K', value: '1k' },
  { label: '2K', value: '2k' },
  { label: '4K', value: '4k' },
]
const GEMINI_VARIANT_OPTIONS: DropdownOption[] = [
  { label: 'Pro · 高质量', value: 'pro' },
  { label: 'Flash · 高速', value: 'flash' },
]

export const controlClass =
  'h-10 w-full rounded-control border border-line bg-field px-2.5 text-sm text-ink outline-none transition-colors focus:border-accent focus:ring-2 focus:ring-accent-soft disabled:cursor-not-allowed disabled:opacity-50'

function set<K extends keyof GenerationParams>(key: K, value: GenerationParams[K]) {
  appStore.getState().setParams({ [key]: value } as Partial<GenerationParams>)
}

function Field({ label, htmlFor, children }: { label: string; htmlFor: string; children: ReactNode }) {
  return (
    <div className="min-w-0">
      <label htmlFor={htmlFor} className="mb-1 block text-[11px] font-medium text-muted">
        {label}
      </label>
      {children}
    </div>
  )
}

// A number field whose text is free while typing; a text the browser cannot
// read as a number reaches the commit rules as "NaN".
function fieldText(input: HTMLInputElement): string {
  return input.validity.badInput ? 'NaN' : input.value
}

function CompressionField({ value, format }: { value: number | null; format: string }) {
  const [text, setText] = useState(value === null ? '' : String(value))
  const hint = useHoldHint()
  useEffect(() => setText(value === null ? '' : String(value)), [value])
  return (
    <div className="relative" {...hint.handlers}>
      <input
        id="param-compression"
        type="number"
        min={0}
        max={100}
        placeholder="0-100"
        disabled={format === 'png'}
        value={text}
        onChange={(event) => setText(event.target.value)}
        onBlur={(event) => {
          const committed = commitCompressionText(fieldText(event.currentTarget), value)
          set('output_compression', committed)
          setText(committed === null ? '' : String(committed))
        }}
        className={clsx(controlClass, 'font-mono')}
      />
      <Tooltip visible={hint.visible}>{COMPRESSION_HINT}</Tooltip>
    </div>
  )
}

function CountField({ value, limit }: { value: number; limit: number }) {
  const [text, setText] = useState(String(value))
  const [hintVisible, setHintVisible] = useState(false)
  const hintTimer = useRef<ReturnType<typeof setTimeout> | null>(null)
  const input = useRef<HTMLInputElement>(null)
  useEffect(() => setText(String(value)), [value])

  const showHint = () => {
    if (hintTimer.current !== null) clearTimeout(hintTimer.current)
    setHintVisible(true)
    hintTimer.current = setTimeout(() => {
      hintTimer.current = null
      setHintVisible(false)
    }, COUNT_HINT_MS)
  }
  const hideHint = () => {
    if (hintTimer.current !== null) clearTimeout(hintTimer.current)
    hintTimer.current = null
    setHintVisible(false)
  }
  useEffect(() => () => {
    if (hintTimer.current !== null) clearTimeout(hintTimer.current)
  }, [])

  // Wheel steps need a listener that may cancel them.
  const atLimitRef = useRef(false)
  atLimitRef.current = Number(text) >= limit
  useEffect(() => {
    const element = input.current
    if (!element) return
    const onWheel = (event: WheelEvent) => {
      if (document.activeElement === element && event.deltaY < 0 && atLimitRef.current) {
        event.preventDefault()
        showHintRef.current()
      }
    }
    element.addEventListener('wheel', onWheel, { passive: false })
    return () => element.removeEventListener('wheel', onWheel)
  }, [])
  const showHintRef = useRef(showHint)
  showHintRef.current = showHint

  return (
    <div className="relative">
      <input
        ref={input}
        id="param-count"
        type="number"
        min={1}
        max={limit}
        value={text}
        onChange={(event) => {
          const next = event.target.value
          setText(next)
          if (countExceedsLimit(next, limit)) showHint()
          else hideHint()
        }}
        onKeyDown={(event) => {
          if (event.key === 'ArrowUp' && Number(event.currentTarget.value) >= limit) {
            event.preventDefault()
            showHint()
          }
        }}
        onBlur={(event) => {
          const committed = commitCountText(fieldText(event.currentTarget), value, limit)
          set('n', committed)
          setText(String(committed))
        }}
        className={clsx(controlClass, 'font-mono')}
      />
      <Tooltip visible={hintVisible}>{countHintText(limit)}</Tooltip>
    </div>
  )
}

export interface ParamControlsProps {
  gemini: boolean
  restrictedQuality: boolean
  countLimit: number
  onOpenSizePicker(): void
  className?: string
}

export function ParamControls({ gemini, restrictedQuality, countLimit, onOpenSizePicker, className }: ParamControlsProps) {
  const params = useStore(appStore, (state) => state.params)
  const count = (
    <Field label="数量" htmlFor="param-count">
      <CountField value={params.n} limit={countLimit} />
    </Field>
  )
  if (gemini) {
    return (
      <div className={className} data-param-grid="gemini">
        <Field label="比例" htmlFor="param-gemini-ratio">
          <DropdownSelect id="param-gemini-ratio" value={params.geminiAspectRatio} options={GEMINI_RATIO_OPTIONS} onChange={(value) => set('geminiAspectRatio', value)} />
        </Field>
        <Field label="分辨率" htmlFor="param-gemini-resolution">
          <DropdownSelect id="param-gemini-resolution" value={params.geminiResolution} options={GEMINI_RESOLUTION_OPTIONS} onChange={(value) => set('geminiResolution', value)} />
        </Field>
        <Field label="模型" htmlFor="param-gemini-variant">
          <DropdownSelect id="param-gemini-variant" value={params.geminiVariant} options={GEMINI_VARIANT_OPTIONS} onChange={(value) => set('geminiVariant', value)} />
        </Field>
        {count}
      </div>
    )
  }
  const size = normalizeSizeText(params.size) || 'auto'
  return (
    <div className={className} data-param-grid="openai">
      <Field label="尺寸" htmlFor="param-size">
        <button
          id="param-size"
          type="button"
          title="选择尺寸"
          className={clsx(controlClass, 'truncate text-left font-mono hover:bg-subtle')}
          onClick={() => {
            dismissTooltips()
            onOpenSizePicker()
          }}
        >
          {size}
        </button>
      </Field>
      <Field label="质量" htmlFor="param-quality">
        <DropdownSelect
          id="param-quality"
          value={params.quality}
          options={plain(restrictedQuality ? adbQualityOptions : qualityOptions)}
          onChange={(value) => set('quality', value)}
        />
      </Field>
      <Field label="格式" htmlFor="param-format">
        <DropdownSelect id="param-format" value={params.output_format} options={FORMAT_OPTIONS} onChange={(value) => set('output_format', value)} />
      </Field>
      <Field label="压缩率" htmlFor="param-compression">
        <CompressionField value={params.output_compression} format={params.output_format} />
      </Field>
      <Field label="审核" htmlFor="param-moderation">
        <DropdownSelect id="param-moderation" value={params.moderation} options={MODERATION_OPTIONS} onChange={(value) => set('moderation', value)} />
      </Field>
      {count}
    </div>
  )
}
