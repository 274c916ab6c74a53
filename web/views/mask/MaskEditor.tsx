// The full-window layer in which a mask is painted over one reference image: the title bar,
// the stage with its floating toolbar, and the loading and saving behind them.
import { useCallback, useRef, useState } from 'react'
import { useStore } from 'zustand'
import { appStore } from '../../core/store'
import { useEscapeLayer } from '../widgets/escapeStack'
import { useFocusTrap } from '../widgets/focusTrap'
import { useScrollLock } from '../widgets/scrollLock'
import { DEFAULT_BRUSH_SIZE, isIdentityView } from './geometry'
import { MaskEditorHeader } from './MaskEditorHeader'
import type { MaskTool } from './maskPainter'
import { MaskStage } from './MaskStage'
import { MaskToolbar } from './MaskToolbar'
import { useMaskImage } from './useMaskImage'
import { confirmRemoveMask, useMaskSave } from './useMaskSave'
import { useMaskSurface, useMaskView } from './useMaskSurface'

// Tool and brush size outlive the layer for as long as the page lives.
export function MaskEditor() {
  const imageId = useStore(appStore, (state) => state.maskEditorImageId)
  const [tool, setTool] = useState<MaskTool>('brush')
  const [brushSize, setBrushSize] = useState(DEFAULT_BRUSH_SIZE)
  if (!imageId) return null
  return (
    <MaskEditorLayer
      key={imageId}
      imageId={imageId}
      tool={tool}
      onToolChange={setTool}
      brushSize={brushSize}
      onBrushSizeChange={setBrushSize}
    />
  )
}

interface LayerProps {
  imageId: string
  tool: MaskTool
  onToolChange(tool: MaskTool): void
  brushSize: number
  onBrushSizeChange(size: number): void
}

const NO_HISTORY = { undo: 0, redo: 0 }

function MaskEditorLayer({ imageId, tool, onToolChange, brushSize, onBrushSizeChange }: LayerProps) {
  const maskDraft = useStore(appStore, (state) => state.maskDraft)
  const hasDraft = maskDraft?.targetImageId === imageId
  const [counts, setCounts] = useState(NO_HISTORY)
  const [sliderOpen, setSliderOpen] = useState(false)
  const surface = useMaskSurface()
  const view = useMaskView(surface)

  const close = useCallback(() => appStore.getState().setMaskEditorImageId(null), [])
  const clearCounts = useCallback(() => setCounts(NO_HISTORY), [])
  const { prepared, loading } = useMaskImage(imageId, maskDraft, surface, {
    close,
    onHistoryCleared: clearCounts,
    onShown: view.reset,
  })
  const ready = prepared !== null && !loading
  const { saving, save } = useMaskSave(imageId, prepared, ready, surface.maskCanvas)
  const canEdit = ready && !saving
  const savingRef = useRef(saving)
  savingRef.current = saving

  useEscapeLayer(true, () => {
    if (!savingRef.current) close()
  })
  useScrollLock(true)
  const layer = useRef<HTMLDivElement>(null)
  useFocusTrap(true, layer)

  const updateCounts = () => {
    const painter = surface.painter.current
    setCounts({ undo: painter?.undoCount ?? 0, redo: painter?.redoCount ?? 0 })
  }

  const undo = () => {
    if (surface.painter.current?.undo()) {
      surface.overlay.schedule()
      updateCounts()
    }
  }

  const redo = () => {
    if (surface.painter.current?.redo()) {
      surface.overlay.schedule()
      updateCounts()
    }
  }

  const clearMask = () => {
    surface.painter.current?.clear()
    surface.overlay.schedule()
    updateCounts()
  }

  // The layer and its toolbar are opaque and unfiltered: a backdrop filter over a canvas
  // that repaints every frame costs a software-composited web view most of its frame.

  return (
    <div
      ref={layer}
      className="fixed inset-0 z-[80] flex flex-col bg-canvas animate-backdrop-in"
      data-no-drag-select
      role="dialog"
      aria-modal="true"
      aria-labelledby="mask-editor-title"
    >
      <MaskEditorHeader
        hasDraft={hasDraft}
        saving={saving}
        canSave={canEdit}
        onCancel={close}
        onRemove={confirmRemoveMask}
        onSave={() => void save()}
      />
      <MaskStage
        surface={surface}
        view={view}
        prepared={prepared}
        loading={loading}
        canEdit={canEdit}
        tool={tool}
        brushSize={brushSize}
        sliderOpen={sliderOpen}
        onPress={() => setSliderOpen(false)}
        onHistoryChange={updateCounts}
      >
        <MaskToolbar
          tool={tool}
          onToolChange={onToolChange}
          brushSize={brushSize}
          onBrushSizeChange={onBrushSizeChange}
          sliderOpen={sliderOpen}
          onSliderOpenChange={setSliderOpen}
          canEdit={canEdit}
          undoCount={counts.undo}
          redoCount={counts.redo}
          viewChanged={!isIdentityView(view.view)}
          onUndo={undo}
          onRedo={redo}
          onResetView={view.reset}
          onClear={clearMask}
        />
      </MaskStage>
    </div>
  )
}
