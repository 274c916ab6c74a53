// The reference images in request order: numbered tiles, the mask target
// first with its frame and badge, hover buttons, and reordering by mouse drag
// (larger screens) or by touch (all screens).
import { clsx } from 'clsx'
import { Pencil, Trash2, X } from 'lucide-react'
import { useEffect, useRef, useState, type CSSProperties } from 'react'
import { useStore } from 'zustand'
import { smallImageSource } from '../../core/imageAddress'
import { appStore } from '../../core/store'
import type { InputImage } from '../../core/tasks'
import { useMaskPreview } from '../shared/useMaskPreview'
import { Tooltip } from '../widgets/Tooltip'
import { clearDialogRequest } from './composerRules'
import { offeredSlot, slotLine, slotOverTile } from './dropSlot'

export const TILE_SIZE = 52
const MASK_HINT = '遮罩图必须为第一张图'
const TOUCH_HINT_DISTANCE = 6
// After a touch drag the browser may still deliver a click; it belongs to the drag.
const SWALLOW_CLICK_MS = 400

export interface ReferenceStripProps {
  images: readonly InputImage[]
  maskTargetIndex: number
  smallScreen: boolean
  onMention(index: number): void
}

interface TouchDrag {
  index: number
  startX: number
  startY: number
  started: boolean
}

function tileAt(x: number, y: number): HTMLElement | null {
  const element = document.elementFromPoint(x, y)
  return element instanceof Element ? element.closest<HTMLElement>('[data-input-image-index]') : null
}

// The mask draft's preview over its target, composed once per draft.
function useDraftPreview(target: InputImage | undefined): string | null {
  const maskDataUrl = useStore(appStore, (state) => state.maskDraft?.maskDataUrl ?? null)
  return useMaskPreview(target && maskDataUrl ? target.dataUrl : null, maskDataUrl)
}

// A thumbnail the host cannot make (an undecodable file) falls back to the
// image the composer holds.
function TileImage({ image, preview, alt, className }: { image: InputImage; preview: string | null; alt: string; className: string }) {
  const [failed, setFailed] = useState<string | null>(null)
  const small = smallImageSource(image)
  const src = preview ?? (failed === small ? image.dataUrl : small)
  return (
    <img
      src={src}
      alt={alt}
      draggable={false}
      className={className}
      onError={() => {
        if (src === small && small !== image.dataUrl) setFailed(small)
      }}
    />
  )
}

export function ReferenceStrip({ images, maskTargetIndex, smallScreen, onMention }: ReferenceStripProps) {
  const hasMask = maskTargetIndex >= 0
  const target = hasMask ? images[maskTargetIndex] : undefined
  const preview = useDraftPreview(target)
  const [dragIndex, setDragIndex] = useState<number | null>(null)
  const [slot, setSlot] = useState<number | null>(null)
  const [aimingFront, setAimingFront] = useState(false)
  const [hintPinned, setHintPinned] = useState(false)
  const [ghost, setGhost] = useState<{ x: number; y: number; url: string } | null>(null)
  const touch = useRef<TouchDrag | null>(null)
  const swallowUntil = useRef(0)
  const maskToastShown = useRef(false)
  const stripRef = useRef<HTMLDivElement>(null)

  // A pinned hint lasts until the next release of the pointer or the drag.
  useEffect(() => {
    if (!hintPinned) return
    const unpin = () => setHintPinned(false)
    window.addEventListener('mouseup', unpin)
    window.addEventListener('pointerup', unpin)
    window.addEventListener('dragend', unpin)
    window.addEventListener('touchend', unpin)
    return () => {
      window.removeEventListener('mouseup', unpin)
      window.removeEventListener('pointerup', unpin)
      window.removeEventListener('dragend', unpin)
      window.removeEventListener('touchend', unpin)
    }
  }, [hintPinned])

  // The page must not scroll under a finger that drags a tile.
  const ghostShown = ghost !== null
  useEffect(() => {
    if (!ghostShown) return
    const body = document.body.style
    const saved = { overflow: body.overflow, overscroll: body.overscrollBehavior }
    body.overflow = 'hidden'
    body.overscrollBehavior = 'none'
    return () => {
      body.overflow = saved.overflow
      body.overscrollBehavior = saved.overscroll
    }
  }, [ghostShown])

  const resetDrag = () => {
    setDragIndex(null)
    setSlot(null)
    setAimingFront(false)
    setGhost(null)
  }

  const aim = (dragged: number, tile: HTMLElement | null, clientX: number) => {
    let raw: number | null = null
    if (tile) {
      const rect = tile.getBoundingClientRect()
      raw = slotOverTile(Number(tile.dataset.inputImageIndex), clientX, rect.left, rect.width)
    }
    const first = stripRef.current?.querySelector<HTMLElement>('[data-input-image-index="0"]')
    const firstRect = first?.getBoundingClientRect()
    const leftOfFirstMiddle = firstRect !== undefined && clientX < firstRect.left + firstRect.width / 2
    const offer = offeredSlot({ dragged, slot: raw, imageCount: images.length, hasMaskTarget: hasMask, leftOfFirstMiddle })
    setSlot(offer.slot)
    setAimingFront(offer.maskHint)
    return offer.slot
  }

  const openTile = (index: number) => {
    const state = appStore.getState()
    const image = images[index]
    if (index === maskTargetIndex) {
      state.setMaskEditorImageId(image.id)
      return
    }
    state.setLightboxImageId(
      image.id,
      images.map((entry) => entry.id),
    )
    if (hasMask && !maskToastShown.current) {
      maskToastShown.current = true
      state.showToast('只能有一张遮罩图', 'info')
    }
  }

  const line = slot !== null ? slotLine(slot, images.length) : null
  const hintVisible = hintPinned || aimingFront

  return (
    <div ref={stripRef} className="grid gap-2" style={{ gridTemplateColumns: `repeat(auto-fill, ${TILE_SIZE}px)` }} data-reference-strip>
      {images.map((image, index) => {
        const isTarget = index === maskTargetIndex
        const canMask = !hasMask || isTarget
        const dragging = dragIndex === index
        return (
          <div
            key={image.id}
            data-input-image-index={index}
            draggable={!smallScreen}
            // The keyboard reaches the tile's click too: Enter or Space opens what a click opens.
            tabIndex={0}
            onKeyDown={(event) => {
              if (event.target !== event.currentTarget || (event.key !== 'Enter' && event.key !== ' ')) return
              event.preventDefault()
              openTile(index)
            }}
            className={clsx(
              'group relative size-[52px] cursor-pointer rounded-lg outline-none select-none focus-visible:ring-2 focus-visible:ring-accent focus-visible:ring-offset-2 focus-visible:ring-offset-panel-solid',
              dragging && 'opacity-40',
              !isTarget && 'touch-none',
            )}
            onClick={() => {
              if (performance.now() < swallowUntil.current) {
                swallowUntil.current = 0
                return
              }
              openTile(index)
            }}
            onContextMenu={(event) => {
              event.preventDefault()
              onMention(index)
            }}
            onDragStart={(event) => {
              if (isTarget) {
                event.preventDefault()
                setHintPinned(true)
                return
              }
              setDragIndex(index)
              // A drag synthesized by a script may come without a data transfer.
              const transfer = event.dataTransfer as DataTransfer | null
              if (!transfer) return
              transfer.effectAllowed = 'move'
              transfer.setData('text/plain', String(index))
              const copy = document.createElement('img')
              copy.src = smallImageSource(image)
              Object.assign(copy.style, {
                position: 'fixed',
                top: '-200px',
                left: '-200px',
                width: `${TILE_SIZE}px`,
                height: `${TILE_SIZE}px`,
                objectFit: 'cover',
                borderRadius: '8px',
              } satisfies Partial<CSSStyleDeclaration>)
              document.body.append(copy)
              transfer.setDragImage(copy, TILE_SIZE / 2, TILE_SIZE / 2)
              setTimeout(() => copy.remove(), 0)
            }}
            onDragOver={(event) => {
              if (dragIndex === null) return
              event.preventDefault()
              aim(dragIndex, event.currentTarget, event.clientX)
            }}
            onDrop={(event) => {
              if (dragIndex === null) return
              event.preventDefault()
              const offered = aim(dragIndex, event.currentTarget, event.clientX)
              if (offered !== null) appStore.getState().moveInputImage(dragIndex, offered)
              resetDrag()
            }}
            onDragEnd={resetDrag}
            onTouchStart={(event) => {
              const point = event.touches[0]
              touch.current = { index, startX: point.clientX, startY: point.clientY, started: false }
            }}
            onTouchMove={(event) => {
              const current = touch.current
              const point = event.touches[0]
              if (!current || !point) return
              if (current.index === maskTargetIndex) {
                const moved = Math.hypot(point.clientX - current.startX, point.clientY - current.startY)
                if (moved > TOUCH_HINT_DISTANCE) setHintPinned(true)
                return
              }
              if (!current.started) {
                current.started = true
                setDragIndex(current.index)
              }
              setGhost({ x: point.clientX, y: point.clientY, url: smallImageSource(images[current.index]) })
              aim(current.index, tileAt(point.clientX, point.clientY), point.clientX)
            }}
            onTouchEnd={(event) => {
              const current = touch.current
              touch.current = null
              if (!current?.started) return
              const point = event.changedTouches[0]
              const offered = point ? aim(current.index, tileAt(point.clientX, point.clientY), point.clientX) : null
              if (offered !== null) appStore.getState().moveInputImage(current.index, offered)
              swallowUntil.current = performance.now() + SWALLOW_CLICK_MS
              resetDrag()
            }}
            onTouchCancel={() => {
              touch.current = null
              resetDrag()
            }}
          >
            <TileImage
              image={image}
              preview={isTarget ? preview : null}
              alt={`参考图 ${index + 1}`}
              className={clsx(
                'size-full rounded-lg object-cover',
                isTarget ? 'ring-2 ring-accent ring-offset-1 ring-offset-panel-solid' : 'border border-line',
              )}
            />
            <span className="pointer-events-none absolute bottom-0.5 left-0.5 flex h-4 min-w-4 items-center justify-center rounded-full bg-black/70 px-1 text-[10px] leading-none font-semibold text-white">
              {index + 1}
            </span>
            {isTarget && (
              <span className="pointer-events-none absolute top-0.5 left-0.5 rounded bg-accent px-1 text-[10px] leading-4 font-semibold text-white">
                遮罩
              </span>
            )}
            {canMask && (
              <span className="pointer-events-none absolute inset-0 flex items-center justify-center rounded-lg bg-black/35 opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
                <button
                  type="button"
                  aria-label={isTarget ? '编辑遮罩' : '添加遮罩'}
                  title={isTarget ? '编辑遮罩' : '添加遮罩'}
                  className="pointer-events-none flex size-7 group-hover:pointer-events-auto items-center justify-center rounded-full bg-white/90 text-gray-900 shadow-sm hover:bg-white"
                  onClick={(event) => {
                    event.stopPropagation()
                    appStore.getState().setMaskEditorImageId(image.id)
                  }}
                >
                  <Pencil className="size-3.5" />
                </button>
              </span>
            )}
            {!isTarget && (
              <button
                type="button"
                aria-label={`移除参考图 ${index + 1}`}
                className="absolute -top-1.5 -right-1.5 flex size-5 items-center justify-center rounded-full bg-danger text-white opacity-0 shadow-sm transition-opacity group-hover:opacity-100 focus-visible:opacity-100"
                onClick={(event) => {
                  event.stopPropagation()
                  appStore.getState().removeInputImage(index)
                }}
              >
                <X className="size-3" strokeWidth={3} />
              </button>
            )}
            {line?.tile === index && (
              <span
                aria-hidden="true"
                data-drop-slot={slot ?? undefined}
                className={clsx('pointer-events-none absolute -inset-y-1 w-0.5 rounded-full bg-accent', line.edge === 'left' ? '-left-[5px]' : '-right-[5px]')}
              />
            )}
            {isTarget && <Tooltip visible={hintVisible}>{MASK_HINT}</Tooltip>}
          </div>
        )
      })}
      <ClearTile count={images.length} hasMask={hasMask} />
      {ghost && (
        <img
          src={ghost.url}
          alt=""
          aria-hidden="true"
          className="pointer-events-none fixed z-[140] rounded-lg object-cover shadow-pop"
          style={{ width: TILE_SIZE, height: TILE_SIZE, left: ghost.x - TILE_SIZE / 2, top: ghost.y - TILE_SIZE / 2 } as CSSProperties}
          data-drag-ghost
        />
      )}
    </div>
  )
}

function ClearTile({ count, hasMask }: { count: number; hasMask: boolean }) {
  return (
    <button
      type="button"
      title={hasMask ? '清空遮罩主图、参考图和遮罩' : '清空全部参考图'}
      className="flex size-[52px] flex-col items-center justify-center gap-0.5 rounded-lg border border-dashed border-line text-muted transition-colors hover:border-danger hover:text-danger"
      onClick={() => {
        const state = appStore.getState()
        state.setConfirmDialog({ ...clearDialogRequest(count, hasMask), action: () => appStore.getState().clearInputImages() })
      }}
    >
      <Trash2 className="size-4" />
      <span className="text-[10px] leading-none">{hasMask ? '清空全部' : '清空'}</span>
    </button>
  )
}
