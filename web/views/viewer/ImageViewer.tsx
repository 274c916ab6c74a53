// The full-screen image viewer: zoom, pan, pinch and browsing, with the mask
// that belongs to the image laid over it.
import { clsx } from 'clsx'
import { ChevronLeft, ChevronRight } from 'lucide-react'
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react'
import { useStore } from 'zustand'
import { loadDecodedImageSource, loadImageSource, servesImagesByAddress } from '../../core/imageAddress'
import { peekImageDataUrl } from '../../core/imageCache'
import { appStore } from '../../core/store'
import { useMaskPreview } from '../shared/useMaskPreview'
import { useEscapeLayer } from '../widgets/escapeStack'
import { useFocusTrap } from '../widgets/focusTrap'
import { useScrollLock } from '../widgets/scrollLock'
import {
  INITIAL_VIEWER_VIEW,
  isDoubleTap,
  isZoomed,
  panMoved,
  pinchZoom,
  settleViewerView,
  TAP_CLOSE_DELAY_MS,
  toggleZoom,
  wheelZoom,
  wrapIndex,
  ZOOM_INDICATOR_MS,
  zoomPercentText,
  type Point,
  type Tap,
  type ViewerPinchStart,
  type ViewerView,
} from './geometry'

// Sent by the image context menu when a press that closed it lies inside the
// viewer, so the click that follows does not close the viewer too.
export const DISMISS_LIGHTBOX_CLICK_EVENT = 'image-context-menu-dismiss-lightbox-click'
// A click that follows a touch this soon is the touch's own; the touch path decides.
const TOUCH_CLICK_WINDOW_MS = 800
const NO_TAP: Tap = { time: 0, x: 0, y: 0 }

export function ImageViewer() {
  const imageId = useStore(appStore, (state) => state.lightboxImageId)
  if (!imageId) return null
  return <ViewerLayer imageId={imageId} />
}

// The image's source once it can be shown: inside the desktop shell its
// address after the picture has decoded, else its data URL.
function useImageSource(imageId: string): string | null {
  const [loaded, setLoaded] = useState<{ id: string; src: string } | null>(() => {
    const cached = servesImagesByAddress() ? undefined : peekImageDataUrl(imageId)
    return cached ? { id: imageId, src: cached } : null
  })
  useEffect(() => {
    let current = true
    loadDecodedImageSource(imageId).then(
      (src) => {
        if (current && src) setLoaded({ id: imageId, src })
      },
      () => undefined,
    )
    return () => {
      current = false
    }
  }, [imageId])
  return loaded?.id === imageId ? loaded.src : null
}

// The draft's mask first, else the mask of the first task that edited this image.
function useMaskSource(imageId: string): string | null {
  const draftMask = useStore(appStore, (state) =>
    state.maskDraft?.targetImageId === imageId ? state.maskDraft.maskDataUrl : null,
  )
  const taskMaskId = useStore(
    appStore,
    (state) => state.tasks.find((task) => task.maskTargetImageId === imageId && task.maskImageId)?.maskImageId ?? null,
  )
  const [loaded, setLoaded] = useState<{ id: string; src: string } | null>(null)
  useEffect(() => {
    if (draftMask || !taskMaskId) return
    let current = true
    loadImageSource(taskMaskId).then(
      (src) => {
        if (current && src) setLoaded({ id: taskMaskId, src })
      },
      () => undefined,
    )
    return () => {
      current = false
    }
  }, [draftMask, taskMaskId])
  if (draftMask) return draftMask
  return taskMaskId && loaded?.id === taskMaskId ? loaded.src : null
}

function touchDistance(a: Touch, b: Touch): number {
  return Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY)
}

function ViewerLayer({ imageId }: { imageId: string }) {
  const list = useStore(appStore, (state) => state.lightboxImageList)
  const src = useImageSource(imageId)
  const maskUrl = useMaskSource(imageId)
  const composite = useMaskPreview(src, maskUrl)
  // Nothing shows until the first image can be shown; browsing keeps the layer up.
  const [shown, setShown] = useState(false)
  if (src && !shown) setShown(true)

  const [view, setViewState] = useState<ViewerView>(INITIAL_VIEWER_VIEW)
  const [dragging, setDragging] = useState(false)
  const [indicator, setIndicator] = useState(false)
  const rootRef = useRef<HTMLDivElement>(null)
  const viewRef = useRef(view)
  const indicatorTimer = useRef<number | null>(null)
  const closeTimer = useRef<number | null>(null)
  const mousePan = useRef<{ start: Point; startView: ViewerView; moved: boolean; active: boolean }>({
    start: { x: 0, y: 0 },
    startView: INITIAL_VIEWER_VIEW,
    moved: false,
    active: false,
  })
  const touchPan = useRef<{ start: Point; startView: ViewerView } | null>(null)
  const pinch = useRef<ViewerPinchStart | null>(null)
  const pinching = useRef(false)
  const lastTap = useRef<Tap>(NO_TAP)
  const touchOnImage = useRef(false)
  const lastTouchEnd = useRef(0)
  const ignoreNextClick = useRef(false)

  const close = useCallback(() => appStore.getState().setLightboxImageId(null), [])

  const cancelPendingClose = () => {
    if (closeTimer.current !== null) window.clearTimeout(closeTimer.current)
    closeTimer.current = null
  }

  const setView = useCallback((wanted: ViewerView) => {
    const next = settleViewerView(wanted)
    viewRef.current = next
    setViewState(next)
    if (indicatorTimer.current !== null) window.clearTimeout(indicatorTimer.current)
    indicatorTimer.current = null
    if (isZoomed(next)) {
      setIndicator(true)
      indicatorTimer.current = window.setTimeout(() => setIndicator(false), ZOOM_INDICATOR_MS)
    } else {
      setIndicator(false)
    }
  }, [])

  // Every new image starts whole.
  useEffect(() => {
    setView(INITIAL_VIEWER_VIEW)
    cancelPendingClose()
  }, [imageId, setView])

  useEffect(
    () => () => {
      if (indicatorTimer.current !== null) window.clearTimeout(indicatorTimer.current)
      cancelPendingClose()
    },
    [],
  )

  useEscapeLayer(shown, close)
  useScrollLock(shown)
  useFocusTrap(shown, rootRef)

  const index = list.indexOf(imageId)
  const canBrowse = list.length > 1
  const go = useCallback(
    (step: number) => {
      const { lightboxImageList, lightboxImageId, setLightboxImageId } = appStore.getState()
      if (lightboxImageList.length <= 1 || !lightboxImageId) return
      const at = lightboxImageList.indexOf(lightboxImageId)
      setLightboxImageId(lightboxImageList[wrapIndex(at + step, lightboxImageList.length)], lightboxImageList)
    },
    [],
  )

  useLayoutEffect(() => {
    if (!shown) return
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'ArrowRight') go(1)
      else if (event.key === 'ArrowLeft') go(-1)
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [shown, go])

  useEffect(() => {
    const onDismiss = () => {
      ignoreNextClick.current = true
    }
    window.addEventListener(DISMISS_LIGHTBOX_CLICK_EVENT, onDismiss)
    return () => window.removeEventListener(DISMISS_LIGHTBOX_CLICK_EVENT, onDismiss)
  }, [])

  const fromCentre = (clientX: number, clientY: number): Point => {
    const rect = rootRef.current!.getBoundingClientRect()
    return { x: clientX - (rect.left + rect.width / 2), y: clientY - (rect.top + rect.height / 2) }
  }

  // Wheel, touch and the window-wide mouse moves of a pan need listeners
  // React does not offer (not passive, or outside the element). They are in
  // place by the time the layer paints.
  useLayoutEffect(() => {
    const root = rootRef.current
    if (!shown || !root) return

    const onWheel = (event: WheelEvent) => {
      event.preventDefault()
      setView(wheelZoom(viewRef.current, fromCentre(event.clientX, event.clientY), event.deltaY))
    }

    const onMouseMove = (event: MouseEvent) => {
      const pan = mousePan.current
      if (!pan.active) return
      const dx = event.clientX - pan.start.x
      const dy = event.clientY - pan.start.y
      if (panMoved(dx, dy)) pan.moved = true
      setView({ ...pan.startView, tx: pan.startView.tx + dx, ty: pan.startView.ty + dy })
    }
    const onMouseUp = () => {
      if (!mousePan.current.active) return
      mousePan.current.active = false
      setDragging(false)
    }

    const onTouchStart = (event: TouchEvent) => {
      const touches = event.touches
      if (touches.length >= 2) {
        event.preventDefault()
        pinching.current = true
        lastTap.current = NO_TAP
        const [a, b] = [touches[0], touches[1]]
        const current = viewRef.current
        pinch.current = {
          distance: touchDistance(a, b),
          scale: current.scale,
          tx: current.tx,
          ty: current.ty,
          midpoint: fromCentre((a.clientX + b.clientX) / 2, (a.clientY + b.clientY) / 2),
        }
        touchPan.current = null
        setDragging(true)
        return
      }
      if (touches.length !== 1) return
      const touch = touches[0]
      touchOnImage.current = event.target instanceof HTMLImageElement
      const tap = { time: Date.now(), x: touch.clientX, y: touch.clientY }
      if (isDoubleTap(lastTap.current, tap)) {
        event.preventDefault()
        cancelPendingClose()
        setView(toggleZoom(viewRef.current, fromCentre(touch.clientX, touch.clientY)))
        lastTap.current = NO_TAP
        return
      }
      lastTap.current = tap
      if (isZoomed(viewRef.current) && touchOnImage.current) {
        event.preventDefault()
        touchPan.current = { start: { x: touch.clientX, y: touch.clientY }, startView: viewRef.current }
        setDragging(true)
      }
    }

    const onTouchMove = (event: TouchEvent) => {
      const touches = event.touches
      const start = pinch.current
      if (start && touches.length >= 2) {
        event.preventDefault()
        setView(pinchZoom(start, touchDistance(touches[0], touches[1])))
        return
      }
      const pan = touchPan.current
      if (pan && touches.length === 1) {
        event.preventDefault()
        const touch = touches[0]
        setView({
          ...pan.startView,
          tx: pan.startView.tx + touch.clientX - pan.start.x,
          ty: pan.startView.ty + touch.clientY - pan.start.y,
        })
      }
    }

    const onTouchEnd = (event: TouchEvent) => {
      lastTouchEnd.current = Date.now()
      if (event.touches.length < 2) pinch.current = null
      if (event.touches.length > 0) return
      touchPan.current = null
      setDragging(false)
      if (pinching.current) {
        pinching.current = false
        lastTap.current = NO_TAP
        return
      }
      const tap = lastTap.current
      const closesOnTap = !isZoomed(viewRef.current) || !touchOnImage.current
      if (closesOnTap && tap.time !== 0 && Date.now() - tap.time < 300) {
        cancelPendingClose()
        // A second tap in between (a double tap) replaces or clears the recorded one.
        closeTimer.current = window.setTimeout(() => {
          closeTimer.current = null
          if (lastTap.current.time === tap.time) close()
        }, TAP_CLOSE_DELAY_MS)
      }
    }

    root.addEventListener('wheel', onWheel, { passive: false })
    root.addEventListener('touchstart', onTouchStart, { passive: false })
    root.addEventListener('touchmove', onTouchMove, { passive: false })
    root.addEventListener('touchend', onTouchEnd)
    root.addEventListener('touchcancel', onTouchEnd)
    window.addEventListener('mousemove', onMouseMove)
    window.addEventListener('mouseup', onMouseUp)
    return () => {
      root.removeEventListener('wheel', onWheel)
      root.removeEventListener('touchstart', onTouchStart)
      root.removeEventListener('touchmove', onTouchMove)
      root.removeEventListener('touchend', onTouchEnd)
      root.removeEventListener('touchcancel', onTouchEnd)
      window.removeEventListener('mousemove', onMouseMove)
      window.removeEventListener('mouseup', onMouseUp)
    }
  }, [shown, setView, close])

  const onMouseDown = (event: ReactMouseEvent) => {
    if (event.button !== 0) return
    const pan = mousePan.current
    pan.moved = false
    if (!isZoomed(viewRef.current)) return
    event.preventDefault()
    pan.active = true
    pan.start = { x: event.clientX, y: event.clientY }
    pan.startView = viewRef.current
    setDragging(true)
  }

  // Clicks on the backdrop close at once. A click on the image at scale 1
  // waits out the double-click window, so a double click there zooms instead.
  const onClick = (event: ReactMouseEvent) => {
    // Some web views report a click for the right button too; only the primary one acts.
    if (event.button !== 0) return
    if (ignoreNextClick.current) {
      ignoreNextClick.current = false
      event.stopPropagation()
      return
    }
    if (Date.now() - lastTouchEnd.current < TOUCH_CLICK_WINDOW_MS) return
    if (mousePan.current.moved) return
    const onImage = event.target instanceof HTMLImageElement
    if (onImage && isZoomed(viewRef.current)) return
    if (onImage) {
      if (event.detail >= 2) return
      cancelPendingClose()
      closeTimer.current = window.setTimeout(() => {
        closeTimer.current = null
        close()
      }, TAP_CLOSE_DELAY_MS)
      return
    }
    close()
  }

  const onDoubleClick = (event: ReactMouseEvent) => {
    event.stopPropagation()
    cancelPendingClose()
    setView(toggleZoom(viewRef.current, fromCentre(event.clientX, event.clientY)))
  }

  if (!shown) return null
  const zoomed = isZoomed(view)
  const showIndicator = indicator && zoomPercentText(view.scale) !== '100%'

  return (
    <div
      ref={rootRef}
      data-lightbox-root
      data-autofocus
      role="dialog"
      aria-modal="true"
      aria-label="图片查看"
      className="fixed inset-0 z-[60] flex select-none items-center justify-center overflow-hidden outline-none"
      style={{ cursor: dragging ? 'grabbing' : zoomed ? 'grab' : 'pointer' }}
      onMouseDown={onMouseDown}
      onClick={onClick}
      onDoubleClick={onDoubleClick}
    >
      <div className="absolute inset-0 bg-black/70 software:bg-black/85 backdrop-blur-md animate-backdrop-in" aria-hidden="true" />
      <div className="relative animate-dialog-in">
        <div
          className="relative"
          style={{
            transform: `translate(${view.tx}px, ${view.ty}px) scale(${view.scale})`,
            transition: dragging ? 'none' : 'transform 0.2s ease-out',
            willChange: 'transform',
          }}
          data-viewer-content
        >
          {src && (
            <img
              src={src}
              alt=""
              data-image-id={imageId}
              className="saveable-image block max-h-[85vh] max-w-[85vw] object-contain shadow-lg shadow-black/40"
              draggable={false}
              onDragStart={(event) => event.preventDefault()}
            />
          )}
          {src && composite && (
            <img
              src={composite}
              alt=""
              aria-hidden="true"
              className="pointer-events-none absolute inset-0 size-full object-contain"
              data-mask-overlay
            />
          )}
        </div>
      </div>

      {canBrowse && !zoomed && (
        <>
          <NavButton label="上一张" side="left" onClick={() => go(-1)}>
            <ChevronLeft className="size-6" />
          </NavButton>
          <NavButton label="下一张" side="right" onClick={() => go(1)}>
            <ChevronRight className="size-6" />
          </NavButton>
          <div
            className="pointer-events-none absolute bottom-6 left-1/2 -translate-x-1/2 rounded-full bg-black/55 px-3 py-1 font-mono text-sm text-white tabular-nums ring-1 ring-white/25 dark:bg-white/20"
            data-viewer-counter
          >
            {index + 1} / {list.length}
          </div>
        </>
      )}
      {showIndicator && (
        <div
          className="pointer-events-none absolute bottom-6 left-1/2 -translate-x-1/2 rounded-full bg-black/65 px-3 py-1 font-mono text-sm text-white tabular-nums"
          role="status"
          data-zoom-indicator
        >
          {zoomPercentText(view.scale)}
        </div>
      )}
    </div>
  )
}

function NavButton({
  label,
  side,
  onClick,
  children,
}: {
  label: string
  side: 'left' | 'right'
  onClick(): void
  children: ReactNode
}) {
  return (
    <button
      type="button"
      aria-label={label}
      className={clsx(
        'absolute top-1/2 flex size-11 -translate-y-1/2 items-center justify-center rounded-full bg-white/20 text-white transition-colors',
        'hover:bg-white/30 focus-visible:outline-2 focus-visible:outline-white',
        side === 'left' ? 'left-4' : 'right-4',
      )}
      onMouseDown={(event) => event.stopPropagation()}
      onClick={(event) => {
        event.stopPropagation()
        onClick()
      }}
      onDoubleClick={(event) => event.stopPropagation()}
    >
      {children}
    </button>
  )
}
