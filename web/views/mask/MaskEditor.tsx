// The full-window layer in which a mask is painted over one reference image.
import { clsx } from 'clsx'
import { Brush, CircleHelp, Eraser, Maximize, Redo2, Trash2, Undo2, X } from 'lucide-react'
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
} from 'react'
import { useStore } from 'zustand'
import { errorText, getImage } from '../../core/host'
import { imageAddress, servesImagesByAddress } from '../../core/imageAddress'
import { fullImageCache, loadImageDataUrl, storeImage } from '../../core/imageCache'
import { blobToDataUrl, canvasToBlob, loadImageElement } from '../../core/images'
import { appStore } from '../../core/store'
import { Button, IconButton } from '../widgets/Button'
import { Tooltip } from '../widgets/Tooltip'
import { useEscapeLayer } from '../widgets/escapeStack'
import { useScrollLock } from '../widgets/scrollLock'
import { BrushSizePopover } from './BrushSizePopover'
import {
  brushScreenRadius,
  canvasToArea,
  centroidAndDistance,
  clampView,
  clientToCanvas,
  DEFAULT_BRUSH_SIZE,
  fitAspect,
  IDENTITY_VIEW,
  isIdentityView,
  panView,
  pinchView,
  resetView,
  wheelZoomScale,
  zoomViewAbout,
  type PinchStart,
  type Point,
  type Size,
  type ViewTransform,
} from './geometry'
import { drawBrushCursor, drawOverlay, frameCoalescer, MaskPainter, type MaskTool } from './maskPainter'
import { drawSavedMask, prepareMaskEditImage, replaceInputImage, resizeNoticeText, type PreparedMaskImage } from './prepare'

export const MISSING_IMAGE_TEXT = '图片已不存在，无法编辑遮罩'
export const DRAFT_LOAD_FAILED_TEXT = '遮罩草稿加载失败，已重置为空白遮罩：'
const HELP_TEXT = '根据官方文档说明，此功能仅基于提示词，无法完全控制模型编辑区域'
const HELP_HOLD_MS = 450
// Room kept free under the image for the floating toolbar.
const TOOLBAR_ROOM = 88
const AREA_PADDING = 16
const PLACEHOLDER_WIDTH = 520

// Capture can be refused (a pointer the browser no longer tracks); painting works without it.
function capture(element: Element, pointerId: number): void {
  try {
    element.setPointerCapture(pointerId)
  } catch {
    // keep going uncaptured
  }
}

// Bumped on every opening and every closing: a save or a load that started
// under another number belongs to an editor that no longer exists.
let openingNumber = 0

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

interface PanState {
  pointerId: number
  start: Point
  view: ViewTransform
}

function MaskEditorLayer({ imageId, tool, onToolChange, brushSize, onBrushSizeChange }: LayerProps) {
  const maskDraft = useStore(appStore, (state) => state.maskDraft)
  const hasDraft = maskDraft?.targetImageId === imageId

  const [prepared, setPrepared] = useState<PreparedMaskImage | null>(null)
  const [loading, setLoading] = useState(true)
  const [saving, setSaving] = useState(false)
  const [view, setView] = useState<ViewTransform>(IDENTITY_VIEW)
  const [counts, setCounts] = useState({ undo: 0, redo: 0 })
  const [areaSize, setAreaSize] = useState<Size | null>(null)
  const [altHeld, setAltHeld] = useState(false)
  const [panning, setPanning] = useState(false)
  const [hovering, setHovering] = useState(false)
  const [sliderOpen, setSliderOpen] = useState(false)
  const [helpVisible, setHelpVisible] = useState(false)

  const areaRef = useRef<HTMLDivElement>(null)
  const viewportRef = useRef<HTMLDivElement>(null)
  const imageCanvasRef = useRef<HTMLCanvasElement>(null)
  const overlayCanvasRef = useRef<HTMLCanvasElement>(null)
  const maskCanvasRef = useRef<HTMLCanvasElement>(null)
  const cursorCanvasRef = useRef<HTMLCanvasElement>(null)
  const sizeButtonRef = useRef<HTMLButtonElement>(null)
  const painterRef = useRef<MaskPainter | null>(null)
  const openingRef = useRef(0)
  const saveNumberRef = useRef(0)
  const savingRef = useRef(false)
  const helpTimerRef = useRef<number | null>(null)

  // Pointer bookkeeping lives in refs: it changes on every move and must not re-render.
  const activePointers = useRef(new Map<number, Point>())
  const pinchRef = useRef<PinchStart | null>(null)
  const panRef = useRef<PanState | null>(null)
  const drawingRef = useRef<{ pointerId: number; last: Point } | null>(null)
  const hoverRef = useRef<Point | null>(null)
  const viewRef = useRef(view)
  viewRef.current = view
  const live = useRef({ tool, brushSize, altHeld, sliderOpen })
  live.current = { tool, brushSize, altHeld, sliderOpen }

  const ready = prepared !== null && !loading
  const canEdit = ready && !saving
  const readyRef = useRef(canEdit)
  readyRef.current = canEdit
  savingRef.current = saving

  const close = useCallback(() => appStore.getState().setMaskEditorImageId(null), [])

  const overlay = useRef(
    frameCoalescer(() => {
      const overlayCanvas = overlayCanvasRef.current
      const maskCanvas = maskCanvasRef.current
      const context = overlayCanvas?.getContext('2d')
      if (context && maskCanvas) drawOverlay(context, maskCanvas)
    }),
  ).current

  const viewportSize = (): Size | null => {
    const element = viewportRef.current
    return element && element.offsetWidth > 0 ? { width: element.offsetWidth, height: element.offsetHeight } : null
  }

  const applyView = useCallback((next: ViewTransform) => {
    viewRef.current = next
    setView(next)
  }, [])

  const updateCounts = () => {
    const painter = painterRef.current
    setCounts({ undo: painter?.undoCount ?? 0, redo: painter?.redoCount ?? 0 })
  }

  // The brush cursor follows the pointer without re-rendering the layer.
  const cursor = useRef(
    frameCoalescer(() => {
      const canvas = cursorCanvasRef.current
      const area = areaRef.current
      const viewport = viewportRef.current
      const mask = maskCanvasRef.current
      const context = canvas?.getContext('2d')
      if (!canvas || !area || !viewport || !mask || !context) return
      const ratio = window.devicePixelRatio || 1
      const width = Math.round(area.clientWidth * ratio)
      const height = Math.round(area.clientHeight * ratio)
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width
        canvas.height = height
      }
      const state = live.current
      const currentView = viewRef.current
      const areaRect = area.getBoundingClientRect()
      const viewportRect = viewport.getBoundingClientRect()
      const origin = { x: viewportRect.left - areaRect.left, y: viewportRect.top - areaRect.top }
      const radius = brushScreenRadius(state.brushSize, viewport.offsetWidth, mask.width, currentView.scale)
      let center: Point | null = null
      if (!state.altHeld && !panRef.current) {
        if (state.sliderOpen && !hoverRef.current) {
          center = { x: origin.x + viewport.offsetWidth / 2, y: origin.y + viewport.offsetHeight / 2 }
        } else if (hoverRef.current) {
          center = canvasToArea(hoverRef.current, origin, viewport.offsetWidth, mask.width, currentView)
        }
      }
      drawBrushCursor(context, ratio, center ? { center, radius } : null)
    }),
  ).current

  useEffect(() => cursor.schedule(), [cursor, brushSize, view, altHeld, sliderOpen, areaSize, prepared, panning])

  useEscapeLayer(true, () => {
    if (!savingRef.current) close()
  })
  useScrollLock(true)

  // Opening and closing numbers.
  useEffect(() => {
    openingNumber += 1
    openingRef.current = openingNumber
    return () => {
      openingNumber += 1
      overlay.cancel()
      cursor.cancel()
    }
  }, [imageId, overlay, cursor])

  const applyResetView = useCallback(() => {
    const area = areaRef.current
    applyView(
      resetView(window.innerWidth, area ? { width: area.clientWidth, height: area.clientHeight } : null, viewportSize()),
    )
  }, [applyView])

  // Loading: on opening, and again whenever the draft changes while open.
  useEffect(() => {
    let cancelled = false
    const store = appStore.getState()
    setPrepared(null)
    setLoading(true)
    painterRef.current?.forgetHistory()
    setCounts({ undo: 0, redo: 0 })
    const run = async () => {
      try {
        // Inside the desktop shell the pixels come by address; the composer's
        // own copy is what a mask edit keeps when nothing needs converting. A
        // reference held by address keeps its address: a stored PNG needs no
        // bytes read here.
        const byAddress = servesImagesByAddress()
        const composerCopy = byAddress ? appStore.getState().inputImages.find((image) => image.id === imageId)?.dataUrl : undefined
        const held = composerCopy?.startsWith('data:') ? composerCopy : undefined
        let dataUrl: string | undefined
        let isPng: boolean | undefined
        if (held) dataUrl = held
        else if (byAddress) {
          const record = await getImage(imageId)
          if (record) {
            dataUrl = imageAddress(imageId)
            isPng = record.mimeType === 'image/png'
          }
        } else dataUrl = await loadImageDataUrl(imageId)
        if (cancelled) return
        if (!dataUrl) {
          store.showToast(MISSING_IMAGE_TEXT, 'error')
          close()
          return
        }
        const source = byAddress ? imageAddress(imageId) : dataUrl
        const next = await prepareMaskEditImage(dataUrl, source, isPng)
        if (cancelled) return
        const image = await loadImageElement(next.wasConvertedToPng ? next.dataUrl : source)
        if (cancelled) return
        const canvases = [imageCanvasRef.current, overlayCanvasRef.current, maskCanvasRef.current]
        for (const canvas of canvases) {
          if (!canvas) return
          canvas.width = next.width
          canvas.height = next.height
        }
        const imageContext = imageCanvasRef.current!.getContext('2d')
        imageContext?.drawImage(image, 0, 0, next.width, next.height)
        const painter = new MaskPainter(maskCanvasRef.current!)
        painter.reset()
        painterRef.current = painter
        const draft = appStore.getState().maskDraft
        if (draft?.targetImageId === imageId) {
          try {
            await drawSavedMask(painter.context, draft.maskDataUrl)
          } catch (error) {
            if (cancelled) return
            painter.reset()
            store.showToast(DRAFT_LOAD_FAILED_TEXT + errorText(error), 'error')
          }
          if (cancelled) return
        }
        overlay.schedule()
        setPrepared(next)
        setCounts({ undo: 0, redo: 0 })
        if (next.wasResized) store.showToast(resizeNoticeText(next), 'info')
        requestAnimationFrame(() => {
          if (!cancelled) applyResetView()
        })
      } catch (error) {
        if (cancelled) return
        store.showToast(errorText(error), 'error')
        close()
      } finally {
        if (!cancelled) setLoading(false)
      }
    }
    void run()
    return () => {
      cancelled = true
    }
  }, [imageId, maskDraft, close, overlay, applyResetView])

  // The editing area's size decides the viewport's.
  useLayoutEffect(() => {
    const area = areaRef.current
    if (!area) return
    const measure = () => setAreaSize({ width: area.clientWidth, height: area.clientHeight })
    measure()
    const observer = new ResizeObserver(measure)
    observer.observe(area)
    return () => observer.disconnect()
  }, [])

  const aspect = prepared ? prepared.width / prepared.height : 1
  const room = areaSize
    ? {
        width: Math.max(0, areaSize.width - 2 * AREA_PADDING),
        height: Math.max(0, areaSize.height - AREA_PADDING - TOOLBAR_ROOM),
      }
    : { width: 0, height: 0 }
  const viewportBox = fitAspect(aspect, prepared ? room : { width: Math.min(PLACEHOLDER_WIDTH, room.width), height: room.height })

  // A resized viewport keeps the image covering it.
  useEffect(() => {
    if (viewportBox.width > 0) applyView(clampView(viewRef.current, viewportBox))
  }, [viewportBox.width, viewportBox.height, applyView])

  // Alt switches the pointer to panning and the wheel to zooming.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Alt') {
        if (event.type === 'keydown') event.preventDefault()
        setAltHeld(event.type === 'keydown')
      }
    }
    const onBlur = () => setAltHeld(false)
    window.addEventListener('keydown', onKey)
    window.addEventListener('keyup', onKey)
    window.addEventListener('blur', onBlur)
    return () => {
      window.removeEventListener('keydown', onKey)
      window.removeEventListener('keyup', onKey)
      window.removeEventListener('blur', onBlur)
    }
  }, [])

  // The wheel listener must not be passive to keep the page from scrolling.
  useEffect(() => {
    const viewport = viewportRef.current
    if (!viewport) return
    const onWheel = (event: WheelEvent) => {
      // Alt as the event reports it, or as the key events left it (not every
      // driver of the window sets the modifier on wheel events).
      if (!(event.altKey || live.current.altHeld) || !readyRef.current) return
      event.preventDefault()
      const rect = viewport.getBoundingClientRect()
      const size = { width: viewport.offsetWidth, height: viewport.offsetHeight }
      const point = { x: event.clientX - rect.left, y: event.clientY - rect.top }
      const current = viewRef.current
      applyView(zoomViewAbout(current, point, wheelZoomScale(current.scale, event.deltaY), size))
    }
    viewport.addEventListener('wheel', onWheel, { passive: false })
    return () => viewport.removeEventListener('wheel', onWheel)
  }, [applyView])

  const canvasPoint = (clientX: number, clientY: number): Point | null => {
    const mask = maskCanvasRef.current
    if (!mask) return null
    return clientToCanvas({ x: clientX, y: clientY }, mask.getBoundingClientRect(), { width: mask.width, height: mask.height })
  }

  const viewportPoint = (point: Point): Point => {
    const rect = viewportRef.current!.getBoundingClientRect()
    return { x: point.x - rect.left, y: point.y - rect.top }
  }

  const startPinch = () => {
    const [a, b] = [...activePointers.current.values()]
    const { centroid, distance } = centroidAndDistance(viewportPoint(a), viewportPoint(b))
    pinchRef.current = { view: viewRef.current, centroid, distance }
  }

  const onPointerDown = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    if (!readyRef.current) return
    if (event.pointerType !== 'touch' && event.button !== 0) return
    event.preventDefault()
    setSliderOpen(false)
    const target = event.currentTarget
    const client = { x: event.clientX, y: event.clientY }
    if (live.current.altHeld || event.altKey) {
      capture(target, event.pointerId)
      panRef.current = { pointerId: event.pointerId, start: client, view: viewRef.current }
      setPanning(true)
      return
    }
    activePointers.current.set(event.pointerId, client)
    capture(target, event.pointerId)
    const painter = painterRef.current
    if (!painter) return
    if (activePointers.current.size >= 2) {
      if (drawingRef.current) {
        painter.cancelStroke()
        drawingRef.current = null
        overlay.schedule()
        updateCounts()
      }
      startPinch()
      return
    }
    const point = canvasPoint(event.clientX, event.clientY)
    if (!point) return
    painter.pushSnapshot()
    drawingRef.current = { pointerId: event.pointerId, last: point }
    painter.dab(point, live.current.brushSize, live.current.tool)
    overlay.schedule()
    updateCounts()
  }

  const onPointerMove = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    const client = { x: event.clientX, y: event.clientY }
    if (activePointers.current.has(event.pointerId)) activePointers.current.set(event.pointerId, client)
    if (event.pointerType !== 'touch') {
      hoverRef.current = canvasPoint(event.clientX, event.clientY)
      cursor.schedule()
    }
    const size = viewportSize()
    const pinch = pinchRef.current
    if (pinch && size && activePointers.current.size >= 2) {
      const [a, b] = [...activePointers.current.values()]
      const { centroid, distance } = centroidAndDistance(viewportPoint(a), viewportPoint(b))
      applyView(pinchView(pinch, centroid, distance, size))
      return
    }
    const pan = panRef.current
    if (pan && pan.pointerId === event.pointerId && size) {
      applyView(panView(pan.view, client.x - pan.start.x, client.y - pan.start.y, size))
      return
    }
    const drawing = drawingRef.current
    const painter = painterRef.current
    if (!drawing || drawing.pointerId !== event.pointerId || !painter || !readyRef.current) return
    // Coalesced moves keep fast strokes smooth where the browser batches them.
    const moves = event.nativeEvent.getCoalescedEvents?.() ?? []
    const points = moves.length > 0 ? moves : [event.nativeEvent]
    for (const move of points) {
      const point = canvasPoint(move.clientX, move.clientY)
      if (!point) continue
      painter.stroke(drawing.last, point, live.current.brushSize, live.current.tool)
      drawing.last = point
    }
    overlay.schedule()
  }

  const onPointerEnd = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    const target = event.currentTarget
    if (target.hasPointerCapture(event.pointerId)) target.releasePointerCapture(event.pointerId)
    activePointers.current.delete(event.pointerId)
    if (pinchRef.current) {
      if (activePointers.current.size >= 2) startPinch()
      else pinchRef.current = null
    }
    if (panRef.current?.pointerId === event.pointerId) {
      panRef.current = null
      setPanning(false)
    }
    if (drawingRef.current?.pointerId === event.pointerId) drawingRef.current = null
  }

  const onPointerEnter = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    if (event.pointerType !== 'touch') setHovering(true)
  }

  const onPointerLeave = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    if (event.pointerType === 'touch') return
    hoverRef.current = null
    setHovering(false)
    cursor.schedule()
  }

  const undo = () => {
    if (painterRef.current?.undo()) {
      overlay.schedule()
      updateCounts()
    }
  }

  const redo = () => {
    if (painterRef.current?.redo()) {
      overlay.schedule()
      updateCounts()
    }
  }

  const clearMask = () => {
    painterRef.current?.clear()
    overlay.schedule()
    updateCounts()
  }

  const save = async () => {
    const mask = maskCanvasRef.current
    if (!canEdit || !prepared || !mask) return
    saveNumberRef.current += 1
    const saveNumber = saveNumberRef.current
    const opening = openingRef.current
    setSaving(true)
    const stale = () =>
      saveNumber !== saveNumberRef.current ||
      opening !== openingNumber ||
      appStore.getState().maskEditorImageId !== imageId
    try {
      const maskDataUrl = await blobToDataUrl(await canvasToBlob(mask, 'image/png'))
      const state = appStore.getState()
      // An address is the stored image itself, kept as it was.
      const kept = !prepared.dataUrl.startsWith('data:')
      const newId = kept ? imageId : await storeImage(prepared.dataUrl, 'upload', state.settings.localImageDirectory)
      if (stale()) return
      if (!kept) fullImageCache.set(newId, prepared.dataUrl)
      const current = appStore.getState()
      const images = replaceInputImage(current.inputImages, imageId, { id: newId, dataUrl: prepared.dataUrl })
      current.setInputImages(images, { equivalentImageIds: { [imageId]: newId } })
      current.setMaskDraft({ targetImageId: newId, maskDataUrl, updatedAt: Date.now() })
      current.setMaskEditorImageId(null)
      current.showToast('遮罩已保存', 'success')
    } catch (error) {
      if (!stale()) appStore.getState().showToast(errorText(error), 'error')
    } finally {
      if (saveNumber === saveNumberRef.current && opening === openingNumber) setSaving(false)
    }
  }

  const removeMask = () => {
    appStore.getState().setConfirmDialog({
      title: '移除遮罩',
      message: '确定要撤销对这张图片的所有涂抹并移除遮罩吗？',
      tone: 'danger',
      action: () => {
        const state = appStore.getState()
        state.clearMaskDraft()
        state.setMaskEditorImageId(null)
        state.showToast('已移除遮罩', 'success')
      },
    })
  }

  const clearHelpTimer = () => {
    if (helpTimerRef.current !== null) window.clearTimeout(helpTimerRef.current)
    helpTimerRef.current = null
  }
  useEffect(() => clearHelpTimer, [])

  const drawnCursor = hovering && !altHeld && !panning
  const pointerCursor = panning ? 'grabbing' : altHeld ? 'grab' : drawnCursor ? 'none' : 'crosshair'
  const transform = `matrix(${view.scale}, 0, 0, ${view.scale}, ${view.x}, ${view.y})`

  // The layer and its toolbar are opaque and unfiltered: a backdrop filter over a canvas
  // that repaints every frame costs a software-composited web view most of its frame.

  return (
    <div
      className="fixed inset-0 z-[80] flex flex-col bg-canvas animate-backdrop-in"
      data-no-drag-select
      role="dialog"
      aria-modal="true"
      aria-labelledby="mask-editor-title"
    >
      <header className="safe-area-x safe-area-top flex shrink-0 items-center justify-between gap-3 border-b border-line bg-panel">
        <div className="flex min-h-14 items-center gap-1.5">
          <IconButton label="取消" icon={<X />} onClick={close} disabled={saving} />
          <h2 id="mask-editor-title" className="text-base font-semibold">
            编辑遮罩
          </h2>
          <button
            type="button"
            aria-label="遮罩编辑说明"
            title="遮罩编辑说明"
            className="relative inline-flex size-8 items-center justify-center rounded-full text-muted hover:text-ink focus-visible:outline-2 focus-visible:outline-accent"
            onMouseEnter={() => setHelpVisible(true)}
            onMouseLeave={() => setHelpVisible(false)}
            onClick={() => setHelpVisible(true)}
            onTouchStart={() => {
              clearHelpTimer()
              helpTimerRef.current = window.setTimeout(() => setHelpVisible(true), HELP_HOLD_MS)
            }}
            onTouchEnd={clearHelpTimer}
            onTouchCancel={() => {
              clearHelpTimer()
              setHelpVisible(false)
            }}
          >
            <CircleHelp className="size-4" />
            <Tooltip visible={helpVisible} className="max-w-64 whitespace-normal">
              {HELP_TEXT}
            </Tooltip>
          </button>
        </div>
        <div className="flex items-center gap-2">
          {hasDraft && (
            <Button variant="danger-ghost" size="sm" onClick={removeMask} disabled={saving} data-mask-remove>
              移除遮罩
            </Button>
          )}
          <Button variant="primary" size="sm" onClick={() => void save()} disabled={!canEdit} data-mask-save>
            {saving ? '保存中...' : '保存'}
          </Button>
        </div>
      </header>

      <div ref={areaRef} className="relative min-h-0 flex-1 overflow-hidden" data-mask-editor-area>
        <div className="absolute inset-x-0 top-0 flex justify-center" style={{ bottom: TOOLBAR_ROOM, paddingTop: AREA_PADDING }}>
          <div
            ref={viewportRef}
            className="relative overflow-hidden rounded-md bg-subtle shadow-panel"
            style={{ width: viewportBox.width, height: viewportBox.height, alignSelf: 'center' }}
            data-mask-viewport
          >
            <div
              className="absolute inset-0 origin-top-left"
              style={{ transform, willChange: 'transform' }}
              data-mask-layer
            >
              <canvas ref={imageCanvasRef} className="absolute inset-0 size-full" aria-hidden="true" />
              <canvas ref={overlayCanvasRef} className="pointer-events-none absolute inset-0 size-full" aria-hidden="true" />
              <canvas
                ref={maskCanvasRef}
                className="absolute inset-0 size-full touch-none opacity-0"
                style={{ cursor: pointerCursor }}
                aria-label="遮罩画布"
                data-mask-canvas
                onPointerDown={onPointerDown}
                onPointerMove={onPointerMove}
                onPointerUp={onPointerEnd}
                onPointerCancel={onPointerEnd}
                onLostPointerCapture={onPointerEnd}
                onPointerEnter={onPointerEnter}
                onPointerLeave={onPointerLeave}
                onContextMenu={(event) => event.preventDefault()}
              />
            </div>
          </div>
        </div>
        <canvas ref={cursorCanvasRef} className="pointer-events-none absolute inset-0 size-full" aria-hidden="true" />
        {loading && (
          <div className="absolute inset-0 flex items-center justify-center bg-canvas/70 text-sm text-muted">
            正在载入图片...
          </div>
        )}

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
            ref={sizeButtonRef}
            type="button"
            title="调节笔刷大小"
            aria-label={`笔刷大小 ${brushSize}`}
            aria-expanded={sliderOpen}
            disabled={!canEdit}
            onClick={() => setSliderOpen((open) => !open)}
            className={clsx(
              'h-10 min-w-12 rounded-control px-2 font-mono text-sm tabular-nums transition-colors',
              'focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent disabled:cursor-not-allowed disabled:opacity-50',
              sliderOpen ? 'bg-accent-soft text-accent' : 'text-ink hover:enabled:bg-subtle',
            )}
          >
            {brushSize}
          </button>
          <IconButton label="撤销" icon={<Undo2 />} onClick={undo} disabled={!canEdit || counts.undo === 0} />
          <IconButton label="重做" icon={<Redo2 />} onClick={redo} disabled={!canEdit || counts.redo === 0} />
          <span className="mx-1 h-6 w-px bg-line" aria-hidden="true" />
          <IconButton label="重置视图" icon={<Maximize />} onClick={applyResetView} disabled={isIdentityView(view)} />
          <IconButton label="清空遮罩" icon={<Trash2 />} variant="danger-ghost" onClick={clearMask} disabled={!canEdit} />
        </div>
      </div>

      {sliderOpen && (
        <BrushSizePopover
          anchor={sizeButtonRef}
          value={brushSize}
          onChange={(size) => {
            onBrushSizeChange(size)
            cursor.schedule()
          }}
          onClose={() => setSliderOpen(false)}
        />
      )}
    </div>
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
