// Where the page gets stored images from. Inside the desktop shell the host
// serves every image and its thumbnail on the app's own scheme, so pictures
// reach the page without a Base64 copy through the command bridge; anywhere
// else (a plain browser, the development server, tests) the page reads data
// URLs through the bridge as it always did.
import { isDesktopShell } from '../bridge/bridge'
import { loadImageDataUrl, peekImageDataUrl } from './imageCache'
import { fetchImageBlob, IMAGE_LOAD_FAILED_TEXT, loadImageElement } from './images'

export const APP_ORIGIN = 'brushloom://localhost'

export function imageAddress(id: string): string {
  return `${APP_ORIGIN}/__images__/${encodeURIComponent(id)}`
}

export function thumbnailAddress(id: string): string {
  return `${APP_ORIGIN}/__thumbnails__/${encodeURIComponent(id)}`
}

// The host answers these addresses for its own page only; a page loaded from
// another origin (the development server) would be refused, so it keeps data URLs.
export function servesImagesByAddress(): boolean {
  return isDesktopShell() && typeof location !== 'undefined' && location.origin === APP_ORIGIN
}

// What an <img> can show for the full image right now, without waiting.
export function peekImageSource(id: string): string | undefined {
  return servesImagesByAddress() ? imageAddress(id) : peekImageDataUrl(id)
}

// What an <img> shows for the full image; undefined when the image is gone.
// An address is only a promise: use loadDecodedImageSource where the caller
// must know the picture can be shown.
export async function loadImageSource(id: string): Promise<string | undefined> {
  return peekImageSource(id) ?? (await loadImageDataUrl(id))
}

// The full image's source once its picture is loaded and decoded, so that
// showing it paints at once; undefined when it is missing or undecodable.
export async function loadDecodedImageSource(id: string): Promise<string | undefined> {
  if (!servesImagesByAddress()) return loadImageSource(id)
  const address = imageAddress(id)
  return (await decodeImageAt(address)) ? address : undefined
}

// Whether the picture at `address` loads; once this resolves it is decoded
// too, so an <img> of the same address paints at once from the web view's cache.
export async function decodeImageAt(address: string): Promise<boolean> {
  try {
    const image = await loadImageElement(address)
    // Loaded is not yet decoded; a failed decode of a loaded image still paints later.
    await image.decode().catch(() => undefined)
    return true
  } catch {
    return false
  }
}

// A data URL without a media type reads back as text; it is still an image.
function declaresMediaType(source: string): boolean {
  if (!source.startsWith('data:')) return true
  const header = source.slice(5, source.indexOf(','))
  return header.split(';')[0].trim() !== ''
}

// The bytes behind any image source the page holds: an address, a data URL or
// a blob URL. Throws when there are none.
export async function sourceToBlob(source: string): Promise<Blob> {
  const blob = await fetchImageBlob(source, 'image/png')
  return declaresMediaType(source) ? blob : new Blob([blob], { type: 'image/png' })
}

// The stored bytes of an image with the media type it was stored with;
// undefined when its record or file is gone.
export async function loadImageBlob(id: string): Promise<Blob | undefined> {
  if (servesImagesByAddress()) {
    const response = await fetch(imageAddress(id))
    if (response.status === 404) return undefined
    if (!response.ok) throw new Error(IMAGE_LOAD_FAILED_TEXT)
    const blob = await response.blob()
    const type = blob.type || response.headers.get('content-type') || 'image/png'
    return blob.type ? blob : new Blob([blob], { type })
  }
  const dataUrl = await loadImageDataUrl(id)
  return dataUrl ? sourceToBlob(dataUrl) : undefined
}

// What a composer reference holds for a stored image: inside the desktop shell its address,
// once the host has answered that its file is there (no content is read: a submission takes
// the bytes as a blob, and the mask editor reads them when it opens); elsewhere its data URL.
// undefined when the record or its file is gone.
export async function loadReferenceSource(id: string): Promise<string | undefined> {
  if (!servesImagesByAddress()) return loadImageDataUrl(id)
  const address = imageAddress(id)
  const response = await fetch(address, { method: 'HEAD' }).catch(() => undefined)
  return response?.ok ? address : undefined
}

// What a small picture of a composer reference shows: inside the desktop shell
// the host's thumbnail, else the data URL the composer holds anyway.
export function smallImageSource(image: { id: string; dataUrl: string }): string {
  return servesImagesByAddress() ? thumbnailAddress(image.id) : image.dataUrl
}
