// The detail view's picture half: the shown output with its size chips or running clock, the
// state of a task without one (running, reconnecting, failed with its tools), the choice between
// a composite and the provider's own image, and browsing between outputs.
import { clsx } from 'clsx'
import { AlertCircle, ChevronLeft, ChevronRight, Clock, Code, Copy, Link, RefreshCw, RotateCcw } from 'lucide-react'
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react'
import { ratioLabel } from '../../core/sizes'
import { appStore } from '../../core/store'
import { retryTask } from '../../core/submission'
import type { TaskRecord } from '../../core/tasks'
import { dismissTooltips } from '../../core/tooltips'
import { clockTicks, detailElapsedText } from '../shared/elapsed'
import { useNow } from '../shared/useNow'
import { IconButton } from '../widgets/Button'
import { copyTextWithToasts } from './copyActions'
import { chipRowOffset, CHIP_ROW_MIN_OFFSET_PX, counterText, wrapIndex } from './detailInfo'
import { closeDetail, report } from './detailLayer'
import { useImageSources } from './useImageSources'

export const FAILED_TEXT = '生成失败'
export const COMPOSITE_TEXT = '遮罩合成'
export const RAW_OUTPUT_TEXT = '原始输出'

interface ImageFacts {
  ratio: string
  size: string
}

const pillChip =
  'inline-flex items-center gap-1 rounded-md bg-black/55 px-1.5 py-0.5 font-mono text-[11px] leading-4 text-white backdrop-blur-sm'

function ToolPill({ label, icon, onClick }: { label: string; icon: ReactNode; onClick(): void }) {
  return (
    <IconButton
      label={label}
      icon={icon}
      size="sm"
      variant="secondary"
      className="!h-7 !w-auto rounded-full px-2.5 [&_svg]:!size-3.5"
      onClick={onClick}
    />
  )
}

// The choice between the composite of a masked edit and the provider's own image.
function OutputSwitch({ raw, setRaw }: { raw: boolean; setRaw(raw: boolean): void }) {
  const segment = (selected: boolean) =>
    clsx(
      'rounded-full px-2.5 py-0.5 text-xs leading-5 transition-colors',
      selected ? 'bg-panel-solid font-medium text-ink shadow-sm' : 'text-white hover:bg-white/15',
    )
  return (
    <div role="group" aria-label="输出版本" className="flex gap-0.5 rounded-full bg-black/55 p-0.5 backdrop-blur-sm" data-output-switch>
      <button type="button" aria-pressed={!raw} className={segment(!raw)} onClick={() => setRaw(false)}>
        {COMPOSITE_TEXT}
      </button>
      <button type="button" aria-pressed={raw} className={segment(raw)} onClick={() => setRaw(true)}>
        {RAW_OUTPUT_TEXT}
      </button>
    </div>
  )
}

// An element's left edge in `ancestor`'s padding box, by its untransformed layout box.
function leftWithin(element: HTMLElement, ancestor: HTMLElement): number {
  let left = 0
  let current: Element | null = element
  while (current instanceof HTMLElement && current !== ancestor) {
    left += current.offsetLeft
    current = current.offsetParent
    if (current instanceof HTMLElement && current !== ancestor) left += current.clientLeft
  }
  return left
}

export function PictureHalf({
  task,
  outputs,
  index,
  setIndex,
  raw,
  setRaw,
  onOpenLinks,
  onOpenRaw,
}: {
  task: TaskRecord
  // The images shown: the outputs, or the provider's own behind them.
  outputs: string[]
  index: number
  setIndex(index: number): void
  raw: boolean
  setRaw: ((raw: boolean) => void) | null
  onOpenLinks(): void
  onOpenRaw(): void
}) {
  const shownId = outputs[index]
  const urls = useImageSources(shownId ? [shownId] : [], `${task.id}\n${shownId ?? ''}`)
  const shownUrl = shownId ? urls[shownId] : undefined
  const [facts, setFacts] = useState<Record<string, ImageFacts>>({})
  const [offset, setOffset] = useState(CHIP_ROW_MIN_OFFSET_PX)
  const half = useRef<HTMLDivElement>(null)
  const image = useRef<HTMLImageElement>(null)
  const now = useNow(clockTicks(task))
  const elapsed = detailElapsedText(task, now)

  // From layout offsets, which transforms leave alone: the dialog opens with a scale animation, and
  // client rectangles measured during it put the row a few pixels off until the next resize.
  const align = () => {
    if (!half.current || !image.current) return
    setOffset(chipRowOffset(leftWithin(image.current, half.current), 0))
  }
  useEffect(() => {
    window.addEventListener('resize', align)
    return () => window.removeEventListener('resize', align)
  })
  useLayoutEffect(() => {
    if (!shownUrl) setOffset(CHIP_ROW_MIN_OFFSET_PX)
  }, [shownUrl])

  const known = shownId ? facts[shownId] : undefined
  const showImage = task.status === 'done' && shownUrl !== undefined
  const reconnecting = task.status === 'error' && task.falRecoverable === true
  const failed = task.status === 'error' && !reconnecting
  const errorMessage = task.error || FAILED_TEXT
  const links = task.rawImageUrls ?? []

  return (
    <div ref={half} className="relative h-64 shrink-0 bg-subtle md:h-auto md:w-1/2" data-picture-half>
      {showImage && (
        <div className="absolute inset-0 flex items-center justify-center p-4">
          <img
            ref={image}
            src={shownUrl}
            alt="查看大图"
            role="button"
            tabIndex={0}
            draggable={false}
            className="saveable-image max-h-full max-w-full cursor-zoom-in rounded-lg object-contain shadow-sm outline-none focus-visible:ring-2 focus-visible:ring-accent focus-visible:ring-offset-2 focus-visible:ring-offset-subtle"
            data-image-id={shownId}
            onClick={() => appStore.getState().setLightboxImageId(shownId, outputs)}
            onKeyDown={(event) => {
              if (event.key !== 'Enter' && event.key !== ' ') return
              event.preventDefault()
              appStore.getState().setLightboxImageId(shownId, outputs)
            }}
            onLoad={(event) => {
              const { naturalWidth: width, naturalHeight: height } = event.currentTarget
              setFacts((current) => ({ ...current, [shownId]: { ratio: ratioLabel(width, height), size: `${width}×${height}` } }))
              align()
            }}
          />
        </div>
      )}

      <div className="absolute top-[15px] flex gap-1" style={{ left: offset }} data-selectable-text data-chip-row>
        {known ? (
          <>
            <span className={pillChip}>{known.ratio}</span>
            <span className={pillChip}>{known.size}</span>
          </>
        ) : (
          elapsed !== null && (
            <span className={pillChip} data-clock>
              <Clock className="size-3" aria-hidden="true" />
              {elapsed}
            </span>
          )
        )}
      </div>

      {task.status === 'done' && setRaw && (
        <div className="absolute top-[15px] right-3">
          <OutputSwitch raw={raw} setRaw={setRaw} />
        </div>
      )}

      {task.status === 'running' && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-3 text-accent">
          <span className="size-10 animate-spin rounded-full border-[3px] border-accent/25 border-t-accent" aria-hidden="true" />
          <span className="text-sm font-medium">生成中...</span>
        </div>
      )}
      {reconnecting && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 text-amber-700 dark:text-amber-500">
          <RefreshCw className="size-10" aria-hidden="true" />
          <span className="text-sm font-medium">重连中</span>
        </div>
      )}
      {failed && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-3 p-6 text-center">
          <AlertCircle className="size-10 text-danger" aria-hidden="true" />
          <p className="line-clamp-4 max-w-sm text-sm leading-5 break-words whitespace-pre-wrap text-danger" data-selectable-text>
            {errorMessage}
          </p>
          <div className="flex flex-wrap justify-center gap-1.5">
            <ToolPill
              label="复制完整报错"
              icon={<Copy />}
              onClick={() => void copyTextWithToasts(errorMessage, '完整报错已复制', '复制报错失败')}
            />
            {task.rawResponsePayload && (
              <ToolPill
                label="查看原始响应"
                icon={<Code />}
                onClick={() => {
                  dismissTooltips()
                  onOpenRaw()
                }}
              />
            )}
            {links.length > 0 && (
              <ToolPill
                label="复制图片链接"
                icon={<Link />}
                onClick={() => {
                  if (links.length === 1) {
                    void copyTextWithToasts(links[0], '图片链接已复制', '复制链接失败')
                    return
                  }
                  dismissTooltips()
                  onOpenLinks()
                }}
              />
            )}
            <ToolPill
              label="重试任务"
              icon={<RotateCcw />}
              onClick={() => {
                report(() => retryTask(task))
                closeDetail()
              }}
            />
          </div>
        </div>
      )}

      {outputs.length > 1 && (
        <>
          <div className="absolute top-1/2 left-3 -translate-y-1/2">
            <IconButton
              label="上一张"
              icon={<ChevronLeft />}
              variant="secondary"
              className="rounded-full bg-panel backdrop-blur"
              onClick={() => setIndex(wrapIndex(index - 1, outputs.length))}
            />
          </div>
          <div className="absolute top-1/2 right-3 -translate-y-1/2">
            <IconButton
              label="下一张"
              icon={<ChevronRight />}
              variant="secondary"
              className="rounded-full bg-panel backdrop-blur"
              onClick={() => setIndex(wrapIndex(index + 1, outputs.length))}
            />
          </div>
          <span
            className="absolute bottom-3 left-1/2 -translate-x-1/2 rounded-full bg-black/55 px-2.5 py-0.5 font-mono text-xs text-white"
            data-output-counter
          >
            {counterText(index, outputs.length)}
          </span>
        </>
      )}
    </div>
  )
}
