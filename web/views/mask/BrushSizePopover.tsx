// The vertical brush-size slider, floating above its button on the page body.
import { useLayoutEffect, useRef, useState, type RefObject } from 'react'
import { createPortal } from 'react-dom'
import { MAX_BRUSH_SIZE, MIN_BRUSH_SIZE, clampBrushSize } from './geometry'

const GAP = 8

export interface BrushSizePopoverProps {
  anchor: RefObject<HTMLElement | null>
  value: number
  onChange(size: number): void
  onClose(): void
}

export function BrushSizePopover({ anchor, value, onChange, onClose }: BrushSizePopoverProps) {
  const popover = useRef<HTMLDivElement>(null)
  const [position, setPosition] = useState<{ left: number; bottom: number } | null>(null)

  useLayoutEffect(() => {
    const place = () => {
      const button = anchor.current
      const box = popover.current
      if (!button || !box) return
      const rect = button.getBoundingClientRect()
      setPosition({
        left: rect.left + rect.width / 2 - box.offsetWidth / 2,
        bottom: window.innerHeight - rect.top + GAP,
      })
    }
    place()
    window.addEventListener('resize', place)
    return () => window.removeEventListener('resize', place)
  }, [anchor])

  // A press outside the popover and its button closes it; the button toggles by itself.
  useLayoutEffect(() => {
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node | null
      if (!target) return
      if (popover.current?.contains(target) || anchor.current?.contains(target)) return
      onClose()
    }
    document.addEventListener('pointerdown', onPress, true)
    return () => document.removeEventListener('pointerdown', onPress, true)
  }, [anchor, onClose])

  return createPortal(
    <div
      ref={popover}
      className="fixed z-[100] flex flex-col items-center gap-2 rounded-panel border border-line bg-panel-solid px-2 py-3 shadow-pop animate-dropdown-in"
      style={position ? { left: position.left, bottom: position.bottom } : { visibility: 'hidden', left: 0, bottom: 0 }}
      data-no-drag-select
    >
      <span className="font-mono text-xs tabular-nums text-muted">{value}</span>
      <input
        type="range"
        aria-label="笔刷大小"
        min={MIN_BRUSH_SIZE}
        max={MAX_BRUSH_SIZE}
        step={1}
        value={value}
        onChange={(event) => onChange(clampBrushSize(Number(event.target.value)))}
        className="h-40 w-6 cursor-pointer accent-accent [direction:rtl] [writing-mode:vertical-lr]"
      />
    </div>,
    document.body,
  )
}
