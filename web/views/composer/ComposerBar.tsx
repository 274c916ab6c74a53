// The floating input panel at the bottom of the page: the reference strip,
// the prompt editor, the parameters and the attach and submit buttons. Above
// the panel the same bar carries the gallery's selection bar.
import { clsx } from 'clsx'
import { ArrowUp, Paperclip } from 'lucide-react'
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react'
import { useStore } from 'zustand'
import { useShallow } from 'zustand/react/shallow'
import { appStore } from '../../core/store'
import { submitTask } from '../../core/submission'
import { SizePickerDialog } from '../sizePicker/SizePickerDialog'
import { Tooltip } from '../widgets/Tooltip'
import { useHoverTooltip } from '../widgets/useHoverTooltip'
import {
  collapsedSummary,
  deriveComposer,
  handleSwipe,
  limitReachedText,
  paramsCorrection,
  submitButtonState,
} from './composerRules'
import { DropOverlay } from './DropOverlay'
import { takeInImageFiles } from './imageIntake'
import { ParamControls } from './ParamControls'
import { PromptEditor, type PromptEditorHandle } from './PromptEditor'
import { ReferenceStrip } from './ReferenceStrip'
import { SendToControl } from './SendToControl'
import { usePageImageIntake } from './usePageImageIntake'

const SMALL_SCREEN_WIDTH = 640

function useSmallScreen(): boolean {
  const [small, setSmall] = useState(() => window.innerWidth < SMALL_SCREEN_WIDTH)
  useEffect(() => {
    const update = () => setSmall(window.innerWidth < SMALL_SCREEN_WIDTH)
    window.addEventListener('resize', update)
    return () => window.removeEventListener('resize', update)
  }, [])
  return small
}

// Derived values as plain fields, so the bar re-renders only when one changes.
function useComposerState() {
  return useStore(
    appStore,
    useShallow((state) => {
      const { profile, ...derived } = deriveComposer(state)
      return { ...derived, profileKey: `${profile.id}\n${profile.type}\n${profile.mode}` }
    }),
  )
}

function AttachButton({ atLimit, limit }: { atLimit: boolean; limit: number }) {
  const chooser = useRef<HTMLInputElement>(null)
  const hover = useHoverTooltip()
  const label = atLimit ? `已达上限 ${limit} 张` : '添加参考图'
  return (
    <>
      <input
        ref={chooser}
        type="file"
        accept="image/*"
        multiple
        hidden
        data-image-chooser
        onChange={(event) => {
          const files = Array.from(event.currentTarget.files ?? [])
          // Reset so choosing the same file again still reports a change.
          event.currentTarget.value = ''
          if (files.length > 0) void takeInImageFiles(files)
        }}
      />
      <button
        type="button"
        aria-label={label}
        aria-disabled={atLimit}
        className={clsx(
          'relative inline-flex size-10 shrink-0 items-center justify-center rounded-control border border-line bg-panel-solid text-muted transition-colors focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent',
          atLimit ? 'cursor-not-allowed opacity-50' : 'hover:bg-subtle hover:text-ink',
        )}
        onClick={() => {
          hover.handlers.onClick()
          if (!atLimit) chooser.current?.click()
        }}
        onMouseEnter={hover.handlers.onMouseEnter}
        onMouseLeave={hover.handlers.onMouseLeave}
        onFocus={hover.handlers.onFocus}
        onBlur={hover.handlers.onBlur}
        onTouchEnd={hover.handlers.onTouchEnd}
        onTouchCancel={hover.handlers.onTouchCancel}
      >
        <Paperclip className="size-5" />
        <Tooltip visible={hover.visible}>{atLimit ? limitReachedText(limit) : label}</Tooltip>
      </button>
    </>
  )
}

interface SubmitButtonProps {
  state: ReturnType<typeof submitButtonState>
  wide: boolean
  hasMask: boolean
  onClick(): void
}

function SubmitButton({ state, wide, hasMask, onClick }: SubmitButtonProps) {
  const hover = useHoverTooltip()
  // The hover handlers sit on a wrapper: a disabled button gets no pointer
  // events, and the busy state must still explain itself.
  return (
    <span
      className={clsx('relative inline-flex', wide && 'flex-1')}
      onMouseEnter={hover.handlers.onMouseEnter}
      onMouseLeave={hover.handlers.onMouseLeave}
      onTouchEnd={hover.handlers.onTouchEnd}
      onTouchCancel={hover.handlers.onTouchCancel}
    >
      <button
        type="button"
        aria-label={state.title}
        disabled={state.disabled}
        data-submit-button
        className={clsx(
          'inline-flex shrink-0 items-center justify-center gap-1.5 rounded-control font-medium transition-colors focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent disabled:cursor-not-allowed disabled:opacity-50',
          wide ? 'h-10 flex-1 px-4 text-sm' : 'size-10',
          state.muted ? 'bg-subtle text-muted' : 'bg-accent text-white shadow-sm hover:enabled:bg-accent-hover',
        )}
        onClick={() => {
          hover.handlers.onClick()
          onClick()
        }}
        onFocus={hover.handlers.onFocus}
        onBlur={hover.handlers.onBlur}
      >
        <ArrowUp className="size-5" />
        {wide && <span>{hasMask ? '遮罩编辑' : '生成图像'}</span>}
      </button>
      <Tooltip visible={hover.visible}>{state.tooltip ?? state.title}</Tooltip>
    </span>
  )
}

function GrabHandle({ collapsed, onCollapse }: { collapsed: boolean; onCollapse(collapsed: boolean): void }) {
  const start = useRef<{ y: number; swipe: boolean } | null>(null)
  return (
    <div
      role="button"
      tabIndex={0}
      aria-label={collapsed ? '展开输入面板' : '收起输入面板'}
      aria-expanded={!collapsed}
      className="-mt-1 mb-2 flex cursor-pointer touch-none justify-center py-1.5"
      onClick={() => onCollapse(!collapsed)}
      onKeyDown={(event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault()
          onCollapse(!collapsed)
        }
      }}
      onTouchStart={(event) => {
        start.current = { y: event.touches[0].clientY, swipe: false }
      }}
      onTouchMove={(event) => {
        const current = start.current
        if (!current) return
        const swipe = handleSwipe(event.touches[0].clientY - current.y)
        if (swipe.swipe) current.swipe = true
        if (swipe.collapse !== null && swipe.collapse !== collapsed) onCollapse(swipe.collapse)
      }}
      onTouchEnd={(event) => {
        // A swipe already acted; the click a tap produces does the toggling.
        if (start.current?.swipe) event.preventDefault()
        start.current = null
      }}
      data-grab-handle
    >
      <span className={clsx('h-1.5 rounded-full bg-muted/40 transition-all duration-200', collapsed ? 'w-9' : 'w-12')} />
    </div>
  )
}

export interface ComposerBarProps {
  // The gallery's selection bar, shown above the panel (it renders nothing
  // without a selection).
  selectionBar?: ReactNode
}

export function ComposerBar({ selectionBar }: ComposerBarProps) {
  const composer = useComposerState()
  const images = useStore(appStore, (state) => state.inputImages)
  const params = useStore(appStore, (state) => state.params)
  const maskDraft = useStore(appStore, (state) => state.maskDraft)
  const small = useSmallScreen()
  const [collapsed, setCollapsed] = useState(false)
  const [pickerOpen, setPickerOpen] = useState(false)
  const [stripHeight, setStripHeight] = useState(0)
  const editor = useRef<PromptEditorHandle>(null)
  const stripBox = useRef<HTMLDivElement>(null)
  const { dragging } = usePageImageIntake()

  const { restrictedQuality, profileKey } = composer
  useEffect(() => {
    const state = appStore.getState()
    const correction = paramsCorrection(state.params, restrictedQuality)
    if (Object.keys(correction).length > 0) state.setParams(correction)
  }, [params, images.length, profileKey, restrictedQuality])

  useLayoutEffect(() => {
    const box = stripBox.current
    if (!box) {
      setStripHeight(0)
      return
    }
    const measure = () => setStripHeight(box.offsetHeight)
    measure()
    const observer = new ResizeObserver(measure)
    observer.observe(box)
    return () => observer.disconnect()
  }, [images.length > 0])

  const hasMaskTarget = composer.maskTargetIndex >= 0
  const submitState = submitButtonState(composer, maskDraft !== null)
  const submit = () => {
    if (!composer.configured) appStore.getState().setShowSettings(true)
    else if (composer.canSubmit) void submitTask()
  }
  const collapsible = small ? clsx('collapse-section', collapsed && 'collapsed') : undefined

  const controls = (
    <ParamControls
      gemini={composer.gemini}
      restrictedQuality={restrictedQuality}
      countLimit={composer.countLimit}
      onOpenSizePicker={() => setPickerOpen(true)}
      className={clsx('grid gap-2', small ? 'grid-cols-2' : composer.gemini ? 'flex-1 grid-cols-4' : 'flex-1 grid-cols-6')}
    />
  )

  return (
    <>
      <section
        aria-label="输入面板"
        data-input-bar
        className="fixed inset-x-0 bottom-4 z-30 mx-auto flex w-[calc(100%-1.5rem)] max-w-4xl flex-col gap-2 sm:bottom-6"
      >
        {selectionBar}
        <div className="rounded-panel border border-line bg-panel-solid/95 software:bg-panel-solid px-3 pt-3 pb-3 shadow-panel" data-composer-panel>
          {small && <GrabHandle collapsed={collapsed} onCollapse={setCollapsed} />}
          {images.length > 0 && (
            <div className={collapsible}>
              <div>
                <div ref={stripBox} className="px-1 pt-1 pb-2.5">
                  <ReferenceStrip
                    images={images}
                    maskTargetIndex={composer.maskTargetIndex}
                    smallScreen={small}
                    onMention={(index) => editor.current?.insertMentionAtCaret(index)}
                  />
                </div>
              </div>
            </div>
          )}
          {small && collapsed && images.length > 0 && (
            <p className="px-1 pb-1 text-xs text-muted" data-collapsed-summary>
              {collapsedSummary(images.length, hasMaskTarget)}
            </p>
          )}
          <PromptEditor
            ref={editor}
            canSubmit={composer.canSubmit}
            onSubmit={submit}
            stripHeight={stripHeight}
            layoutKey={maskDraft ? `${maskDraft.targetImageId}\n${maskDraft.updatedAt}` : ''}
          />
          {small ? (
            <>
              <div className={collapsible}>
                <div>
                  <div className="pt-2">{controls}</div>
                </div>
              </div>
              <div className="mt-2 flex items-center gap-2">
                <AttachButton atLimit={composer.atLimit} limit={composer.limit} />
                <SendToControl />
                <SubmitButton state={submitState} wide hasMask={maskDraft !== null} onClick={submit} />
              </div>
            </>
          ) : (
            <div className="mt-2 flex items-end gap-2">
              {controls}
              <AttachButton atLimit={composer.atLimit} limit={composer.limit} />
              <SendToControl />
              <SubmitButton state={submitState} wide={false} hasMask={maskDraft !== null} onClick={submit} />
            </div>
          )}
        </div>
      </section>
      {pickerOpen && (
        <SizePickerDialog
          currentSize={params.size}
          allowAuto
          onSelect={(size) => appStore.getState().setParams({ size })}
          onClose={() => setPickerOpen(false)}
        />
      )}
      {dragging && <DropOverlay atLimit={composer.atLimit} limit={composer.limit} />}
    </>
  )
}
