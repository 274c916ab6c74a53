// The outputs of one batch side by side, each under its profile, model,
// elapsed time and cost. Wheel zooms a column and dragging pans it; with
// "同步缩放" on, every column follows. A click opens the viewer, which browses
// the whole batch. The actions under a column act on that task alone;
// "全部重试" retries every profile whose task failed.
import { clsx } from 'clsx'
import { AlertCircle, Copy, Download, ImageIcon, RotateCcw, Star, Trash2, X } from 'lucide-react'
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react'
import { useStore } from 'zustand'
import { useShallow } from 'zustand/react/shallow'
import { comparisonColumns, unsupportedNote } from '../../core/batch'
import { updateTask } from '../../core/history'
import { loadImageBlob } from '../../core/imageAddress'
import { savePictureDownload, savesWithMetadata } from '../../core/pictureDownload'
import { appStore } from '../../core/store'
import { retryFailedOfBatch, retryTask, reuseTaskSettings } from '../../core/submission'
import type { TaskRecord } from '../../core/tasks'
import { confirmDeleteFromCard } from '../gallery/TaskCard'
import { downloadImage } from '../shared/download'
import { clockTicks, detailElapsedText } from '../shared/elapsed'
import { TaskCostFigure } from '../shared/TaskCostFigure'
import { useNow } from '../shared/useNow'
import { Button, IconButton } from '../widgets/Button'
import { CheckboxField } from '../widgets/CheckboxField'
import { useEscapeLayer } from '../widgets/escapeStack'
import { ModalFrame } from '../widgets/ModalFrame'
import { useScrollLock } from '../widgets/scrollLock'
import {
  isZoomed,
  PAN_THRESHOLD,
  settleViewerView,
  toggleZoom,
  wheelZoom,
  type ViewerView,
} from '../viewer/geometry'
import {
  batchOutputList,
  comparisonGridClass,
  failedCount,
  initialViews,
  viewsAfterChange,
  viewsOnSync,
} from './comparison'
import { report } from './detailLayer'
import { useImageSources } from './useImageSources'

export const COMPARISON_TITLE = '对比'
export const SYNC_ZOOM_LABEL = '同步缩放'
export const RETRY_ALL_LABEL = '全部重试'

function closeComparison(): void {
  appStore.getState().setComparisonBatchId(null)
}

async function downloadOutput(task: TaskRecord, imageId: string): Promise<void> {
  const stem = `image-${Date.now()}`
  try {
    if (savesWithMetadata()) await savePictureDownload(imageId, stem, task.id)
    else {
      const blob = await loadImageBlob(imageId)
      if (!blob) throw new Error('图片已不存在')
      downloadImage(blob, stem)
    }
    appStore.getState().showToast('开始下载', 'success')
  } catch (error) {
    console.error('下载失败', error)
    appStore.getState().showToast('下载失败', 'error')
  }
}

interface PictureProps {
  task: TaskRecord
  view: ViewerView
  onView(next: ViewerView): void
  onOpen(imageId: string): void
}

function ColumnPicture({ task, view, onView, onOpen }: PictureProps) {
  const outputId = task.status === 'done' ? task.outputImages?.[0] : undefined
  const urls = useImageSources(outputId ? [outputId] : [], `${task.id}\n${outputId ?? ''}`)
  const src = outputId ? urls[outputId] : undefined
  const box = useRef<HTMLDivElement>(null)
  const pan = useRef<{ x: number; y: number; tx: number; ty: number; moved: boolean; active: boolean } | null>(null)
  const [panning, setPanning] = useState(false)
  const latest = useRef({ view, onView })
  latest.current = { view, onView }

  // Wheel zoom needs a listener that may cancel the page's scrolling; it is
  // attached as the element mounts, so no wheel can come before it.
  const attachWheel = useCallback((element: HTMLDivElement | null) => {
    box.current = element
    if (!element) return
    const onWheel = (event: WheelEvent) => {
      event.preventDefault()
      const rect = element.getBoundingClientRect()
      const pointer = { x: event.clientX - rect.left - rect.width / 2, y: event.clientY - rect.top - rect.height / 2 }
      latest.current.onView(wheelZoom(latest.current.view, pointer, event.deltaY))
    }
    element.addEventListener('wheel', onWheel, { passive: false })
    return () => element.removeEventListener('wheel', onWheel)
  }, [])

  if (task.status === 'running') {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 text-accent">
        <span className="size-7 animate-spin rounded-full border-2 border-accent/25 border-t-accent" aria-hidden="true" />
        <span className="text-xs font-medium">生成中...</span>
      </div>
    )
  }
  if (task.status === 'error') {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 px-4 text-center text-danger" data-comparison-error>
        <AlertCircle className="size-7" aria-hidden="true" />
        <p className="line-clamp-4 text-xs leading-5 break-words whitespace-pre-wrap select-text">{task.error || '生成失败'}</p>
      </div>
    )
  }
  if (!src || !outputId) {
    return (
      <div className="flex flex-1 items-center justify-center">
        <ImageIcon className="size-8 text-muted/60" aria-hidden="true" />
      </div>
    )
  }

  const onPointerDown = (event: ReactPointerEvent) => {
    if (event.button !== 0) return
    pan.current = { x: event.clientX, y: event.clientY, tx: view.tx, ty: view.ty, moved: false, active: isZoomed(view) }
    if (pan.current.active) {
      event.preventDefault()
      event.currentTarget.setPointerCapture?.(event.pointerId)
      setPanning(true)
    }
  }
  const onPointerMove = (event: ReactPointerEvent) => {
    const start = pan.current
    if (!start) return
    const dx = event.clientX - start.x
    const dy = event.clientY - start.y
    if (Math.abs(dx) > PAN_THRESHOLD || Math.abs(dy) > PAN_THRESHOLD) start.moved = true
    if (start.active) onView(settleViewerView({ scale: view.scale, tx: start.tx + dx, ty: start.ty + dy }))
  }
  const onPointerUp = () => {
    setPanning(false)
  }

  return (
    <div
      ref={attachWheel}
      className={clsx(
        'relative flex min-h-0 flex-1 items-center justify-center overflow-hidden bg-subtle/60',
        isZoomed(view) ? (panning ? 'cursor-grabbing' : 'cursor-grab') : 'cursor-zoom-in',
      )}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onDoubleClick={(event) => {
        const rect = event.currentTarget.getBoundingClientRect()
        onView(toggleZoom(view, { x: event.clientX - rect.left - rect.width / 2, y: event.clientY - rect.top - rect.height / 2 }))
      }}
      onClick={() => {
        const moved = pan.current?.moved ?? false
        pan.current = null
        if (!moved && !isZoomed(view)) onOpen(outputId)
      }}
      data-comparison-picture
    >
      <img
        src={src}
        alt=""
        draggable={false}
        className={clsx(
          'saveable-image max-h-full max-w-full object-contain select-none',
          !panning && 'transition-transform duration-200 ease-out',
        )}
        style={{ transform: `translate(${view.tx}px, ${view.ty}px) scale(${view.scale})` }}
        data-image-id={outputId}
      />
      {task.outputImages.length > 1 && (
        <span className="absolute right-2 bottom-2 rounded-md bg-black/55 px-1.5 py-0.5 font-mono text-[11px] text-white">
          1 / {task.outputImages.length}
        </span>
      )}
      {isZoomed(view) && (
        <span className="absolute bottom-2 left-2 rounded-md bg-black/55 px-1.5 py-0.5 font-mono text-[11px] text-white" data-zoom>
          {Math.round(view.scale * 100)}%
        </span>
      )}
    </div>
  )
}

interface ColumnProps extends PictureProps {
  now: number
}

function Column({ task, view, onView, onOpen, now }: ColumnProps) {
  const elapsed = detailElapsedText(task, now)
  const note = unsupportedNote(task.unsupportedParams)
  const outputId = task.outputImages?.[0]
  return (
    <section
      aria-label={task.apiProfileName || '未知配置'}
      className="flex min-h-72 min-w-0 flex-col overflow-hidden rounded-control border border-line bg-panel-solid"
      data-comparison-column={task.id}
    >
      <header className="flex flex-col gap-0.5 border-b border-line px-3 py-2">
        <div className="flex items-center gap-2">
          <h3 className="min-w-0 flex-1 truncate text-sm font-semibold text-ink" data-column-profile>
            {task.apiProfileName || '未知配置'}
          </h3>
          <TaskCostFigure task={task} className="text-xs" data-column-cost />
        </div>
        <div className="flex items-center gap-2 text-xs text-muted">
          <span className="shrink-0 rounded bg-subtle px-1 text-[11px] leading-4">
            {task.apiProviderType === 'gemini' ? 'Gemini' : 'OpenAI'}
          </span>
          <span className="min-w-0 flex-1 truncate font-mono" data-column-model>
            {task.apiModel || '未知模型'}
          </span>
          {elapsed && <span className="shrink-0 tabular-nums" data-column-elapsed>耗时 {elapsed}</span>}
        </div>
        {note && (
          <p className="truncate text-[11px] text-amber-700 dark:text-amber-300" title={note} data-column-note>
            {note}
          </p>
        )}
      </header>
      <ColumnPicture task={task} view={view} onView={onView} onOpen={onOpen} />
      <footer className="flex items-center justify-end gap-0.5 border-t border-line px-1.5 py-1">
        {task.status === 'error' && (
          <IconButton size="sm" label="重试任务" icon={<RotateCcw />} onClick={() => report(() => retryTask(task))} />
        )}
        <IconButton
          size="sm"
          label="复用配置"
          icon={<Copy />}
          onClick={() => {
            report(() => reuseTaskSettings(task))
            closeComparison()
          }}
        />
        <IconButton
          size="sm"
          label={task.isFavorite ? '取消收藏' : '收藏记录'}
          aria-pressed={task.isFavorite === true}
          icon={<Star className={clsx(task.isFavorite && 'fill-amber-400 text-amber-400')} />}
          onClick={() => void updateTask(task.id, { isFavorite: !task.isFavorite })}
        />
        <IconButton
          size="sm"
          label="下载图片"
          icon={<Download />}
          disabled={task.status !== 'done' || !outputId}
          onClick={() => outputId && void downloadOutput(task, outputId)}
        />
        <IconButton size="sm" label="删除记录" variant="danger-ghost" icon={<Trash2 />} onClick={() => confirmDeleteFromCard(task)} />
      </footer>
    </section>
  )
}

export function ComparisonDialog() {
  const batchId = useStore(appStore, (state) => state.comparisonBatchId)
  const columns = useStore(
    appStore,
    useShallow((state) => (state.comparisonBatchId === null ? [] : comparisonColumns(state.tasks, state.comparisonBatchId))),
  )
  const open = batchId !== null && columns.length > 0
  const shown = columns.slice(0, 4)
  const [sync, setSync] = useState(true)
  const [views, setViews] = useState(() => initialViews(shown.length))
  const [lastTouched, setLastTouched] = useState(0)
  const [forBatch, setForBatch] = useState(batchId)
  const card = useRef<HTMLDivElement>(null)
  const now = useNow(open && shown.some((task) => clockTicks(task)))

  if (forBatch !== batchId || views.length !== shown.length) {
    setForBatch(batchId)
    setViews(initialViews(shown.length))
  }

  // A batch whose tasks are all gone has nothing left to compare.
  useEffect(() => {
    if (batchId !== null && columns.length === 0) closeComparison()
  }, [batchId, columns.length])

  useEscapeLayer(open, closeComparison)
  useScrollLock(open, [card])
  if (!open) return null

  const failed = failedCount(shown)
  const prompt = shown[0]?.prompt ?? ''
  const outputs = batchOutputList(shown)

  return (
    <ModalFrame
      layerClassName="z-50 p-3 sm:p-6"
      className="flex h-[min(92vh,48rem)] w-full max-w-7xl flex-col overflow-hidden rounded-panel border border-line bg-panel-solid shadow-panel animate-dialog-in"
      onBackdropClick={closeComparison}
      labelledBy="comparison-title"
      ref={card}
    >
      <div className="flex flex-wrap items-center gap-x-4 gap-y-2 border-b border-line px-4 py-3" data-comparison>
        <div className="min-w-0 flex-1">
          <h2 id="comparison-title" className="text-base font-semibold text-ink">
            {COMPARISON_TITLE}
          </h2>
          <p className="truncate text-xs text-muted select-text" title={prompt}>
            {prompt}
          </p>
        </div>
        <CheckboxField
          checked={sync}
          onChange={(checked) => {
            setSync(checked)
            setViews((current) => viewsOnSync(current, lastTouched, checked))
          }}
        >
          {SYNC_ZOOM_LABEL}
        </CheckboxField>
        <Button size="sm" disabled={failed === 0} onClick={() => report(() => retryFailedOfBatch(batchId))}>
          <RotateCcw className="size-4" aria-hidden="true" />
          {RETRY_ALL_LABEL}
          {failed > 0 && <span className="tabular-nums">（{failed}）</span>}
        </Button>
        <IconButton label="关闭" icon={<X />} size="sm" onClick={closeComparison} />
      </div>
      <div className={clsx('grid min-h-0 flex-1 auto-rows-fr gap-3 overflow-y-auto p-3', comparisonGridClass(shown.length))}>
        {shown.map((task, index) => (
          <Column
            key={task.id}
            task={task}
            now={now}
            view={views[index] ?? initialViews(1)[0]}
            onView={(next) => {
              setLastTouched(index)
              setViews((current) => viewsAfterChange(current, index, next, sync))
            }}
            onOpen={(imageId) => appStore.getState().setLightboxImageId(imageId, outputs)}
          />
        ))}
      </div>
    </ModalFrame>
  )
}
