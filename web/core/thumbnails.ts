// Hands out gallery thumbnails in idle time, in the order the cards asked for
// them. Inside the desktop shell a thumbnail is the host's small picture at its
// address (the host makes it off the UI thread), so a batch is only record
// lookups; elsewhere it is the full image as a data URL, read a few at a time
// depending on image size so that many large images never compete with input
// handling.
import { readImageDataUrl, getImage, type StoredImage } from './host'
import { runWhenIdle } from './idle'
import { servesImagesByAddress, thumbnailAddress } from './imageAddress'
import {
  fullImageCache,
  LruCache,
  thumbnailCache,
  THUMBNAIL_VERSION,
  type ThumbnailEntry,
  type ThumbnailImage,
} from './imageCache'

export const THUMBNAIL_LOOKAHEAD = 4
export const THUMBNAIL_IDLE_TIMEOUT_MS = 2000
export const THUMBNAIL_FALLBACK_DELAY_MS = 250

export type ThumbnailListener = (thumbnail: ThumbnailImage) => void

// Where thumbnails come from, and how many load together.
export interface ThumbnailSource {
  // True where handing out a thumbnail reads no content (an address): then there is nothing to
  // pace, and each one is looked up at once instead of in idle-time batches.
  immediate: boolean
  // What the card's <img> shows for the image the record names.
  read(record: StoredImage): Promise<string>
  batchSize(records: readonly (StoredImage | null | undefined)[]): number
}

export interface ThumbnailSchedulerDeps {
  getImage(id: string): Promise<StoredImage | null>
  // Asked at every pass: the page may gain its host bridge after start-up.
  source(): ThumbnailSource
  cache: LruCache<ThumbnailEntry>
  scheduleIdle(run: () => void): void
}

// How many of the next images load together, from the largest among them.
export function thumbnailBatchSize(records: readonly (StoredImage | null | undefined)[]): number {
  let largest = 0
  for (const record of records) {
    if (!record || !record.width || !record.height) return 1
    largest = Math.max(largest, (record.width * record.height) / 1_000_000)
  }
  if (largest >= 8) return 1
  if (largest >= 4) return 2
  if (largest >= 2) return 3
  return 4
}

export const dataUrlThumbnails: ThumbnailSource = {
  immediate: false,
  read: (record) => readImageDataUrl(record.filePath),
  batchSize: thumbnailBatchSize,
}

// The address is known at once; the lookup is for the recorded size, which
// the card shows before the picture arrives.
export const addressThumbnails: ThumbnailSource = {
  immediate: true,
  read: async (record) => thumbnailAddress(record.id),
  batchSize: () => THUMBNAIL_LOOKAHEAD,
}

export class ThumbnailScheduler {
  private readonly deps: ThumbnailSchedulerDeps
  private queue: string[] = []
  private readonly loading = new Set<string>()
  private settledWaiters: (() => void)[] = []
  private readonly listeners = new Map<string, Set<ThumbnailListener>>()
  private passScheduled = false
  private passRunning = false
  // A pass was due while another one was still looking up records.
  private passDeferred = false
  // Bumped by clear() so that loads already under way do not refill the cache.
  private generation = 0

  constructor(deps: ThumbnailSchedulerDeps) {
    this.deps = deps
  }

  get(id: string): ThumbnailEntry | undefined {
    const cached = this.deps.cache.get(id)
    if (cached) return cached
    this.enqueue(id)
    return undefined
  }

  subscribe(id: string, listener: ThumbnailListener): () => void {
    let set = this.listeners.get(id)
    if (!set) {
      set = new Set()
      this.listeners.set(id, set)
    }
    set.add(listener)
    return () => {
      const current = this.listeners.get(id)
      if (!current) return
      current.delete(listener)
      if (current.size === 0) this.listeners.delete(id)
    }
  }

  clear(): void {
    this.queue = []
    this.generation += 1
  }

  // Resolves once no thumbnail is being looked up or loaded and none is queued.
  whenSettled(): Promise<void> {
    if (this.loading.size === 0 && this.queue.length === 0) return Promise.resolve()
    return new Promise((resolve) => this.settledWaiters.push(resolve))
  }

  get queuedIds(): readonly string[] {
    return this.queue
  }

  private enqueue(id: string): void {
    if (this.deps.source().immediate) {
      if (this.deps.cache.has(id) || this.loading.has(id)) return
      this.loading.add(id)
      void this.load(id)
      return
    }
    if (!this.deps.cache.has(id) && !this.queue.includes(id) && !this.loading.has(id)) this.queue.push(id)
    this.schedulePass()
  }

  private schedulePass(): void {
    if (this.passScheduled || this.queue.length === 0) return
    this.passScheduled = true
    this.deps.scheduleIdle(() => {
      this.passScheduled = false
      void this.runPass()
    })
  }

  private async runPass(): Promise<void> {
    if (this.passRunning) {
      this.passDeferred = true
      return
    }
    // A load under way schedules the next pass when it ends.
    if (this.loading.size > 0) return
    const head = this.queue.slice(0, THUMBNAIL_LOOKAHEAD)
    if (head.length === 0) return
    this.passRunning = true
    let records: (StoredImage | null)[]
    try {
      records = await Promise.all(head.map((id) => this.deps.getImage(id)))
    } catch {
      // The queue stays as it was; the next request schedules a new pass.
      this.finishPass()
      return
    }
    const batch = head.slice(0, this.deps.source().batchSize(records)).filter((id) => this.queue.includes(id))
    this.queue = this.queue.filter((id) => !batch.includes(id))
    for (const id of batch) this.loading.add(id)
    this.finishPass()
    for (const id of batch) void this.load(id)
    this.schedulePass()
  }

  private finishPass(): void {
    this.passRunning = false
    if (this.passDeferred) {
      this.passDeferred = false
      this.schedulePass()
    }
  }

  private async load(id: string): Promise<void> {
    const generation = this.generation
    try {
      if (this.deps.cache.has(id)) return
      const record = await this.deps.getImage(id)
      if (!record?.filePath) return
      const src = await this.deps.source().read(record)
      if (!src || generation !== this.generation) return
      const entry: ThumbnailEntry = {
        src,
        width: record.width,
        height: record.height,
        thumbnailVersion: THUMBNAIL_VERSION,
      }
      this.deps.cache.set(id, entry)
      const thumbnail: ThumbnailImage = { src, width: record.width, height: record.height }
      for (const listener of [...(this.listeners.get(id) ?? [])]) listener(thumbnail)
    } catch {
      // Thumbnails are background work; a failed one is simply not shown.
    } finally {
      this.loading.delete(id)
      this.schedulePass()
      if (this.loading.size === 0 && this.queue.length === 0) for (const resolve of this.settledWaiters.splice(0)) resolve()
    }
  }
}

export const thumbnailScheduler = new ThumbnailScheduler({
  getImage,
  source: () => (servesImagesByAddress() ? addressThumbnails : dataUrlThumbnails),
  cache: thumbnailCache,
  scheduleIdle: (run) => runWhenIdle(run, THUMBNAIL_IDLE_TIMEOUT_MS, THUMBNAIL_FALLBACK_DELAY_MS),
})

export function getThumbnail(id: string): ThumbnailEntry | undefined {
  return thumbnailScheduler.get(id)
}

export function subscribeThumbnail(id: string, listener: ThumbnailListener): () => void {
  return thumbnailScheduler.subscribe(id, listener)
}

export function clearImageCaches(): void {
  fullImageCache.clear()
  thumbnailCache.clear()
  thumbnailScheduler.clear()
}
