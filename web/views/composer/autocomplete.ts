// When the mention popup has a query, which images it offers, and how the
// arrow keys move its highlight.
import { findMentionQuery, isCaretInsideMention, mentionMatchesQuery, stripMentionMarkers, type MentionQuery } from '../../core/mentions'

// The "@" query before the caret, or null: no images, the caret inside or right
// after a tag, no "@" before it, or a blank between the "@" and the caret.
export function activeMentionQuery(raw: string, caret: number, images: readonly unknown[]): MentionQuery | null {
  if (images.length === 0 || isCaretInsideMention(raw, caret)) return null
  return findMentionQuery(stripMentionMarkers(raw), caret, images)
}

// 0-based indexes of the images whose number or label matches the query.
export function mentionCandidates(query: string, imageCount: number): number[] {
  const matches: number[] = []
  for (let index = 0; index < imageCount; index += 1) if (mentionMatchesQuery(query, index)) matches.push(index)
  return matches
}

export function moveHighlight(current: number, count: number, step: 1 | -1): number {
  if (count <= 0) return 0
  return (((current + step) % count) + count) % count
}

// The popup's width (16rem) and the room it keeps from the window's edges.
export const MENTION_POPUP_WIDTH_PX = 256
export const MENTION_POPUP_MARGIN_PX = 8

// The popup's left edge within the editor: at the caret, moved left as far as it takes to keep
// the whole popup inside the window, but never past the window's left edge.
export function mentionPopupLeft(caretLeft: number, editorLeft: number, viewportWidth: number): number {
  const rightmost = viewportWidth - MENTION_POPUP_MARGIN_PX - MENTION_POPUP_WIDTH_PX - editorLeft
  const leftmost = MENTION_POPUP_MARGIN_PX - editorLeft
  return Math.max(leftmost, Math.min(caretLeft, rightmost))
}
