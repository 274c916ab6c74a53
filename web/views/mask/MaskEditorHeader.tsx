// The editor's title bar: cancel, the title with its help, and removing or saving the mask.
import { CircleHelp, X } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { Button, IconButton } from '../widgets/Button'
import { Tooltip } from '../widgets/Tooltip'

const HELP_TEXT = '根据官方文档说明，此功能仅基于提示词，无法完全控制模型编辑区域'
const HELP_HOLD_MS = 450

export interface MaskEditorHeaderProps {
  hasDraft: boolean
  saving: boolean
  canSave: boolean
  onCancel(): void
  onRemove(): void
  onSave(): void
}

export function MaskEditorHeader({ hasDraft, saving, canSave, onCancel, onRemove, onSave }: MaskEditorHeaderProps) {
  return (
    <div className="safe-area-x safe-area-top flex shrink-0 items-center justify-between gap-3 border-b border-line bg-panel">
      <div className="flex min-h-14 items-center gap-1.5">
        <IconButton label="取消" icon={<X />} onClick={onCancel} disabled={saving} data-modal-close />
        <h2 id="mask-editor-title" className="text-base font-semibold">
          编辑遮罩
        </h2>
        <HelpButton />
      </div>
      <div className="flex items-center gap-2">
        {hasDraft && (
          <Button variant="danger-ghost" size="sm" onClick={onRemove} disabled={saving} data-mask-remove>
            移除遮罩
          </Button>
        )}
        <Button variant="primary" size="sm" onClick={onSave} disabled={!canSave} data-mask-save>
          {saving ? '保存中...' : '保存'}
        </Button>
      </div>
    </div>
  )
}

// Shows on hover or click, and on touch after a short hold.
function HelpButton() {
  const [visible, setVisible] = useState(false)
  const holdTimer = useRef<number | null>(null)
  const clearHoldTimer = () => {
    if (holdTimer.current !== null) window.clearTimeout(holdTimer.current)
    holdTimer.current = null
  }
  useEffect(() => clearHoldTimer, [])

  return (
    <button
      type="button"
      aria-label="遮罩编辑说明"
      title="遮罩编辑说明"
      className="relative inline-flex size-8 items-center justify-center rounded-full text-muted hover:text-ink focus-visible:outline-2 focus-visible:outline-accent"
      onMouseEnter={() => setVisible(true)}
      onMouseLeave={() => setVisible(false)}
      onClick={() => setVisible(true)}
      onTouchStart={() => {
        clearHoldTimer()
        holdTimer.current = window.setTimeout(() => setVisible(true), HELP_HOLD_MS)
      }}
      onTouchEnd={clearHoldTimer}
      onTouchCancel={() => {
        clearHoldTimer()
        setVisible(false)
      }}
    >
      <CircleHelp className="size-4" />
      <Tooltip visible={visible} className="max-w-64 whitespace-normal">
        {HELP_TEXT}
      </Tooltip>
    </button>
  )
}
