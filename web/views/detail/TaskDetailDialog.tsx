// Everything about one task: its outputs one at a time, its state, prompt,
// references, parameters and source, and the actions on it.
import { clsx } from 'clsx'
import {
  AlertCircle,
  ChevronLeft,
  ChevronRight,
  Clock,
  Code,
  Copy,
  Link,
  Pencil,
  RefreshCw,
  RotateCcw,
  Star,
  Trash2,
  X,
} from 'lucide-react'
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react'
import { useStore } from 'zustand'
import { hasRawOutputs, shownOutputs } from '../../core/composite'
import { addOutputsToInputs, deleteTaskRecord, updateTask } from '../../core/history'
import { errorText } from '../../core/host'
import { loadImageSource } from '../../core/imageAddress'
import { renderMaskPreview } from '../../core/images'
import { ratioLabel } from '../../core/sizes'
import { appStore } from '../../core/store'
import { retryTask, reuseTaskSettings } from '../../core/submission'
import type { TaskRecord } from '../../core/tasks'
import { dismissTooltips } from '../../core/tooltips'
import { ActualValueBadge } from '../shared/ActualValueBadge'
import { clockTicks, detailElapsedText } from '../shared/elapsed'
import { useNow } from '../shared/useNow'
import { Button, IconButton } from '../widgets/Button'
import { useEscapeLayer } from '../widgets/escapeStack'
import { useScrollLock } from '../widgets/scrollLock'
import { copyImageWithToasts, copyTextWithToasts } from './copyActions'
import {
  chipRowOffset,
  CHIP_ROW_MIN_OFFSET_PX,
  counterText,
  createdAtLine,
  hasSource,
  paramCells,
  revisedPromptToShow,
  sourceParts,
  wrapIndex,
} from './detailInfo'
import { hideBase64Members } from './rawResponse'
import { SubViewer } from './SubViewer'
import { UsageRow } from './UsageRow'

export const DETAIL_DELETE_TITLE = 'Delete record'
export const DETAIL_DELETE_MESSAGE = 'Delete this record and clean up images that are not referenced elsewhere?'
export const FAILED_TEXT = '生成失败'
export const COMPOSITE_TEXT = '遮罩合成'
export const RAW_OUTPUT_TEXT = '原始输出'
export const COMPOSITE_NOTE_PREFIX = '遮罩外未保持原图：'

// Four columns on narrow screens leave room for the words only.
const actionText = 'max-sm:px-1 max-sm:[&>svg]:hidden'

function close() {
  appStore.getState().setDetailTaskId(null)
}

function report(run: () => Promise<void>) {
  run().catch((error: unknown) => appStore.getState().showToast(errorText(error), 'error'))
}

// Sources of a set of image ids (addresses inside the desktop shell, else data
// URLs), loaded together; results for another task or after the view closed
// are dropped.
function useImageSources(ids: readonly string[], key: string): Record<string, string> {
  const [loaded, setLoaded] = useState<{ key: string; urls: Record<string, string> }>({ key, urls: {} })
  const wanted = ids.join('\n')
  useEffect(() => {
    let live = true
    setLoaded({ key, urls: {} })
    for (const id of wanted ? wanted.split('\n') : []) {
      loadImageSource(id)
        .then((url) => {
          if (live && url) setLoaded((current) => (current.key === key ? { key, urls: { ...current.urls, [id]: url } } : current))
        })
        .catch(() => undefined)
    }
    return () => {
      live = false
    }
  }, [wanted, key])
  return loaded.key === key ? loaded.urls : {}
}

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

function PictureHalf({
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

  const align = () => {
    if (!half.current || !image.current) return
    setOffset(chipRowOffset(image.current.getBoundingClientRect().left, half.current.getBoundingClientRect().left))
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
            alt=""
            draggable={false}
            className="saveable-image max-h-full max-w-full cursor-zoom-in rounded-lg object-contain shadow-sm"
            data-image-id={shownId}
            onClick={() => appStore.getState().setLightboxImageId(shownId, outputs)}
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
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 text-amber-500">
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
                close()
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

function SectionTitle({ children, action }: { children: ReactNode; action?: ReactNode }) {
  return (
    <div className="mb-2 flex items-center justify-between gap-2">
      <h3 className="text-xs font-semibold tracking-wide text-muted">{children}</h3>
      {action}
    </div>
  )
}

function References({ task }: { task: TaskRecord }) {
  const ids = task.inputImageIds ?? []
  const maskId = task.maskImageId && task.maskTargetImageId ? task.maskImageId : null
  const urls = useImageSources(maskId ? [...ids, maskId] : ids, task.id)
  const [composite, setComposite] = useState<{ key: string; url: string } | null>(null)
  const targetUrl = task.maskTargetImageId ? urls[task.maskTargetImageId] : undefined
  const maskUrl = maskId ? urls[maskId] : undefined
  const compositeKey = `${task.id}\n${targetUrl ? 1 : 0}${maskUrl ? 1 : 0}`
  useEffect(() => {
    if (!targetUrl || !maskUrl) return
    let live = true
    renderMaskPreview(targetUrl, maskUrl)
      .then((url) => live && setComposite({ key: compositeKey, url }))
      .catch(() => undefined)
    return () => {
      live = false
    }
  }, [targetUrl, maskUrl, compositeKey])
  if (ids.length === 0) return null
  const first = urls[ids[0]]

  return (
    <section>
      <SectionTitle
        action={
          <IconButton
            size="sm"
            label="复制参考图"
            icon={<Copy />}
            onClick={() => {
              if (first) void copyImageWithToasts(first, '参考图已复制', '复制参考图失败')
            }}
          />
        }
      >
        参考图
      </SectionTitle>
      <div className="flex flex-wrap gap-2">
        {ids.map((id) => {
          const isTarget = id === task.maskTargetImageId
          const src = isTarget && composite?.key === compositeKey ? composite.url : urls[id]
          return (
            <button
              key={id}
              type="button"
              aria-label={isTarget ? '参考图（遮罩）' : '参考图'}
              className={clsx(
                'relative size-16 overflow-hidden rounded-lg border bg-subtle',
                isTarget ? 'border-2 border-accent' : 'border-line',
              )}
              onClick={() => appStore.getState().setLightboxImageId(id, ids)}
            >
              {src && <img src={src} alt="" draggable={false} className="saveable-image size-full object-cover" data-image-id={id} />}
              {isTarget && (
                <span className="absolute right-0.5 bottom-0.5 rounded bg-accent px-1 text-[10px] leading-4 text-white">遮罩</span>
              )}
            </button>
          )
        })}
      </div>
    </section>
  )
}

function InfoHalf({ task, shownId, elapsed }: { task: TaskRecord; shownId: string | undefined; elapsed: string | null }) {
  const revised = revisedPromptToShow(task, shownId)
  const cells = paramCells(task, shownId)
  return (
    <div className="flex min-h-0 flex-1 flex-col gap-5 overflow-y-auto p-5 md:pt-14" data-selectable-text data-info-half>
      <section>
        <SectionTitle
          action={
            task.prompt ? (
              <IconButton
                size="sm"
                label="复制提示词"
                icon={<Copy />}
                onClick={() => void copyTextWithToasts(task.prompt, '提示词已复制', '复制提示词失败')}
              />
            ) : undefined
          }
        >
          输入内容
        </SectionTitle>
        <p className={clsx('text-sm leading-6 break-words whitespace-pre-wrap', task.prompt ? 'text-ink' : 'text-muted italic')}>
          {task.prompt || '(无提示词)'}
        </p>
        {revised && (
          <div className="mt-2 text-sm leading-6 whitespace-pre-wrap" data-revised-prompt>
            <ActualValueBadge className="block px-2 py-1 text-left font-normal">{revised}</ActualValueBadge>
          </div>
        )}
        {task.status === 'done' && task.compositeNote && (
          <p className="mt-2 flex gap-1.5 text-xs leading-5 break-words whitespace-pre-wrap text-amber-600 dark:text-amber-400" data-composite-note>
            <AlertCircle className="mt-0.5 size-3.5 shrink-0" aria-hidden="true" />
            <span>
              {COMPOSITE_NOTE_PREFIX}
              {task.compositeNote}
            </span>
          </p>
        )}
      </section>
      <References task={task} />
      <section>
        <SectionTitle>参数配置</SectionTitle>
        {hasSource(task) && (
          <div className="mb-3 rounded-control border border-line bg-subtle px-3 py-2 text-xs text-muted" data-source>
            <span className="mr-2 font-medium text-ink">来源</span>
            {sourceParts(task).join(' · ')}
          </div>
        )}
        <dl className="grid grid-cols-2 gap-2">
          {cells.map((cell) => (
            <div key={cell.key} className="rounded-control border border-line px-3 py-2" data-param={cell.key}>
              <dt className="text-[11px] text-muted">{cell.label}</dt>
              <dd className="mt-0.5 flex flex-wrap items-center gap-1 text-sm font-medium text-ink">
                <span>{cell.value}</span>
                {cell.badge && (
                  <>
                    <span className="text-muted">|</span>
                    <ActualValueBadge tone={cell.badge}>{cell.actual}</ActualValueBadge>
                  </>
                )}
              </dd>
            </div>
          ))}
        </dl>
        <UsageRow task={task} />
        <p className="mt-3 text-xs text-muted" data-created-at>
          {createdAtLine(task.createdAt, elapsed)}
        </p>
      </section>
    </div>
  )
}

export function TaskDetailDialog() {
  const detailTaskId = useStore(appStore, (state) => state.detailTaskId)
  const task = useStore(appStore, (state) =>
    state.detailTaskId === null ? undefined : state.tasks.find((candidate) => candidate.id === state.detailTaskId),
  )
  const [index, setIndex] = useState({ taskId: detailTaskId, value: 0 })
  const [viewer, setViewer] = useState<'links' | 'raw' | null>(null)
  const [showRaw, setShowRaw] = useState(false)
  const card = useRef<HTMLDivElement>(null)
  const linksCard = useRef<HTMLDivElement>(null)
  const rawCard = useRef<HTMLDivElement>(null)
  const open = task !== undefined
  const now = useNow(task !== undefined && clockTicks(task))

  // A new task starts at its first output with no sub-viewer open.
  if (index.taskId !== detailTaskId) {
    setIndex({ taskId: detailTaskId, value: 0 })
    setViewer(null)
    setShowRaw(false)
  }

  useEffect(() => {
    if (detailTaskId !== null && task === undefined) close()
  }, [detailTaskId, task])

  useEscapeLayer(open, close)
  useScrollLock(open, [card, linksCard, rawCard])
  if (!task) return null

  const offersRaw = hasRawOutputs(task)
  const outputs = shownOutputs(task, showRaw)
  const shownIndex = outputs.length > 0 ? Math.min(index.value, outputs.length - 1) : 0
  const shownId = outputs[shownIndex]
  const elapsed = detailElapsedText(task, now)
  const links = task.rawImageUrls ?? []

  const copyAll = (text: string) => void copyTextWithToasts(text, '复制成功', '复制失败')

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center p-3 sm:p-6" data-no-drag-select>
      <div aria-hidden="true" className="absolute inset-0 bg-scrim backdrop-blur-sm animate-backdrop-in" onClick={close} />
      <div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-label="任务详情"
        className="relative flex max-h-[90vh] w-full max-w-4xl flex-col overflow-hidden rounded-panel border border-line bg-panel-solid shadow-panel animate-dialog-in md:h-[min(90vh,40rem)] md:flex-row"
      >
        <div className="flex items-center justify-end border-b border-line px-2 py-1.5 md:hidden">
          <IconButton label="关闭" icon={<X />} size="sm" onClick={close} />
        </div>
        <PictureHalf
          task={task}
          outputs={outputs}
          index={shownIndex}
          setIndex={(value) => setIndex({ taskId: detailTaskId, value })}
          raw={offersRaw && showRaw}
          setRaw={offersRaw ? setShowRaw : null}
          onOpenLinks={() => setViewer('links')}
          onOpenRaw={() => setViewer('raw')}
        />
        <div className="relative flex min-h-0 flex-1 flex-col md:w-1/2">
          <div className="absolute top-3 right-3 z-10 max-md:hidden">
            <IconButton label="关闭" icon={<X />} size="sm" onClick={close} />
          </div>
          <InfoHalf task={task} shownId={shownId} elapsed={elapsed} />
          <div className="grid grid-cols-4 gap-2 border-t border-line p-3 sm:flex sm:justify-end">
            <Button
              size="sm"
              className={actionText}
              onClick={() => {
                report(() => reuseTaskSettings(task))
                close()
              }}
            >
              <Copy className="size-4" aria-hidden="true" />
              复用配置
            </Button>
            <Button
              size="sm"
              className={actionText}
              disabled={outputs.length === 0}
              onClick={() => {
                report(() => addOutputsToInputs({ outputImages: outputs }))
                close()
              }}
            >
              <Pencil className="size-4" aria-hidden="true" />
              编辑输出
            </Button>
            <Button
              size="sm"
              variant="danger-ghost"
              className={actionText}
              onClick={() => {
                close()
                appStore.getState().setConfirmDialog({
                  title: DETAIL_DELETE_TITLE,
                  message: DETAIL_DELETE_MESSAGE,
                  action: () => deleteTaskRecord(task),
                })
              }}
            >
              <Trash2 className="size-4" aria-hidden="true" />
              删除记录
            </Button>
            <IconButton
              size="sm"
              variant="secondary"
              label={task.isFavorite ? '取消收藏' : '收藏记录'}
              aria-pressed={task.isFavorite === true}
              className="w-full sm:w-8"
              icon={<Star className={clsx(task.isFavorite && 'fill-amber-400 text-amber-400')} />}
              onClick={() => void updateTask(task.id, { isFavorite: !task.isFavorite })}
            />
          </div>
        </div>
      </div>

      {viewer === 'links' && (
        <SubViewer
          title={`原始图片链接 (${links.length})`}
          cardRef={linksCard}
          onClose={() => setViewer(null)}
          onCopyAll={() => copyAll(links.join('\n'))}
        >
          <ul className="flex flex-col gap-2">
            {links.map((link, position) => (
              <li key={position} className="flex items-center gap-3 rounded-control border border-line px-3 py-2">
                <span className="shrink-0 text-xs text-muted">图片 {position + 1}</span>
                <span className="min-w-0 flex-1 truncate font-mono text-xs text-ink" title={link} data-selectable-text>
                  {link}
                </span>
                <Button size="sm" variant="ghost" aria-label="复制链接" title="复制链接" onClick={() => copyAll(link)}>
                  <Copy className="size-4" aria-hidden="true" />
                  <span className="max-sm:hidden">复制</span>
                </Button>
              </li>
            ))}
          </ul>
        </SubViewer>
      )}
      {viewer === 'raw' && task.rawResponsePayload && (
        <SubViewer
          title="原始响应数据"
          cardRef={rawCard}
          clearSelectionOnPress
          onClose={() => setViewer(null)}
          onCopyAll={() => copyAll(task.rawResponsePayload ?? '')}
        >
          <pre className="font-mono text-xs leading-5 break-all whitespace-pre-wrap text-ink" data-selectable-text>
            {hideBase64Members(task.rawResponsePayload)}
          </pre>
        </SubViewer>
      )}
    </div>
  )
}
