// Mentions of reference images inside a prompt. A mention is stored between two
// invisible markers so it stays atomic while editing, can be renumbered when
// images move, and can be rewritten for the provider when a request is sent.

export const MENTION_START = '\u2063'
export const MENTION_END = '\u2064'
export const MENTION_LABEL_PREFIX = '@图'
export const REMOVED_IMAGE_TEXT = '@已移除图片'

const MARKERS = /[\u2063\u2064]/g

function mentionPattern(): RegExp {
  return /\u2063@图(\d+)\u2064/g
}

interface HasId {
  id: string
}

export function mentionLabel(index: number): string {
  return `${MENTION_LABEL_PREFIX}${index + 1}`
}

export function mentionToken(index: number): string {
  return `${MENTION_START}${mentionLabel(index)}${MENTION_END}`
}

// The decimal number of a matched mention, without leading zeros and without
// passing through a float, so absurdly long numbers keep their digits.
function numberText(digits: string): string {
  return digits.replace(/^0+(?=\d)/, '')
}

function labelOfNumber(digits: string): string {
  return `${MENTION_LABEL_PREFIX}${numberText(digits)}`
}

export function stripMentionMarkers(text: string): string {
  return text.replace(MARKERS, '')
}

function isMarker(char: string): boolean {
  return char === MENTION_START || char === MENTION_END
}

export function visibleToRawIndex(raw: string, visibleOffset: number): number {
  let seen = 0
  for (let index = 0; index < raw.length; index += 1) {
    if (isMarker(raw[index])) continue
    if (seen === visibleOffset) return index
    seen += 1
  }
  return raw.length
}

export function isCaretInsideMention(raw: string, visibleOffset: number): boolean {
  for (const match of raw.matchAll(mentionPattern())) {
    const start = stripMentionMarkers(raw.slice(0, match.index)).length
    const end = start + labelOfNumber(match[1]).length
    if (start < visibleOffset && visibleOffset <= end) return true
  }
  return false
}

export interface MentionQuery {
  start: number
  query: string
}

export function findMentionQuery(
  visible: string,
  caret: number,
  images: readonly unknown[],
): MentionQuery | null {
  if (images.length === 0) return null
  const before = visible.slice(0, caret)
  const at = before.lastIndexOf('@')
  if (at < 0) return null
  const query = before.slice(at + 1)
  if (/\s/.test(query)) return null
  return { start: at, query }
}

export function mentionMatchesQuery(query: string, index: number): boolean {
  const wanted = query.trim().toLowerCase()
  if (wanted === '') return true
  const number = String(index + 1)
  return number.includes(wanted) || `图${number}`.includes(wanted)
}

// The raw index to splice at for a visible offset. The visible character at a
// mention's leading edge sits after the mention's start marker; splicing there
// would cut the marker off its mention, so an edit at that edge goes before it.
export function spliceIndex(raw: string, visibleOffset: number): number {
  const index = visibleToRawIndex(raw, visibleOffset)
  return index > 0 && raw[index - 1] === MENTION_START ? index - 1 : index
}

export function insertMention(
  raw: string,
  visibleStart: number,
  visibleEnd: number,
  index: number,
): { prompt: string; cursor: number } {
  const rawStart = spliceIndex(raw, visibleStart)
  const rawEnd = Math.max(rawStart, spliceIndex(raw, visibleEnd))
  return {
    prompt: raw.slice(0, rawStart) + mentionToken(index) + raw.slice(rawEnd),
    cursor: visibleStart + mentionLabel(index).length,
  }
}

// Renumbers mentions after the image list changed. `equivalentIds` maps an
// image that was replaced (for example by its masked copy) to its replacement.
export function remapMentions(
  raw: string,
  oldImages: readonly HasId[],
  newImages: readonly HasId[],
  equivalentIds?: Readonly<Record<string, string>> | null,
): string {
  return raw.replace(mentionPattern(), (token, digits: string) => {
    const old = oldImages[Number(digits) - 1]
    if (!old) return token
    const id = equivalentIds && Object.hasOwn(equivalentIds, old.id) ? equivalentIds[old.id] : old.id
    const position = newImages.findIndex((image) => image.id === id)
    return position >= 0 ? mentionToken(position) : REMOVED_IMAGE_TEXT
  })
}

export type PromptSegment =
  | { type: 'text'; text: string }
  | { type: 'mention'; text: string; imageIndex: number }

export function splitPromptSegments(raw: string, images: readonly unknown[]): PromptSegment[] {
  const segments: PromptSegment[] = []
  let pendingFrom = 0
  for (const match of raw.matchAll(mentionPattern())) {
    const number = Number(match[1])
    const imageIndex = number - 1
    // A mention of a missing image stays in the surrounding text.
    if (imageIndex < 0 || imageIndex >= images.length) continue
    const text = stripMentionMarkers(raw.slice(pendingFrom, match.index))
    if (text) segments.push({ type: 'text', text })
    segments.push({ type: 'mention', text: labelOfNumber(match[1]), imageIndex })
    pendingFrom = match.index + match[0].length
  }
  const rest = stripMentionMarkers(raw.slice(pendingFrom))
  if (rest) segments.push({ type: 'text', text: rest })
  return segments.length > 0 ? segments : [{ type: 'text', text: stripMentionMarkers(raw) }]
}

export function mentionsToProviderText(raw: string, imageCount?: number | null): string {
  return raw.replace(mentionPattern(), (_token, digits: string) => {
    const number = Number(digits)
    const outOfRange = imageCount != null && (number < 1 || number > imageCount)
    return outOfRange ? labelOfNumber(digits) : `[image ${numberText(digits)}]`
  })
}
