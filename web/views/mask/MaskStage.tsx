// The editing area: the picture, the tinted mask over it and the brush cursor in a viewport
// fitted to the area. A pointer paints or erases; two pointers pinch; with Alt held it pans and
// the wheel zooms.
import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react'
import {
  brushScreenRadius,
  canvasToArea,
  centroidAndDistance,
  clampView,
  clientToCanvas,
  fitAspect,
  panView,
  pinchView,
  wheelZoomScale,
  zoomViewAbout,
  type PinchStart,
  type Point,
  type Size,
  type ViewTransform,
} from './geometry'
import type { PixelRect } from './dirtyRect'
import { drawBrushCursor, frameCoalescer, type MaskTool } from './maskPainter'
import type { MaskEditPicture } from './prepare'
import { viewportSize, type MaskSurface, type MaskView } from './useMaskSurface'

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

interface PanState {
  pointerId: number
  start: Point
  view: ViewTransform
}

export interface MaskStageProps {
  surface: MaskSurface
  view: MaskView
  prepared: MaskEditPicture | null
  loading: boolean
  canEdit: boolean
  tool: MaskTool
  brushSize: number
  sliderOpen: boolean
  // A press on the picture, before it paints or pans.
  onPress(): void
  // The painter's undo or redo depth may have changed.
  onHistoryChange(): void
  // The toolbar, floating over the bottom of the area.
  children: ReactNode
}

export function MaskStage({
  surface,
  view: { view, latest: viewRef, apply: applyView },
  prepared,
  loading,
  canEdit,
  tool,
  brushSize,
  sliderOpen,
  onPress,
  onHistoryChange,
  children,
}: MaskStageProps) {
  const { area: areaRef, viewport: viewportRef, maskCanvas: maskCanvasRef, painter: painterRef, overlay } = surface
  const [areaSize, setAreaSize] = useState<Size | null>(null)
  const [altHeld, setAltHeld] = useState(false)
  const [panning, setPanning] = useState(false)
  const [hovering, setHovering] = useState(false)
  const cursorCanvasRef = useRef<HTMLCanvasElement>(null)
  // Where the cursor canvas was last drawn on (null: it is blank).
  const cursorDrawn = useRef<PixelRect | null>(null)

  // Pointer bookkeeping lives in refs: it changes on every move and must not re-render.
  const activePointers = useRef(new Map<number, Point>())
  const pinchRef = useRef<PinchStart | null>(null)
  const panRef = useRef<PanState | null>(null)
  const drawingRef = useRef<{ pointerId: number; last: Point } | null>(null)
  const hoverRef = useRef<Point | null>(null)
  const live = useRef({ tool, brushSize, altHeld, sliderOpen })
  live.current = { tool, brushSize, altHeld, sliderOpen }
  const readyRef = useRef(canEdit)
  readyRef.current = canEdit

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
        cursorDrawn.current = null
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
      cursorDrawn.current = drawBrushCursor(context, ratio, center ? { center, radius } : null, cursorDrawn.current)
    }),
  ).current

  useEffect(() => cursor.schedule(), [cursor, brushSize, view, altHeld, sliderOpen, areaSize, prepared, panning])
  useEffect(() => () => cursor.cancel(), [cursor])

  // The editing area's size decides the viewport's.
  useLayoutEffect(() => {
    const area = areaRef.current
    if (!area) return
    const measure = () => setAreaSize({ width: area.clientWidth, height: area.clientHeight })
    measure()
    const observer = new ResizeObserver(measure)
    observer.observe(area)
    return () => observer.disconnect()
  }, [areaRef])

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
  }, [viewportRef, viewRef, applyView])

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
    onPress()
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
        onHistoryChange()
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
    onHistoryChange()
  }

  const onPointerMove = (event: ReactPointerEvent<HTMLCanvasElement>) => {
    const client = { x: event.clientX, y: event.clientY }
    if (activePointers.current.has(event.pointerId)) activePointers.current.set(event.pointerId, client)
    if (event.pointerType !== 'touch') {
      hoverRef.current = canvasPoint(event.clientX, event.clientY)
      cursor.schedule()
    }
    const size = viewportSize(surface)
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

  const drawnCursor = hovering && !altHeld && !panning
  const pointerCursor = panning ? 'grabbing' : altHeld ? 'grab' : drawnCursor ? 'none' : 'crosshair'
  const transform = `matrix(${view.scale}, 0, 0, ${view.scale}, ${view.x}, ${view.y})`

  return (
    <div ref={areaRef} className="relative min-h-0 flex-1 overflow-hidden" data-mask-editor-area>
      <div className="absolute inset-x-0 top-0 flex justify-center" style={{ bottom: TOOLBAR_ROOM, paddingTop: AREA_PADDING }}>
        <div
          ref={viewportRef}
          className="relative overflow-hidden rounded-md bg-subtle shadow-panel"
          style={{ width: viewportBox.width, height: viewportBox.height, alignSelf: 'center' }}
          data-mask-viewport
        >
          <div className="absolute inset-0 origin-top-left" style={{ transform, willChange: 'transform' }} data-mask-layer>
            <canvas ref={surface.imageCanvas} className="absolute inset-0 size-full" aria-hidden="true" />
            <canvas ref={surface.overlayCanvas} className="pointer-events-none absolute inset-0 size-full" aria-hidden="true" />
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
        <div className="absolute inset-0 flex items-center justify-center bg-canvas/70 text-sm text-muted">正在载入图片...</div>
      )}
      {children}
    </div>
  )
}
