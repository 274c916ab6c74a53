// The prompt editor: one editable block whose mentions of reference images are
// non-editable chips, with the "@" autocomplete above it. The store's prompt is
// the truth; the markup is rebuilt from it except for what the user just typed,
// where rebuilding would move the caret.
import { clsx } from 'clsx'
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type Ref } from 'react'
import { useStore } from 'zustand'
import { smallImageSource } from '../../core/imageAddress'
import { mentionLabel } from '../../core/mentions'
import { appStore } from '../../core/store'
import {
  activeMentionQuery,
  MENTION_POPUP_WIDTH_PX,
  mentionCandidates,
  mentionPopupLeft,
  moveHighlight,
} from './autocomplete'
import { copiedText, insertMentionAt, insertTextAt, normalizeLineBreaks, type PromptEdit } from './caret'
import { enterKeyAction, editorHeight, EDITOR_MIN_HEIGHT } from './composerRules'
import {
  caretLeft,
  editorMarkup,
  highlightTags,
  isTag,
  placeCaret,
  promptMarkup,
  readSelection,
  selectionTouches,
  serializeEditor,
  type VisibleSelection,
} from './editorDom'
import './composer.css'

export const PROMPT_PLACEHOLDER = '描述你想生成的图片，可输入 @ 指定当前参考图...'

export interface PromptEditorHandle {
  // Inserts a mention of image `index` at the caret and focuses the editor.
  insertMentionAtCaret(index: number): void
}

export interface PromptEditorProps {
  canSubmit: boolean
  onSubmit(): void
  // Height of the reference strip, which the editor's height budget leaves room for.
  stripHeight: number
  // Changes that can move the strip and so the budget (mask draft, preview).
  layoutKey: string
  ref?: Ref<PromptEditorHandle>
}

const EMPTY_SELECTION: VisibleSelection = { start: 0, end: 0, collapsed: true }

export function PromptEditor({ canSubmit, onSubmit, stripHeight, layoutKey, ref }: PromptEditorProps) {
  const prompt = useStore(appStore, (state) => state.prompt)
  const images = useStore(appStore, (state) => state.inputImages)
  const enterSubmit = useStore(appStore, (state) => state.settings.enterSubmit)

  const editorRef = useRef<HTMLDivElement>(null)
  // The prompt the editor itself just stored, with the images it was typed
  // against: that markup is already on screen and must not be rebuilt.
  const typed = useRef<{ prompt: string; images: unknown } | null>(null)
  const previousHeight = useRef(EDITOR_MIN_HEIGHT)
  const caretTimer = useRef<ReturnType<typeof setTimeout> | null>(null)
  const [selection, setSelection] = useState<VisibleSelection>(EMPTY_SELECTION)
  const [dismissed, setDismissed] = useState(false)
  const [highlight, setHighlight] = useState(0)
  const [popupLeft, setPopupLeft] = useState(0)

  const query = useMemo(
    () => (selection.collapsed ? activeMentionQuery(prompt, selection.end, images) : null),
    [prompt, selection, images],
  )
  const candidates = useMemo(() => (query ? mentionCandidates(query.query, images.length) : []), [query, images.length])
  const popupShown = candidates.length > 0 && !dismissed
  const highlighted = Math.min(highlight, Math.max(0, candidates.length - 1))

  // Store → markup, unless this prompt came from the editor's own input.
  useLayoutEffect(() => {
    const editor = editorRef.current
    if (!editor) return
    const own = typed.current
    typed.current = null
    if (own && own.prompt === prompt && own.images === images) return
    const markup = promptMarkup(prompt, images)
    if (editorMarkup(editor) !== markup) editor.innerHTML = markup
  }, [prompt, images])

  // The popup stands over the caret, kept inside the window; measured only while it shows, as
  // measuring lays the text out.
  useLayoutEffect(() => {
    const editor = editorRef.current
    if (popupShown && editor) {
      setPopupLeft(mentionPopupLeft(caretLeft(editor, window.getSelection()), editor.getBoundingClientRect().left, window.innerWidth))
    }
  }, [popupShown, selection])

  // Automatic height: content measured with the editor collapsed, animated
  // from the previous height.
  useLayoutEffect(() => {
    const editor = editorRef.current
    if (!editor) return
    const measure = () => {
      // Already as tall as the budget allows with content overflowing it: the height stays. This
      // skips collapsing and relaying a long prompt out twice on every keystroke.
      const budget = editorHeight(window.innerHeight, stripHeight, Number.POSITIVE_INFINITY).height
      if (previousHeight.current === budget && editor.scrollHeight > budget) return
      const transition = editor.style.transition
      editor.style.transition = 'none'
      editor.style.height = '0px'
      const content = editor.scrollHeight
      const { height, scroll } = editorHeight(window.innerHeight, stripHeight, content)
      editor.style.height = `${previousHeight.current}px`
      void editor.offsetHeight
      editor.style.transition = transition
      editor.style.height = `${height}px`
      editor.style.overflowY = scroll ? 'auto' : 'hidden'
      previousHeight.current = height
    }
    measure()
    window.addEventListener('resize', measure)
    return () => window.removeEventListener('resize', measure)
  }, [prompt, images, stripHeight, layoutKey])

  useEffect(
    () => () => {
      if (caretTimer.current !== null) clearTimeout(caretTimer.current)
    },
    [],
  )

  const recordSelection = useCallback(() => {
    const editor = editorRef.current
    if (!editor) return
    const current = window.getSelection()
    highlightTags(editor, current)
    if (!selectionTouches(editor, current)) return
    const read = readSelection(editor, current)
    if (!read) return
    setSelection((previous) =>
      previous.start === read.start && previous.end === read.end && previous.collapsed === read.collapsed ? previous : read,
    )
    setDismissed(false)
  }, [])

  useEffect(() => {
    document.addEventListener('selectionchange', recordSelection)
    return () => document.removeEventListener('selectionchange', recordSelection)
  }, [recordSelection])

  // Stores an edit made by the page (not typed) and puts the caret after it
  // once the markup has been rebuilt.
  const applyEdit = useCallback((edit: PromptEdit) => {
    appStore.getState().setPrompt(edit.prompt)
    if (caretTimer.current !== null) clearTimeout(caretTimer.current)
    caretTimer.current = setTimeout(() => {
      caretTimer.current = null
      const editor = editorRef.current
      if (!editor) return
      editor.focus()
      placeCaret(editor, edit.cursor)
    }, 0)
  }, [])

  const currentSelection = useCallback((): VisibleSelection => {
    const editor = editorRef.current
    const current = window.getSelection()
    if (editor && selectionTouches(editor, current)) return readSelection(editor, current) ?? selection
    return selection
  }, [selection])

  const insertText = useCallback(
    (text: string) => {
      const { start, end } = currentSelection()
      applyEdit(insertTextAt(appStore.getState().prompt, start, end, text))
    },
    [applyEdit, currentSelection],
  )

  const choose = useCallback(
    (index: number) => {
      if (!query) return
      setDismissed(true)
      applyEdit(insertMentionAt(appStore.getState().prompt, query.start, selection.end, index))
    },
    [applyEdit, query, selection.end],
  )

  useImperativeHandle(
    ref,
    () => ({
      insertMentionAtCaret(index: number) {
        const { end } = currentSelection()
        applyEdit(insertMentionAt(appStore.getState().prompt, end, end, index))
      },
    }),
    [applyEdit, currentSelection],
  )

  const onInput = () => {
    const editor = editorRef.current
    if (!editor) return
    recordSelection()
    const text = serializeEditor(editor)
    typed.current = { prompt: text, images: appStore.getState().inputImages }
    appStore.getState().setPrompt(text)
    setHighlight(0)
    setDismissed(false)
  }

  const onKeyDown = (event: React.KeyboardEvent<HTMLDivElement>) => {
    // Keys that confirm an input method's composition belong to it.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return
    if (popupShown) {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault()
        setHighlight(moveHighlight(highlighted, candidates.length, event.key === 'ArrowDown' ? 1 : -1))
        return
      }
      if ((event.key === 'Enter' && !event.shiftKey) || event.key === 'Tab') {
        event.preventDefault()
        choose(candidates[highlighted] ?? candidates[0])
        return
      }
      if (event.key === 'Escape') {
        event.preventDefault()
        setHighlight(0)
        editorRef.current?.blur()
        return
      }
    }
    if (event.key !== 'Enter') return
    event.preventDefault()
    const action = enterKeyAction(enterSubmit, event)
    if (action === 'newline') insertText('\n')
    else if (action === 'submit' && canSubmit) onSubmit()
  }

  const onPaste = (event: React.ClipboardEvent<HTMLDivElement>) => {
    const data = event.clipboardData
    const hasImage = Array.from(data.items).some((item) => item.kind === 'file' && item.type.startsWith('image/'))
    // An image goes to the page-wide intake, which also cancels the paste.
    if (hasImage) return
    event.preventDefault()
    const text = data.getData('text/plain')
    if (text) insertText(normalizeLineBreaks(text))
  }

  const onCopy = (event: React.ClipboardEvent<HTMLDivElement>) => {
    const editor = editorRef.current
    const read = editor ? readSelection(editor, window.getSelection()) : null
    if (!read || read.collapsed) return
    event.preventDefault()
    event.clipboardData.setData('text/plain', copiedText(appStore.getState().prompt, read.start, read.end))
  }

  const onClick = (event: React.MouseEvent<HTMLDivElement>) => {
    const target = event.target as Node
    if (!isTag(target)) return
    const range = document.createRange()
    range.selectNode(target)
    const current = window.getSelection()
    current?.removeAllRanges()
    current?.addRange(range)
  }

  return (
    <div className="relative">
      {popupShown && (
        <div
          className="absolute bottom-full z-10 mb-2 overflow-hidden rounded-xl border border-line bg-panel-solid shadow-pop"
          style={{ left: popupLeft, width: MENTION_POPUP_WIDTH_PX }}
          data-mention-popup
        >
          <div className="px-3 pt-2 pb-1 text-xs font-medium text-muted">选择当前参考图</div>
          <ul role="listbox" aria-label="选择当前参考图" className="max-h-56 overflow-y-auto p-1">
            {candidates.map((index, row) => (
              <li
                key={images[index].id}
                role="option"
                aria-selected={row === highlighted}
                className={clsx(
                  'flex cursor-pointer items-center gap-2.5 rounded-lg px-2 py-1.5 text-sm',
                  row === highlighted ? 'bg-accent text-white' : 'text-ink',
                )}
                onMouseEnter={() => setHighlight(row)}
                onMouseDown={(event) => {
                  event.preventDefault()
                  choose(index)
                }}
              >
                <img src={smallImageSource(images[index])} alt="" className="size-9 shrink-0 rounded-md object-cover" />
                <span>{mentionLabel(index)}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {prompt === '' && (
        <div className="pointer-events-none absolute inset-x-0 top-0 truncate px-1 py-2.5 text-[15px] leading-relaxed text-muted">
          {PROMPT_PLACEHOLDER}
        </div>
      )}
      <div
        ref={editorRef}
        role="textbox"
        aria-multiline="true"
        aria-label="提示词"
        contentEditable
        suppressContentEditableWarning
        spellCheck={false}
        data-prompt-editor
        className="prompt-editor block w-full rounded-lg px-1 py-2.5 text-[15px] leading-relaxed break-words whitespace-pre-wrap text-ink outline-none focus:ring-2 focus:ring-accent/40"
        style={{ height: EDITOR_MIN_HEIGHT, transition: 'height 150ms ease, border-color 200ms, box-shadow 200ms' }}
        onInput={onInput}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        onCopy={onCopy}
        onClick={onClick}
      />
    </div>
  )
}
