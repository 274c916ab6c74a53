// The size picker: automatic, a base resolution with an aspect ratio, or
// explicit width and height, with the size that will actually be sent.
import { clsx } from 'clsx'
import { Info, X, Zap } from 'lucide-react'
import { useMemo, useState, type ReactNode } from 'react'
import { ratioOptions, sizeRulesText, sizeTiers } from '../../core/sizes'
import { useHoldHint } from '../composer/useHoldHint'
import { Button } from '../widgets/Button'
import { ModalFrame } from '../widgets/ModalFrame'
import { Tooltip } from '../widgets/Tooltip'
import { onTabListKeyDown } from '../widgets/tabKeys'
import { useScrollLock } from '../widgets/scrollLock'
import {
  CUSTOM_RATIO,
  customRatioInvalid,
  initialSizePickerState,
  showsAdjustmentWarning,
  sizePickerResult,
  type SizeMode,
  type SizePickerState,
} from './sizePickerState'

export interface SizePickerDialogProps {
  currentSize: string
  onSelect(size: string): void
  onClose(): void
  allowAuto?: boolean
}

const MODES: readonly { mode: SizeMode; label: string }[] = [
  { mode: 'auto', label: '自动' },
  { mode: 'ratio', label: '按比例' },
  { mode: 'resolution', label: '自定义宽高' },
]

function Choice({ active, onClick, children, className }: { active: boolean; onClick(): void; children: ReactNode; className?: string }) {
  return (
    <button
      type="button"
      aria-pressed={active}
      onClick={onClick}
      className={clsx(
        'h-9 rounded-control border text-sm font-medium transition-colors focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent',
        active ? 'border-accent bg-accent-soft text-accent' : 'border-line bg-field text-ink hover:bg-subtle',
        className,
      )}
    >
      {children}
    </button>
  )
}

const fieldClass =
  'h-10 w-full rounded-control border bg-field px-3 text-sm text-ink outline-none transition-colors placeholder:text-muted/70 focus:border-accent focus:ring-2 focus:ring-accent-soft'

function DimensionField({ label, value, onChange }: { label: string; value: string; onChange(value: string): void }) {
  return (
    <label className="flex-1">
      <span className="mb-1.5 block text-xs text-muted">{label}</span>
      <input
        type="number"
        inputMode="numeric"
        value={value}
        placeholder="例如 1024"
        onChange={(event) => onChange(event.target.value)}
        className={clsx(fieldClass, 'border-line font-mono')}
      />
    </label>
  )
}

function RulesText() {
  return (
    <>
      <p>{sizeRulesText[0]}</p>
      <p>{sizeRulesText[1]}</p>
    </>
  )
}

export function SizePickerDialog({ currentSize, onSelect, onClose, allowAuto = true }: SizePickerDialogProps) {
  const [state, setState] = useState<SizePickerState>(() => initialSizePickerState(currentSize, allowAuto))
  const result = useMemo(() => sizePickerResult(state), [state])
  const warning = showsAdjustmentWarning(state, result)
  const hint = useHoldHint()
  useScrollLock(true)

  const update = (patch: Partial<SizePickerState>) => setState((previous) => ({ ...previous, ...patch }))
  const modes = allowAuto ? MODES : MODES.filter((entry) => entry.mode !== 'auto')

  return (
    <ModalFrame
      layerClassName="z-[70] p-4"
      onBackdropClick={onClose}
      labelledBy="size-picker-title"
      className="flex w-full max-w-md flex-col rounded-panel border border-line bg-panel-solid shadow-panel animate-dialog-in"
    >
      <div className="flex items-start justify-between gap-3 px-5 pt-5">
        <div>
          <h2 id="size-picker-title" className="text-base font-semibold text-ink">
            设置图像尺寸
          </h2>
          <p className="mt-0.5 text-xs text-muted">
            当前：<span className="font-mono">{currentSize || 'auto'}</span>
          </p>
        </div>
        <button
          type="button"
          aria-label="关闭"
          data-modal-close
          onClick={onClose}
          className="-mt-1 -mr-1 inline-flex size-8 items-center justify-center rounded-control text-muted hover:bg-subtle hover:text-ink focus-visible:outline-2 focus-visible:outline-accent"
        >
          <X className="size-4" />
        </button>
      </div>

      <div
        className="mx-5 mt-4 flex rounded-control bg-subtle p-1"
        role="tablist"
        aria-label="尺寸方式"
        onKeyDown={(event) => onTabListKeyDown(event, (index) => update({ mode: modes[index].mode }))}
      >
        {modes.map(({ mode, label }) => (
          <button
            key={mode}
            type="button"
            role="tab"
            aria-selected={state.mode === mode}
            tabIndex={state.mode === mode ? 0 : -1}
            onClick={() => update({ mode })}
            className={clsx(
              'h-8 flex-1 rounded-[0.5rem] text-sm font-medium transition-colors focus-visible:outline-2 focus-visible:outline-offset-1 focus-visible:outline-accent',
              state.mode === mode ? 'bg-panel-solid text-ink shadow-sm' : 'text-muted hover:text-ink',
            )}
          >
            {label}
          </button>
        ))}
      </div>

      <div className="mt-3 h-80 overflow-y-auto px-5 py-2">
        {state.mode === 'auto' && (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-center">
            <span className="flex size-12 items-center justify-center rounded-full bg-accent-soft text-accent">
              <Zap className="size-6" />
            </span>
            <p className="text-sm font-semibold text-ink">自动尺寸</p>
            <p className="text-xs leading-relaxed text-muted">
              不向模型传递具体的分辨率参数
              <br />
              由模型自己决定生成尺寸
            </p>
          </div>
        )}
        {state.mode === 'ratio' && (
          <div className="space-y-4">
            <section>
              <h3 className="mb-2 text-xs font-medium text-muted">基准分辨率</h3>
              <div className="grid grid-cols-3 gap-2">
                {sizeTiers.map((tier) => (
                  <Choice key={tier} active={state.tier === tier} onClick={() => update({ tier })}>
                    {tier}
                  </Choice>
                ))}
              </div>
            </section>
            <section>
              <h3 className="mb-2 text-xs font-medium text-muted">图像比例</h3>
              <div className="grid grid-cols-4 gap-2">
                {ratioOptions.map((option) => (
                  <Choice key={option.value} active={state.ratio === option.value} onClick={() => update({ ratio: option.value })}>
                    {option.label}
                  </Choice>
                ))}
                <Choice
                  active={state.ratio === CUSTOM_RATIO}
                  onClick={() => update({ ratio: CUSTOM_RATIO })}
                  className="col-span-4"
                >
                  自定义比例
                </Choice>
              </div>
            </section>
            {state.ratio === CUSTOM_RATIO && (
              <label className="block">
                <span className="mb-1.5 block text-xs font-medium text-muted">输入自定义比例</span>
                <input
                  type="text"
                  value={state.customRatio}
                  placeholder="例如 5:4 / 2.39:1"
                  aria-invalid={customRatioInvalid(state)}
                  onChange={(event) => update({ customRatio: event.target.value })}
                  className={clsx(fieldClass, customRatioInvalid(state) ? 'border-danger' : 'border-line')}
                />
              </label>
            )}
          </div>
        )}
        {state.mode === 'resolution' && (
          <div className="space-y-4">
            <h3 className="text-xs font-medium text-muted">输入具体像素值</h3>
            <div className="flex items-end gap-2">
              <DimensionField label="宽度 (Width)" value={state.width} onChange={(width) => update({ width })} />
              <span className="pb-2.5 text-muted" aria-hidden="true">
                ×
              </span>
              <DimensionField label="高度 (Height)" value={state.height} onChange={(height) => update({ height })} />
            </div>
            <div className="flex gap-2 rounded-control bg-accent-soft p-3 text-xs leading-relaxed text-accent">
              <Info className="mt-0.5 size-4 shrink-0" />
              <div>
                <RulesText />
              </div>
            </div>
          </div>
        )}
      </div>

      <div className="mx-5 mt-2 flex items-center justify-between rounded-control border border-line bg-subtle px-4 py-3">
        <span className="text-xs text-muted">将使用</span>
        <span className="flex items-center gap-2">
          {result === '' ? (
            <span className="text-lg font-semibold text-danger">尺寸无效</span>
          ) : (
            <span className="font-mono text-lg font-semibold text-ink" data-size-result>
              {result}
            </span>
          )}
          {warning && (
            <span
              role="img"
              aria-label="尺寸已调整"
              className="relative inline-flex cursor-help text-amber-500"
              onClick={hint.show}
              {...hint.handlers}
            >
              <Info className="size-4" />
              <Tooltip visible={hint.visible}>
                <RulesText />
              </Tooltip>
            </span>
          )}
        </span>
      </div>

      <div className="grid grid-cols-2 gap-3 p-5">
        <Button onClick={onClose}>取消</Button>
        <Button
          variant="primary"
          disabled={result === ''}
          onClick={() => {
            onSelect(result)
            onClose()
          }}
        >
          确定
        </Button>
      </div>
    </ModalFrame>
  )
}
