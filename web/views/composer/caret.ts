// Caret and selection rules of the prompt editor in visible offsets (every
// character but the two mention markers). The DOM side only measures and
// applies; every decision lives here so it can be checked as a table.
import {
  insertMention,
  MENTION_LABEL_PREFIX,
  spliceIndex,
  stripMentionMarkers,
  visibleToRawIndex,
} from '../../core/mentions'

// Which end of a position is read: a collapsed caret snaps to the nearer edge
// of a tag; a range grows to cover every tag it touches.
export type CaretEdge = 'caret' | 'start' | 'end'

export function snapInsideTag(offsetInTag: number, tagLength: number, edge: CaretEdge): number {
  if (edge === 'start') return 0
  if (edge === 'end') return tagLength
  return offsetInTag < tagLength / 2 ? 0 : tagLength
}

// A position outside the editor: before it reads as 0, after it as the full
// length; unrelated nodes read by the end of the range they belong to.
export type OutsideRelation = 'precedes' | 'follows' | 'other'

export function offsetOutsideEditor(relation: OutsideRelation, edge: CaretEdge, fullLength: number): number {
  if (relation === 'precedes') return 0
  if (relation === 'follows') return fullLength
  return edge === 'end' ? fullLength : 0
}

export interface CaretPiece {
  kind: 'text' | 'tag'
  length: number
}

// Where a visible offset lands: inside a text piece at an offset, or before or
// after a tag. `piece` is -1 only for an empty editor.
export type CaretTarget =
  | { piece: number; place: 'at'; offset: number }
  | { piece: number; place: 'before' | 'after' }

export function caretTarget(pieces: readonly CaretPiece[], visibleOffset: number): CaretTarget {
  let remaining = Math.max(0, visibleOffset)
  for (let index = 0; index < pieces.length; index += 1) {
    const { kind, length } = pieces[index]
    if (remaining <= length) {
      if (kind === 'text') return { piece: index, place: 'at', offset: remaining }
      return { piece: index, place: remaining < length / 2 ? 'before' : 'after' }
    }
    remaining -= length
  }
  const last = pieces.length - 1
  if (last < 0) return { piece: -1, place: 'after' }
  const lastPiece = pieces[last]
  return lastPiece.kind === 'text'
    ? { piece: last, place: 'at', offset: lastPiece.length }
    : { piece: last, place: 'after' }
}

const LONE_LABEL = new RegExp(`^${MENTION_LABEL_PREFIX}\\d+$`)

// The text a copy of the visible range [start, end) puts on the clipboard: the
// raw prompt without markers; a single mention with blanks around it is trimmed.
export function copiedText(raw: string, start: number, end: number): string {
  const from = visibleToRawIndex(raw, Math.min(start, end))
  const to = visibleToRawIndex(raw, Math.max(start, end))
  const text = stripMentionMarkers(raw.slice(from, to))
  const trimmed = text.trim()
  return LONE_LABEL.test(trimmed) ? trimmed : text
}

export function normalizeLineBreaks(text: string): string {
  return text.replace(/\r\n?/g, '\n')
}

export interface PromptEdit {
  prompt: string
  cursor: number
}

// Replaces the visible range [start, end) by raw text; the caret goes after
// what was inserted (`visibleLength` of it).
function spliceVisible(raw: string, start: number, end: number, inserted: string, visibleLength: number): PromptEdit {
  const low = Math.min(start, end)
  const from = spliceIndex(raw, low)
  const to = Math.max(from, spliceIndex(raw, Math.max(start, end)))
  return { prompt: raw.slice(0, from) + inserted + raw.slice(to), cursor: low + visibleLength }
}

export function insertTextAt(raw: string, start: number, end: number, text: string): PromptEdit {
  return spliceVisible(raw, start, end, text, text.length)
}

// A marked mention of image `index` in place of the visible range.
export function insertMentionAt(raw: string, start: number, end: number, index: number): PromptEdit {
  return insertMention(raw, Math.min(start, end), Math.max(start, end), index)
}
