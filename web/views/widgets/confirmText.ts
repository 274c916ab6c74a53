// The confirm dialog's defaults and its small inline markup.
import type { ConfirmDialogRequest } from '../../core/store'

export type ConfirmTone = 'default' | 'warning' | 'danger'

export interface ConfirmLabels {
  tone: ConfirmTone
  confirmText: string
  cancelText: string
}

// A title about deleting or clearing makes a red "确认删除" button unless
// the request says otherwise.
export function confirmLabels(request: Pick<ConfirmDialogRequest, 'title' | 'tone' | 'confirmText' | 'cancelText'>): ConfirmLabels {
  const destructive = request.title.includes('删除') || request.title.includes('清空')
  return {
    tone: request.tone ?? (destructive ? 'danger' : 'default'),
    confirmText: request.confirmText ?? (destructive ? '确认删除' : '确认'),
    cancelText: request.cancelText ?? '取消',
  }
}

export type MessageSegment = { kind: 'text' | 'code' | 'strong'; text: string }

// `code` runs lose their backticks; 「name」 runs are bold and keep their
// brackets. An unclosed marker is plain text.
export function parseConfirmMarkup(message: string): MessageSegment[] {
  const segments: MessageSegment[] = []
  const pattern = /`([^`]*)`|「([^」]*)」/g
  let last = 0
  for (let match = pattern.exec(message); match; match = pattern.exec(message)) {
    if (match.index > last) segments.push({ kind: 'text', text: message.slice(last, match.index) })
    segments.push(match[1] !== undefined ? { kind: 'code', text: match[1] } : { kind: 'strong', text: match[0] })
    last = match.index + match[0].length
  }
  if (last < message.length) segments.push({ kind: 'text', text: message.slice(last) })
  return segments
}
