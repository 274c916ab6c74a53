// The editor's boxes and canvases, shared by the stage that mounts them, the loading that draws
// the picture and a saved mask into them and the saving that reads the mask; and the transform
// of the picture inside its viewport.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react'
import { IDENTITY_VIEW, resetView, type Size, type ViewTransform } from './geometry'
import { drawOverlay, frameCoalescer, type MaskPainter } from './maskPainter'

export interface MaskSurface {
  area: RefObject<HTMLDivElement | null>
  viewport: RefObject<HTMLDivElement | null>
  imageCanvas: RefObject<HTMLCanvasElement | null>
  overlayCanvas: RefObject<HTMLCanvasElement | null>
  maskCanvas: RefObject<HTMLCanvasElement | null>
  painter: RefObject<MaskPainter | null>
  // Repaints the tinted overlay from the mask at the next frame, where the painter changed it.
  overlay: ReturnType<typeof frameCoalescer>
}

export function useMaskSurface(): MaskSurface {
  const area = useRef<HTMLDivElement>(null)
  const viewport = useRef<HTMLDivElement>(null)
  const imageCanvas = useRef<HTMLCanvasElement>(null)
  const overlayCanvas = useRef<HTMLCanvasElement>(null)
  const maskCanvas = useRef<HTMLCanvasElement>(null)
  const painter = useRef<MaskPainter | null>(null)
  const overlay = useRef(
    frameCoalescer(() => {
      const context = overlayCanvas.current?.getContext('2d')
      const mask = maskCanvas.current
      if (!context || !mask) return
      // Only what the painter changed since the last frame is drawn again; without a painter, all.
      const current = painter.current
      if (!current) drawOverlay(context, mask)
      else {
        const region = current.takeDirty()
        if (region) drawOverlay(context, mask, region)
      }
    }),
  ).current
  useEffect(() => () => overlay.cancel(), [overlay])
  return useRef({ area, viewport, imageCanvas, overlayCanvas, maskCanvas, painter, overlay }).current
}

// The viewport's laid-out size, or null while it has none.
export function viewportSize(surface: MaskSurface): Size | null {
  const element = surface.viewport.current
  return element && element.offsetWidth > 0 ? { width: element.offsetWidth, height: element.offsetHeight } : null
}

export interface MaskView {
  view: ViewTransform
  // The latest transform, also between a change and its render.
  latest: RefObject<ViewTransform>
  apply(next: ViewTransform): void
  // Back to the starting transform for this window and area.
  reset(): void
}

export function useMaskView(surface: MaskSurface): MaskView {
  const [view, setView] = useState<ViewTransform>(IDENTITY_VIEW)
  const latest = useRef(view)
  latest.current = view
  const apply = useCallback((next: ViewTransform) => {
    latest.current = next
    setView(next)
  }, [])
  const reset = useCallback(() => {
    const area = surface.area.current
    apply(resetView(window.innerWidth, area ? { width: area.clientWidth, height: area.clientHeight } : null, viewportSize(surface)))
  }, [apply, surface])
  return { view, latest, apply, reset }
}
