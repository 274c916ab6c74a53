// Image content by id: the two in-memory caches and the calls that fill them.
import { getImage, readImageDataUrl, storeImageBytes, storeImageFromDataUrl, type ImageSource } from './host'

// A map in use order: reading or writing an entry makes it the newest, and
// writing past the capacity drops the oldest entries.
export class LruCache<V> {
  private readonly entries = new Map<string, V>()
  readonly capacity: number
  private readonly accepts: (value: V) => boolean

  constructor(capacity: number, accepts: (value: V) => boolean = () => true) {
    this.capacity = capacity
    this.accepts = accepts
  }

  get size(): number {
    return this.entries.size
  }

  // Membership without counting as a use.
  has(key: string): boolean {
    return this.entries.has(key) && this.accepts(this.entries.get(key) as V)
  }

  get(key: string): V | undefined {
    if (!this.entries.has(key)) return undefined
    const value = this.entries.get(key) as V
    this.entries.delete(key)
    if (!this.accepts(value)) return undefined
    this.entries.set(key, value)
    return value
  }

  set(key: string, value: V): void {
    if (!this.accepts(value)) return
    this.entries.delete(key)
    this.entries.set(key, value)
    while (this.entries.size > this.capacity) {
      const oldest = this.entries.keys().next().value as string
      this.entries.delete(oldest)
    }
  }

  delete(key: string): boolean {
    return this.entries.delete(key)
  }

  clear(): void {
    this.entries.clear()
  }

  keys(): string[] {
    return [...this.entries.keys()]
  }
}

export const FULL_IMAGE_CACHE_CAPACITY = 8
export const THUMBNAIL_CACHE_CAPACITY = 80
export const THUMBNAIL_VERSION = 2

export interface ThumbnailImage {
  // An address inside the desktop shell, else a data URL.
  src: string
  width?: number
  height?: number
}

export interface ThumbnailEntry extends ThumbnailImage {
  thumbnailVersion: number
}

export const fullImageCache = new LruCache<string>(FULL_IMAGE_CACHE_CAPACITY)

// Entries of an older thumbnail format are treated as misses and dropped.
export const thumbnailCache = new LruCache<ThumbnailEntry>(
  THUMBNAIL_CACHE_CAPACITY,
  (entry) => entry.thumbnailVersion === THUMBNAIL_VERSION,
)

export async function storeImage(
  dataUrl: string,
  source: ImageSource = 'upload',
  directory: string = '',
): Promise<string> {
  const stored = await storeImageFromDataUrl({ dataUrl, source, directory })
  return stored.id
}

// The same for picture bytes, which cross to the host without a Base64 copy.
export async function storeImageBlob(
  blob: Blob,
  source: ImageSource = 'upload',
  directory: string = '',
): Promise<string> {
  const stored = await storeImageBytes(blob, { source, directory })
  return stored.id
}

export function peekImageDataUrl(id: string): string | undefined {
  return fullImageCache.get(id)
}

export async function loadImageDataUrl(id: string): Promise<string | undefined> {
  const cached = fullImageCache.get(id)
  if (cached !== undefined) return cached
  const record = await getImage(id)
  if (!record?.filePath) return undefined
  const dataUrl = await readImageDataUrl(record.filePath)
  if (!dataUrl) return undefined
  fullImageCache.set(id, dataUrl)
  return dataUrl
}
