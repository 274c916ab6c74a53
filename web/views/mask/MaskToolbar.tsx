// The floating toolbar under the picture: brush and eraser, the brush size with its slider,
// undo and redo, resetting the view and clearing the mask.
import { clsx } from 'clsx'
import { Brush, Eraser, Maximize, Redo2, Trash2, Undo2 } from 'lucide-react'
import { useRef, type ReactNode } from 'react'
import { IconButton } from '../widgets/Button'
import { BrushSizePopover } from './BrushSizePopover'
import type { MaskTool } from './maskPainter'

export interface MaskToolbarProps {
  tool: MaskTool
  onToolChange(tool: MaskTool): void
  brushSize: number
  onBrushSizeChange(size: number): void
  sliderOpen: boolean
  onSliderOpenChange(open: boolean): void
  canEdit: boolean
  undoCount: number
  redoCount: number
  viewChanged: boolean
  onUndo(): void
  onRedo(): void
  onResetView(): void
  onClear(): void
}

export function MaskToolbar(props: MaskToolbarProps) {
  const { tool, onToolChange, brushSize, sliderOpen, onSliderOpenChange, canEdit } = props
  const sizeButton = useRef<HTMLButtonElement>(null)
  return (
    <div
      className="absolute bottom-4 left-1/2 flex -translate-x-1/2 items-center gap-1 rounded-panel border border-line bg-panel-solid p-1.5 shadow-panel"
      role="toolbar"
      aria-label="遮罩工具"
    >
      <ToolToggle label="画笔" active={tool === 'brush'} disabled={!canEdit} onClick={() => onToolChange('brush')}>
        <Brush />
      </ToolToggle>
      <ToolToggle label="橡皮" active={tool === 'eraser'} disabled={!canEdit} onClick={() => onToolChange('eraser')}>
        <Eraser />
      </ToolToggle>
      <button
        ref={sizeButton}
        type="button"
        title="调节笔刷大小"
        aria-label={`笔刷大小 ${brushSize}`}
        aria-expanded={sliderOpen}
        disabled={!canEdit}
        onClick={() => onSliderOpenChange(!sliderOpen)}
        className={clsx(
          'h-10 min-w-12 rounded-control px-2 font-mono text-sm tabular-nums transition-colors',
          'focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent disabled:cursor-not-allowed disabled:opacity-50',
          sliderOpen ? 'bg-accent-soft text-accent' : 'text-ink hover:enabled:bg-subtle',
        )}
      >
        {brushSize}
      </button>
      <IconButton
        label="撤销"
        icon={<StepCount icon={<Undo2 />} count={props.undoCount} />}
        onClick={props.onUndo}
        disabled={!canEdit || props.undoCount === 0}
      />
      <IconButton
        label="重做"
        icon={<StepCount icon={<Redo2 />} count={props.redoCount} />}
        onClick={props.onRedo}
        disabled={!canEdit || props.redoCount === 0}
      />
      <span className="mx-1 h-6 w-px bg-line" aria-hidden="true" />
      <IconButton label="重置视图" icon={<Maximize />} onClick={props.onResetView} disabled={!props.viewChanged} />
      <IconButton label="清空遮罩" icon={<Trash2 />} variant="danger-ghost" onClick={props.onClear} disabled={!canEdit} />
      {sliderOpen && (
        // On the page body, above its button.
        <BrushSizePopover
          anchor={sizeButton}
          value={brushSize}
          onChange={props.onBrushSizeChange}
          onClose={() => onSliderOpenChange(false)}
        />
      )}
    </div>
  )
}

// An undo or redo icon with the number of steps it can take, in the button's corner. The
// button's name stays the plain action; the number is what a look at the toolbar tells.
function StepCount({ icon, count }: { icon: ReactNode; count: number }) {
  return (
    <>
      {icon}
      {count > 0 && (
        <span
          aria-hidden="true"
          className="pointer-events-none absolute -top-0.5 -right-0.5 min-w-4 rounded-full bg-bubble px-1 font-mono text-[10px] leading-4 text-bubble-ink tabular-nums"
          data-step-count
        >
          {count}
        </span>
      )}
    </>
  )
}

function ToolToggle({
  label,
  active,
  disabled,
  onClick,
  children,
}: {
  label: string
  active: boolean
  disabled: boolean
  onClick(): void
  children: ReactNode
}) {
  return (
    <IconButton
      label={label}
      icon={children}
      aria-pressed={active}
      variant={active ? 'primary' : 'ghost'}
      disabled={disabled}
      onClick={onClick}
    />
  )
}
