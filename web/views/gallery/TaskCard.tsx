// One task in the gallery: picture by state, prompt, tags row and actions.
// Swiping it sideways on a touch screen toggles its selection.
import { clsx } from 'clsx'
import {
  AlertCircle,
  Check,
  Clock,
  Columns2,
  ImageIcon,
  Pencil,
  RefreshCw,
  RotateCcw,
  Star,
  Trash2,
  Copy,
  X,
} from 'lucide-react'
import { memo, useEffect, useLayoutEffect, useReducer, useRef, useState, type MouseEvent, type TouchEvent } from 'react'
import { useStore } from 'zustand'
import { unsupportedNote } from '../../core/batch'
import { addOutputsToInputs, deleteTaskRecord, updateTask } from '../../core/history'
import { errorText } from '../../core/host'
import { ratioLabel } from '../../core/sizes'
import { costText, SPEND_ESTIMATE_HINT, taskCost } from '../../core/spend'
import { appStore } from '../../core/store'
import { retryTask, reuseTaskSettings } from '../../core/submission'
import type { TaskRecord } from '../../core/tasks'
import { ActualValueBadge } from '../shared/ActualValueBadge'
import { cardElapsedText, clockTicks, isActiveTask } from '../shared/elapsed'
import { useNow } from '../shared/useNow'
import { IconButton } from '../widgets/Button'
import { taskChips, type TaskChip } from './chips'
import {
  SWIPE_ARMED_LINGER_MS,
  SWIPE_CLICK_IGNORE_MS,
  swipeBackground,
  swipeMove,
  swipeToggles,
} from './swipe'
import { pageScrollsFast, whenPageScrollSettles } from './scrollPace'
import { useThumbnail } from './useThumbnail'

export const CARD_DELETE_TITLE = '删除记录'
export const CARD_DELETE_MESSAGE = '确定要删除这条记录吗？关联的图片资源也会被清理（如果没有其他任务引用）。'

function reportFailure(run: () => Promise<void>) {
  run().catch((error: unknown) => appStore.getState().showToast(errorText(error), 'error'))
}

export function confirmDeleteFromCard(task: TaskRecord) {
  appStore.getState().setConfirmDialog({
    title: CARD_DELETE_TITLE,
    message: CARD_DELETE_MESSAGE,
    action: () => deleteTaskRecord(task),
  })
}

const chipBase = 'inline-flex shrink-0 items-center gap-1 rounded-md px-1.5 py-0.5 text-[11px] leading-4 whitespace-nowrap'

function Chip({ chip }: { chip: TaskChip }) {
  if (chip.kind === 'profile') {
    return (
      <span className={clsx(chipBase, 'max-w-32 bg-subtle text-ink')} title={chip.value}>
        <span className="truncate">{chip.value}</span>
      </span>
    )
  }
  if (chip.kind === 'batch') {
    return (
      <span className={clsx(chipBase, 'max-w-36 bg-accent-soft font-medium text-accent')} title={`对比 · ${chip.value}`} data-batch-chip>
        <Columns2 className="size-3 shrink-0" aria-hidden="true" />
        <span className="truncate">{chip.value}</span>
      </span>
    )
  }
  if (chip.kind === 'mask') {
    return <span className={clsx(chipBase, 'bg-accent-soft text-accent')}>{chip.value}</span>
  }
  if (chip.kind === 'model') {
    return (
      <span className={clsx(chipBase, 'bg-subtle font-mono text-muted')} title={chip.value}>
        {chip.value}
      </span>
    )
  }
  return (
    <span className={clsx(chipBase, 'bg-subtle text-muted')}>
      {chip.label}
      {chip.mismatch ? (
        <ActualValueBadge className="text-[11px]">{chip.value}</ActualValueBadge>
      ) : (
        <span className="font-medium text-ink">{chip.value}</span>
      )}
    </span>
  )
}

// What a done task cost, when known: stored when it ended, or "≈" from today's prices.
function CostChip({ task }: { task: TaskRecord }) {
  const prices = useStore(appStore, (state) => state.settings.modelPrices)
  const cost = task.status === 'done' ? taskCost(task, prices) : null
  if (!cost) return null
  return (
    <span
      className={clsx(chipBase, 'mr-auto ml-1 bg-subtle font-mono text-ink tabular-nums')}
      title={cost.estimated ? SPEND_ESTIMATE_HINT : undefined}
      data-cost-chip
    >
      {costText(cost)}
    </span>
  )
}

const overlayChip =
  'inline-flex items-center gap-1 rounded-md bg-black/55 px-1.5 py-0.5 font-mono text-[11px] leading-4 text-white backdrop-blur-sm'

// `light`: the picture alone, without the texts drawn over it (see the card's light form).
function Picture({ task, now, light }: { task: TaskRecord; now: number; light: boolean }) {
  const firstOutput = task.outputImages?.[0]
  const thumbnail = useThumbnail(task.status === 'done' ? firstOutput : undefined)
  const [failed, setFailed] = useState<string | null>(null)
  const showThumbnail = task.status === 'done' && thumbnail !== null && failed !== thumbnail.src
  const width = thumbnail?.width
  const height = thumbnail?.height
  const showClock = isActiveTask(task) || task.status !== 'done' || !width || !height || !showThumbnail

  let body
  if (task.status === 'running') {
    body = (
      <div className="flex flex-col items-center gap-2 text-accent">
        <span className="size-7 animate-spin rounded-full border-2 border-accent/25 border-t-accent" aria-hidden="true" />
        <span className="text-xs font-medium">生成中...</span>
      </div>
    )
  } else if (task.status === 'error' && task.falRecoverable) {
    body = (
      <div className="flex flex-col items-center gap-1.5 text-amber-700 dark:text-amber-500">
        <RefreshCw className="size-7" aria-hidden="true" />
        <span className="text-xs font-medium">重连中</span>
      </div>
    )
  } else if (task.status === 'error') {
    body = (
      <div className="flex flex-col items-center gap-1.5 text-danger">
        <AlertCircle className="size-7" aria-hidden="true" />
        <span className="text-xs font-medium">失败</span>
      </div>
    )
  } else if (showThumbnail && thumbnail) {
    body = (
      <>
        {/* One element per picture: a card reused for another task must not show the last one's
            picture while the new one loads. */}
        <img
          key={thumbnail.src}
          src={thumbnail.src}
          alt=""
          loading="lazy"
          decoding="async"
          draggable={false}
          className="saveable-image size-full object-cover"
          data-image-id={firstOutput}
          onError={() => setFailed(thumbnail.src)}
        />
        {!light && task.outputImages.length > 1 && (
          <span className={clsx(overlayChip, 'absolute right-1.5 bottom-1.5')} data-output-count>
            {task.outputImages.length}
          </span>
        )}
      </>
    )
  } else {
    body = <ImageIcon className="size-8 text-muted/60" aria-hidden="true" />
  }

  return (
    <div className="relative flex size-40 shrink-0 items-center justify-center overflow-hidden bg-subtle">
      {body}
      {!light && (
        <div className="absolute top-1.5 left-1.5 flex gap-1" data-picture-corner>
          {showClock ? (
            <span className={overlayChip} data-clock>
              <Clock className="size-3" aria-hidden="true" />
              {cardElapsedText(task, now)}
            </span>
          ) : (
            <>
              <span className={overlayChip}>{ratioLabel(width!, height!)}</span>
              <span className={overlayChip}>
                {width}×{height}
              </span>
            </>
          )}
        </div>
      )}
    </div>
  )
}

// The text column's stand-in in the light form: a few plain bars where the prompt, the tags and
// the actions go, in the same box, so the card keeps its size when the full form fills in.
function TextPlaceholder() {
  return (
    <div aria-hidden="true" className="flex min-w-0 flex-1 flex-col gap-2 p-3" data-card-placeholder>
      <div className="h-3.5 w-11/12 rounded-sm bg-subtle" />
      <div className="h-3.5 w-2/3 rounded-sm bg-subtle" />
      <div className="mt-auto h-4 w-3/4 rounded-sm bg-subtle" />
      <div className="h-6 w-1/2 self-end rounded-sm bg-subtle" />
    </div>
  )
}

interface SwipeState {
  x: number
  y: number
  selectedAtStart: boolean
  swiping: boolean
  dx: number
}

export interface TaskCardProps {
  task: TaskRecord
  selected: boolean
  // Holds the grid's Tab stop: the card and its own controls are in the Tab order.
  active?: boolean
  // The grid decides what a click means (selection keys, the band's swallow).
  onCardClick(task: TaskRecord, event: MouseEvent): void
}

export const TaskCard = memo(function TaskCard({ task, selected, active = false, onCardClick }: TaskCardProps) {
  const alwaysRetry = useStore(appStore, (state) => state.settings.alwaysShowRetryButton)
  const now = useNow(clockTicks(task))
  const swipe = useRef<SwipeState | null>(null)
  const ignoreClicksUntil = useRef(0)
  const [offset, setOffset] = useState(0)
  const [armed, setArmed] = useState(false)
  const [swipeShown, setSwipeShown] = useState<{ selectedAtStart: boolean } | null>(null)
  const linger = useRef<ReturnType<typeof setTimeout> | null>(null)
  // The grid reuses a card scrolled out of view for another task: a swipe shown on the one
  // before must not show on it.
  const shownTask = useRef(task.id)
  if (shownTask.current !== task.id) {
    shownTask.current = task.id
    swipe.current = null
    ignoreClicksUntil.current = 0
    if (linger.current !== null) clearTimeout(linger.current)
    linger.current = null
    if (offset !== 0) setOffset(0)
    if (armed) setArmed(false)
    if (swipeShown !== null) setSwipeShown(null)
  }

  // A card that comes into view while the page scrolls faster than anyone reads shows its light
  // form (picture and placeholder) and fills in once the scroll settles. A card that has shown
  // this task in full stays full, and the one holding the grid's Tab stop is always full.
  const fullTask = useRef<string | null>(null)
  const light = !active && fullTask.current !== task.id && pageScrollsFast()
  if (!light) fullTask.current = task.id
  const [, fillIn] = useReducer((count: number) => count + 1, 0)
  useEffect(() => (light ? whenPageScrollSettles(fillIn) : undefined), [light, task.id])

  const chips = taskChips(task)
  const note = unsupportedNote(task.unsupportedParams)
  const showRetry = (task.status === 'error' && !task.falRecoverable) || alwaysRetry
  const hasOutputs = (task.outputImages?.length ?? 0) > 0

  const resetSwipe = () => {
    swipe.current = null
    setOffset(0)
    setArmed(false)
    setSwipeShown(null)
  }

  const onTouchStart = (event: TouchEvent) => {
    const target = event.target as Element
    if (event.touches.length !== 1 || target.closest('[data-tag-scroll-area]')) return
    if (linger.current !== null) clearTimeout(linger.current)
    const touch = event.touches[0]
    const selectedAtStart = appStore.getState().selectedTaskIds.includes(task.id)
    swipe.current = { x: touch.clientX, y: touch.clientY, selectedAtStart, swiping: false, dx: 0 }
    setSwipeShown({ selectedAtStart })
    setArmed(false)
  }

  const onTouchMove = (event: TouchEvent) => {
    const state = swipe.current
    if (!state) return
    const touch = event.touches[0]
    const dx = touch.clientX - state.x
    const move = swipeMove(dx, touch.clientY - state.y, state.swiping)
    state.dx = dx
    if (!move.swiping) return
    state.swiping = true
    if (event.cancelable) event.preventDefault()
    setOffset(move.offset)
    setArmed(move.armed)
  }

  const onTouchEnd = (event: TouchEvent) => {
    const state = swipe.current
    if (!state) return
    swipe.current = null
    setOffset(0)
    if (!swipeToggles(state.swiping, state.dx)) {
      setArmed(false)
      setSwipeShown(null)
      return
    }
    if (event.cancelable) event.preventDefault()
    event.stopPropagation()
    appStore.getState().toggleTaskSelection(task.id)
    ignoreClicksUntil.current = Date.now() + SWIPE_CLICK_IGNORE_MS
    linger.current = setTimeout(() => {
      linger.current = null
      setArmed(false)
      setSwipeShown(null)
    }, SWIPE_ARMED_LINGER_MS)
  }

  // The tags row joins the Tab order of the focused card when it has more than it shows, so the
  // keyboard can scroll it too.
  const tagRow = useRef<HTMLDivElement>(null)
  const [tagsOverflow, setTagsOverflow] = useState(false)
  useLayoutEffect(() => {
    const row = tagRow.current
    setTagsOverflow(active && row !== null && row.scrollWidth > row.clientWidth + 1)
  }, [active, chips.length])
  const tabIndex = active ? 0 : -1

  const background = swipeShown ? swipeBackground(armed, swipeShown.selectedAtStart) : null
  const BackgroundIcon = background === 'deselect' ? X : Check

  return (
    <div
      className="task-card-wrapper relative rounded-panel outline-none focus-visible:ring-2 focus-visible:ring-accent focus-visible:ring-offset-2 focus-visible:ring-offset-canvas"
      data-task-id={task.id}
      role="gridcell"
      aria-selected={selected}
      tabIndex={tabIndex}
      data-card-light={light || undefined}
    >
      {background && (
        <div
          aria-hidden="true"
          data-swipe-background={background}
          className={clsx(
            'absolute inset-0 flex items-center rounded-panel px-5 transition-colors',
            offset < 0 ? 'justify-end' : 'justify-start',
            background === 'select' && 'bg-accent text-white',
            background === 'deselect' && 'bg-gray-400 text-white dark:bg-gray-600',
            background === 'idle' && 'bg-subtle text-muted/50',
          )}
        >
          <BackgroundIcon className="size-6" />
        </div>
      )}
      <article
        aria-label={task.prompt || '(无提示词)'}
        data-status={task.status}
        onClick={(event) => {
          if (Date.now() < ignoreClicksUntil.current) return
          onCardClick(task, event)
        }}
        onTouchStart={onTouchStart}
        onTouchMove={onTouchMove}
        onTouchEnd={onTouchEnd}
        onTouchCancel={resetSwipe}
        style={offset !== 0 ? { transform: `translateX(${offset}px)` } : undefined}
        className={clsx(
          'relative flex h-40 cursor-pointer overflow-hidden rounded-panel border bg-panel-solid shadow-card transition-[box-shadow,border-color,transform] duration-200 hover:shadow-md',
          swipe.current?.swiping ? 'duration-0' : 'ease-out',
          task.status === 'running' && 'border-accent/70',
          selected && 'border-accent ring-2 ring-accent/60',
          !selected && task.status !== 'running' && 'border-line',
        )}
      >
        <Picture task={task} now={now} light={light} />
        {light ? (
          <TextPlaceholder />
        ) : (
          <div className="flex min-w-0 flex-1 flex-col gap-2 p-3">
            <p
              className={clsx(
                'text-sm leading-5 break-words whitespace-pre-wrap',
                note ? 'line-clamp-2' : 'line-clamp-3',
                task.prompt ? 'text-ink' : 'text-muted italic',
              )}
              data-card-prompt
            >
              {task.prompt || '(无提示词)'}
            </p>
            {note && (
              <p className="-mt-1 truncate text-[11px] leading-4 text-amber-700 dark:text-amber-300" title={note} data-card-note>
                {note}
              </p>
            )}
            <div className="relative mt-auto min-w-0">
              {/* A scroll area only where it can be scrolled: under a pointer, with the keyboard
                  focus, or on a touch screen. */}
              <div
                ref={tagRow}
                data-tag-scroll-area
                tabIndex={tagsOverflow ? 0 : undefined}
                role={tagsOverflow ? 'group' : undefined}
                aria-label={tagsOverflow ? '参数' : undefined}
                className="flex gap-1 overflow-x-hidden rounded-md pr-6 outline-none [scrollbar-width:none] hover:overflow-x-auto focus-visible:overflow-x-auto focus-visible:ring-2 focus-visible:ring-accent [@media(hover:none)]:overflow-x-auto [&::-webkit-scrollbar]:hidden"
              >
                {chips.map((chip) => (
                  <Chip key={chip.key} chip={chip} />
                ))}
              </div>
              <div
                aria-hidden="true"
                className="pointer-events-none absolute inset-y-0 right-0 w-6 bg-gradient-to-l from-panel-solid to-transparent"
              />
            </div>
            <div className="-mx-1 -mb-1 flex items-center justify-end gap-0.5" onClick={(event) => event.stopPropagation()}>
              <CostChip task={task} />
              {showRetry && (
                <IconButton
                  size="sm"
                  label="重试任务"
                  tabIndex={tabIndex}
                  icon={<RotateCcw />}
                  onClick={() => reportFailure(() => retryTask(task))}
                />
              )}
              <IconButton
                size="sm"
                label={task.isFavorite ? '取消收藏' : '收藏记录'}
                tabIndex={tabIndex}
                aria-pressed={task.isFavorite === true}
                icon={<Star className={clsx(task.isFavorite && 'fill-amber-400 text-amber-400')} />}
                onClick={() => void updateTask(task.id, { isFavorite: !task.isFavorite })}
              />
              <IconButton size="sm" label="复用配置" tabIndex={tabIndex} icon={<Copy />} onClick={() => reportFailure(() => reuseTaskSettings(task))} />
              <IconButton
                size="sm"
                label="编辑输出"
                tabIndex={tabIndex}
                icon={<Pencil />}
                disabled={!hasOutputs}
                onClick={() => reportFailure(() => addOutputsToInputs(task))}
              />
              <IconButton
                size="sm"
                label="删除记录"
                tabIndex={tabIndex}
                variant="danger-ghost"
                icon={<Trash2 />}
                onClick={() => confirmDeleteFromCard(task)}
              />
            </div>
          </div>
        )}
        {selected && (
          // In the picture's top right corner, clear of the prompt's first line and the size chips.
          <span
            className="absolute top-1.5 left-[8.375rem] flex size-5 items-center justify-center rounded-full bg-accent text-white shadow ring-2 ring-white/80"
            data-selected-mark
          >
            <Check className="size-3.5" strokeWidth={3} aria-hidden="true" />
          </span>
        )}
      </article>
    </div>
  )
})
