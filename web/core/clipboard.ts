// Copy services: text, images, and the wording of a failed copy.
import { isDesktopShell } from '../bridge/bridge'
import { blobToPngBlob, blobToRgba } from './images'

export const CLIPBOARD_UNAVAILABLE_TEXT = 'Clipboard API is not available'
export const CLIPBOARD_IMAGE_UNAVAILABLE_TEXT = 'Clipboard image API is not available'
export const FRAMED_PERMISSION_TEXT = '复制失败：内嵌页面未授予剪贴板权限'

// The old selection-based copy, for web views without the async clipboard or
// where it refuses (an unfocused or framed page).
function copyWithTextArea(text: string): boolean {
  const area = document.createElement('textarea')
  area.value = text
  area.readOnly = true
  area.setAttribute('aria-hidden', 'true')
  Object.assign(area.style, { position: 'fixed', left: '-9999px', top: '0', opacity: '0' })
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement : null
  document.body.append(area)
  try {
    area.focus({ preventScroll: true })
    area.select()
    area.setSelectionRange(0, text.length)
    return document.execCommand('copy')
  } catch {
    return false
  } finally {
    area.remove()
    focused?.focus({ preventScroll: true })
  }
}

export async function copyText(text: string): Promise<void> {
  let failure: unknown
  let tried = false
  if (typeof navigator !== 'undefined' && typeof navigator.clipboard?.writeText === 'function') {
    tried = true
    try {
      await navigator.clipboard.writeText(text)
      return
    } catch (error) {
      failure = error
    }
  }
  if (copyWithTextArea(text)) return
  throw tried ? failure : new Error(CLIPBOARD_UNAVAILABLE_TEXT)
}

export async function copyImage(blob: Blob): Promise<void> {
  if (isDesktopShell()) {
    const pixels = await blobToRgba(blob)
    const [{ imageFromRgba }, { writeImage }] = await Promise.all([
      import('../bridge/image'),
      import('../bridge/clipboard'),
    ])
    await writeImage(imageFromRgba(pixels.rgba, pixels.width, pixels.height))
    return
  }
  const png = blob.type === 'image/png' ? blob : await blobToPngBlob(blob)
  if (typeof ClipboardItem === 'undefined' || typeof navigator.clipboard?.write !== 'function') {
    throw new Error(CLIPBOARD_IMAGE_UNAVAILABLE_TEXT)
  }
  await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })])
}

export function isFramed(): boolean {
  try {
    return window.self !== window.top
  } catch {
    // A cross-origin parent refuses the comparison: framed.
    return true
  }
}

const PERMISSION_WORDS = ['permission', 'permissions policy', 'not allowed', 'denied']

export function isPermissionRefusal(error: unknown): boolean {
  if (typeof error !== 'object' || error === null) return false
  const { name, message } = error as { name?: unknown; message?: unknown }
  if (name === 'NotAllowedError') return true
  const text = typeof message === 'string' ? message.toLowerCase() : ''
  return PERMISSION_WORDS.some((word) => text.includes(word))
}

export function copyFailureText(fallback: string, error: unknown, framed: boolean = isFramed()): string {
  return framed && isPermissionRefusal(error) ? FRAMED_PERMISSION_TEXT : fallback
}
