// The prompt editor's DOM side: building the markup from the prompt, reading
// it back, and mapping DOM positions to visible offsets and back. The rules of
// that mapping are in caret.ts; this file only walks nodes and applies them.
import { mentionToken, splitPromptSegments, stripMentionMarkers } from '../../core/mentions'
import {
  caretTarget,
  normalizeLineBreaks,
  offsetOutsideEditor,
  snapInsideTag,
  type CaretEdge,
  type CaretPiece,
  type OutsideRelation,
} from './caret'

export const MENTION_TAG_CLASS = 'mention-tag'
export const SELECTED_TAG_CLASS = 'selected'

function escapeText(text: string): string {
  // The same escapes innerHTML writes, so markup and content compare as text.
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\u00a0/g, '&nbsp;')
}

// Mentions whose image exists become non-editable chips; everything else is
// escaped text. A trailing line break needs a <br> to show its empty line.
export function promptMarkup(raw: string, images: readonly unknown[]): string {
  let html = ''
  for (const segment of splitPromptSegments(raw, images)) {
    html +=
      segment.type === 'mention'
        ? `<span class="${MENTION_TAG_CLASS}" contenteditable="false" data-mention-text="${mentionToken(segment.imageIndex)}">${segment.text}</span>`
        : escapeText(segment.text)
  }
  if (stripMentionMarkers(raw).endsWith('\n')) html += '<br>'
  return html
}

const SELECTED_CLASS_ATTRIBUTE = new RegExp(`class="${MENTION_TAG_CLASS} ${SELECTED_TAG_CLASS}"`, 'g')

// The editor's markup without the transient selection highlight.
export function editorMarkup(editor: HTMLElement): string {
  return editor.innerHTML.replace(SELECTED_CLASS_ATTRIBUTE, `class="${MENTION_TAG_CLASS}"`)
}

export function isTag(node: Node | null): node is HTMLElement {
  return node instanceof HTMLElement && node.classList.contains(MENTION_TAG_CLASS)
}

function closestTag(editor: HTMLElement, node: Node): HTMLElement | null {
  for (let current: Node | null = node; current && current !== editor; current = current.parentNode) {
    if (isTag(current)) return current
  }
  return null
}

export function visibleLength(node: Node): number {
  if (node.nodeType === Node.TEXT_NODE) return (node as Text).data.length
  if (isTag(node)) return node.textContent?.length ?? 0
  if (node.nodeType !== Node.ELEMENT_NODE) return 0
  let total = 0
  for (const child of node.childNodes) total += visibleLength(child)
  return total
}

// Visible length of everything inside `root` before `target` starts. Tags are
// atomic unless `root` is the tag itself.
function lengthBeforeNode(root: Node, target: Node): number {
  let total = 0
  const walk = (node: Node): boolean => {
    for (const child of node.childNodes) {
      if (child === target) return true
      if (child.contains(target) && !(isTag(child) && child !== root)) return walk(child)
      total += visibleLength(child)
    }
    return false
  }
  walk(root)
  return total
}

function lengthBeforePosition(root: Node, node: Node, offset: number): number {
  const before = node === root ? 0 : lengthBeforeNode(root, node)
  if (node.nodeType === Node.TEXT_NODE) return before + Math.min(offset, (node as Text).data.length)
  let inside = 0
  const children = node.childNodes
  for (let index = 0; index < offset && index < children.length; index += 1) inside += visibleLength(children[index])
  return before + inside
}

function relationTo(editor: HTMLElement, node: Node): OutsideRelation {
  const position = editor.compareDocumentPosition(node)
  if (position & Node.DOCUMENT_POSITION_DISCONNECTED) return 'other'
  if (position & (Node.DOCUMENT_POSITION_CONTAINS | Node.DOCUMENT_POSITION_PRECEDING)) return 'precedes'
  if (position & Node.DOCUMENT_POSITION_FOLLOWING) return 'follows'
  return 'other'
}

// The visible offset of a DOM position; any failure reads as the full length.
export function readVisibleOffset(editor: HTMLElement, node: Node, offset: number, edge: CaretEdge): number {
  const full = visibleLength(editor)
  try {
    if (node !== editor && !editor.contains(node)) return offsetOutsideEditor(relationTo(editor, node), edge, full)
    const tag = closestTag(editor, node)
    if (tag) {
      const inTag = lengthBeforePosition(tag, node, offset)
      return lengthBeforeNode(editor, tag) + snapInsideTag(inTag, visibleLength(tag), edge)
    }
    return lengthBeforePosition(editor, node, offset)
  } catch {
    return full
  }
}

export interface VisibleSelection {
  start: number
  end: number
  collapsed: boolean
}

export function readSelection(editor: HTMLElement, selection: Selection | null): VisibleSelection | null {
  if (!selection || selection.rangeCount === 0) return null
  const range = selection.getRangeAt(0)
  if (selection.isCollapsed) {
    const caret = readVisibleOffset(editor, range.startContainer, range.startOffset, 'caret')
    return { start: caret, end: caret, collapsed: true }
  }
  return {
    start: readVisibleOffset(editor, range.startContainer, range.startOffset, 'start'),
    end: readVisibleOffset(editor, range.endContainer, range.endOffset, 'end'),
    collapsed: false,
  }
}

export function selectionTouches(editor: HTMLElement, selection: Selection | null): boolean {
  if (!selection || selection.rangeCount === 0) return false
  const range = selection.getRangeAt(0)
  return editor.contains(range.startContainer) || editor.contains(range.endContainer) || range.intersectsNode(editor)
}

// Text nodes outside tags, and tags, in document order.
function caretUnits(editor: HTMLElement): Node[] {
  const units: Node[] = []
  const walk = (node: Node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE || isTag(child)) units.push(child)
      else if (child.nodeType === Node.ELEMENT_NODE) walk(child)
    }
  }
  walk(editor)
  return units
}

export function placeCaret(editor: HTMLElement, visibleOffset: number): void {
  const units = caretUnits(editor)
  const pieces: CaretPiece[] = units.map((unit) => ({ kind: isTag(unit) ? 'tag' : 'text', length: visibleLength(unit) }))
  const target = caretTarget(pieces, visibleOffset)
  const range = document.createRange()
  if (target.piece < 0) range.setStart(editor, 0)
  else if (target.place === 'at') range.setStart(units[target.piece], target.offset)
  else if (target.place === 'before') range.setStartBefore(units[target.piece])
  else range.setStartAfter(units[target.piece])
  range.collapse(true)
  const selection = window.getSelection()
  selection?.removeAllRanges()
  selection?.addRange(range)
}

// Text nodes as they are, tags as their marked mention, line breaks as LF.
export function serializeEditor(editor: HTMLElement): string {
  let text = ''
  const walk = (node: Node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) text += (child as Text).data
      else if (isTag(child)) text += child.getAttribute('data-mention-text') ?? ''
      else if (child.nodeType === Node.ELEMENT_NODE) walk(child)
    }
  }
  walk(editor)
  return normalizeLineBreaks(text)
}

// Marks the tags a non-empty selection intersects.
export function highlightTags(editor: HTMLElement, selection: Selection | null): void {
  const range = selection && selection.rangeCount > 0 && !selection.isCollapsed ? selection.getRangeAt(0) : null
  for (const tag of editor.querySelectorAll<HTMLElement>(`.${MENTION_TAG_CLASS}`)) {
    const selected = range !== null && range.intersectsNode(tag)
    if (tag.classList.contains(SELECTED_TAG_CLASS) !== selected) tag.classList.toggle(SELECTED_TAG_CLASS, selected)
  }
}

// Horizontal position of the caret within the editor, for the mention popup.
export function caretLeft(editor: HTMLElement, selection: Selection | null): number {
  const box = editor.getBoundingClientRect()
  if (!selection || selection.rangeCount === 0) return 0
  const range = selection.getRangeAt(0)
  if (!editor.contains(range.startContainer)) return 0
  const rect = range.getClientRects()[0] ?? range.getBoundingClientRect()
  if (!rect || (rect.left === 0 && rect.width === 0 && rect.top === 0)) return 0
  return Math.max(0, rect.left - box.left)
}
