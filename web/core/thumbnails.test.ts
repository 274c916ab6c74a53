import { describe, expect, test, vi } from 'vitest'
import { fakeImageDataUrl, installFakeHost, type FakeHost } from '../test/fakeHost'
import { getImage } from './host'
import { LruCache, thumbnailCache, type ThumbnailEntry } from './imageCache'
import {
  addressThumbnails,
  dataUrlThumbnails,
  getThumbnail,
  subscribeThumbnail,
  thumbnailBatchSize,
  ThumbnailScheduler,
  type ThumbnailSource,
} from './thumbnails'

// Idle callbacks that run only when the test says so.
function manualIdle() {
  const pending: (() => void)[] = []
  return {
    schedule: (run: () => void) => void pending.push(run),
    runAll() {
      const due = pending.splice(0)
      for (const run of due) run()
      return due.length
    },
    get size() {
      return pending.length
    },
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

// Holds every answer of a host command until the test releases it.
function gate(host: FakeHost, command: string) {
  const calls = host.hold(command)
  return {
    get held() {
      return calls.pending
    },
    async releaseAll() {
      calls.releaseAll()
      await settle()
    },
  }
}

async function setup(sizes: ([number, number] | null)[], source: ThumbnailSource = dataUrlThumbnails) {
  const host = installFakeHost()
  const ids: string[] = []
  for (const [index, size] of sizes.entries()) {
    const row = await host.addImage(fakeImageDataUrl(`image-${index}`), {
      width: size?.[0] ?? null,
      height: size?.[1] ?? null,
    })
    ids.push(row.id)
  }
  host.clearCalls()
  const idle = manualIdle()
  const cache = new LruCache<ThumbnailEntry>(80, (entry) => entry.thumbnailVersion === 2)
  const scheduler = new ThumbnailScheduler({ getImage, source: () => source, cache, scheduleIdle: idle.schedule })
  return { host, ids, idle, cache, scheduler }
}

describe('thumbnailBatchSize', () => {
  const image = (width?: number, height?: number) => ({ id: 'x', filePath: '/x', source: 'upload', mimeType: '', createdAt: 0, width, height })
  test.each([
    [[image(3000, 3000)], 1],
    [[image(2000, 2000), image(100, 100)], 2],
    [[image(1500, 1500)], 3],
    [[image(1000, 1000), image(1000, 1000)], 4],
    [[image(1000, 1000), image()], 1],
    [[null], 1],
  ])('case %#', (records, expected) => {
    expect(thumbnailBatchSize(records)).toBe(expected)
  })
})

describe('thumbnail scheduler', () => {
  test('asking twice for a queued id queues it once', async () => {
    const { ids, scheduler, idle } = await setup([[100, 100]])
    expect(scheduler.get(ids[0])).toBeUndefined()
    expect(scheduler.get(ids[0])).toBeUndefined()
    expect(scheduler.queuedIds).toEqual([ids[0]])
    expect(idle.size).toBe(1)
  })

  test.each([
    ['four 9-megapixel images load one at a time', [3000, 3000] as [number, number], [1, 1, 1, 1]],
    ['four 1-megapixel images load together', [1000, 1000] as [number, number], [4]],
  ])('%s', async (_name, size, expectedBatches) => {
    const { host, ids, scheduler, idle } = await setup([size, size, size, size])
    const reads = gate(host, 'read_image_data_url')
    for (const id of ids) scheduler.get(id)
    const batches: number[] = []
    while (idle.runAll() > 0) {
      await settle()
      if (reads.held.length > 0) {
        batches.push(reads.held.length)
        await reads.releaseAll()
      }
    }
    expect(batches).toEqual(expectedBatches)
    expect(ids.every((id) => scheduler.get(id)?.thumbnailVersion === 2)).toBe(true)
  })

  test('an image without recorded dimensions forces a batch of one', async () => {
    const { host, ids, scheduler, idle } = await setup([[100, 100], null, [100, 100]])
    const reads = gate(host, 'read_image_data_url')
    for (const id of ids) scheduler.get(id)
    idle.runAll()
    await settle()
    expect(reads.held).toHaveLength(1)
  })

  test('never more than one pass at a time, and no pass while thumbnails load', async () => {
    const { host, ids, scheduler, idle } = await setup(Array.from({ length: 6 }, () => [100, 100] as [number, number]))
    const lookups = gate(host, 'get_image')
    for (const id of ids.slice(0, 5)) scheduler.get(id)
    idle.runAll()
    await settle()
    // The first pass is waiting for its four record lookups.
    expect(lookups.held.map((entry) => entry.args.id)).toEqual(ids.slice(0, 4))

    // A new request schedules a pass, which must not start beside the running one.
    scheduler.get(ids[5])
    expect(idle.runAll()).toBe(1)
    await settle()
    expect(lookups.held).toHaveLength(4)

    // The pass ends by starting the first four loads (each looks its record up).
    await lookups.releaseAll()
    expect(lookups.held.map((entry) => entry.args.id)).toEqual(ids.slice(0, 4))
    expect(scheduler.queuedIds).toEqual(ids.slice(4))

    // While those loads run, idle time starts no pass.
    idle.runAll()
    await settle()
    expect(lookups.held).toHaveLength(4)

    await lookups.releaseAll()
    // The next pass looks up the remaining two, then loads them.
    while (idle.runAll() > 0 || lookups.held.length > 0) await lookups.releaseAll()
    expect(ids.every((id) => scheduler.get(id) !== undefined)).toBe(true)
  })

  test('listeners receive the thumbnail when it is ready and not after unsubscribing', async () => {
    const { ids, scheduler, idle } = await setup([[640, 480], [640, 480]])
    const first = vi.fn()
    const second = vi.fn()
    scheduler.subscribe(ids[0], first)
    const stop = scheduler.subscribe(ids[1], second)
    stop()
    scheduler.get(ids[0])
    scheduler.get(ids[1])
    while (idle.runAll() > 0) await settle()
    expect(first).toHaveBeenCalledExactlyOnceWith({ src: fakeImageDataUrl('image-0'), width: 640, height: 480 })
    expect(second).not.toHaveBeenCalled()
  })

  test('a failed lookup leaves the queue; the next request schedules a new pass', async () => {
    const { host, ids, scheduler, idle } = await setup([[100, 100]])
    host.fail('get_image', 'database error: locked')
    scheduler.get(ids[0])
    idle.runAll()
    await settle()
    expect(scheduler.queuedIds).toEqual([ids[0]])
    expect(idle.size).toBe(0)
    host.restore()
    scheduler.get(ids[0])
    while (idle.runAll() > 0) await settle()
    expect(scheduler.get(ids[0])?.src).toBe(fakeImageDataUrl('image-0'))
  })

  test('a failed load is swallowed and the queue moves on', async () => {
    const { host, ids, scheduler, idle } = await setup([[100, 100], [100, 100]])
    host.on('read_image_data_url', (args) => {
      if (String(args.filePath).includes(ids[0].slice(0, 12))) throw new Error('image not found')
      return fakeImageDataUrl('image-1')
    })
    scheduler.get(ids[0])
    scheduler.get(ids[1])
    while (idle.runAll() > 0) await settle()
    expect(scheduler.get(ids[0])).toBeUndefined()
    expect(scheduler.get(ids[1])?.src).toBe(fakeImageDataUrl('image-1'))
  })

  test('clearing drops the queue and loads under way do not refill the cache', async () => {
    const { host, ids, scheduler, idle, cache } = await setup([[100, 100], [100, 100]])
    const reads = gate(host, 'read_image_data_url')
    scheduler.get(ids[0])
    scheduler.get(ids[1])
    idle.runAll()
    await settle()
    expect(reads.held).toHaveLength(2)
    scheduler.clear()
    await reads.releaseAll()
    expect(cache.size).toBe(0)
    expect(scheduler.queuedIds).toEqual([])
  })
})

describe('thumbnails by address', () => {
  test('hands out the thumbnail address with the recorded size at once, without idle passes, reading no content', async () => {
    const sizes: [number, number][] = [[4000, 3000], [4000, 3000], [640, 480], [512, 512], [100, 100]]
    const { host, ids, scheduler, idle } = await setup(sizes, addressThumbnails)
    const heard = vi.fn()
    scheduler.subscribe(ids[2], heard)
    for (const id of ids) scheduler.get(id)
    // Asking again while the lookup runs looks it up once.
    scheduler.get(ids[0])
    await settle()
    expect(idle.size).toBe(0)
    expect(scheduler.queuedIds).toEqual([])
    ids.forEach((id, index) =>
      expect(scheduler.get(id)).toEqual({
        src: `brushloom://localhost/__thumbnails__/${id}`,
        width: sizes[index][0],
        height: sizes[index][1],
        thumbnailVersion: 2,
      }),
    )
    expect(heard).toHaveBeenCalledExactlyOnceWith({ src: `brushloom://localhost/__thumbnails__/${ids[2]}`, width: 640, height: 480 })
    expect(host.commands()).toEqual(ids.map(() => 'get_image'))
  })

  test('an id without a record gets no thumbnail, and the card keeps its placeholder', async () => {
    const { ids, scheduler, idle } = await setup([[100, 100]], addressThumbnails)
    scheduler.get('missing-id')
    scheduler.get(ids[0])
    await settle()
    expect(idle.size).toBe(0)
    expect(scheduler.get('missing-id')).toBeUndefined()
    expect(scheduler.get(ids[0])?.src).toBe(`brushloom://localhost/__thumbnails__/${ids[0]}`)
  })

  test('an answer that arrives after clearing is dropped', async () => {
    const { host, ids, scheduler, cache } = await setup([[100, 100]], addressThumbnails)
    const heard = vi.fn()
    scheduler.subscribe(ids[0], heard)
    const lookups = gate(host, 'get_image')
    scheduler.get(ids[0])
    await settle()
    expect(lookups.held).toHaveLength(1)
    scheduler.clear()
    await lookups.releaseAll()
    expect(cache.size).toBe(0)
    expect(heard).not.toHaveBeenCalled()
  })
})

describe('page-wide thumbnails', () => {
  test('passes run in idle time with a 2000 ms time-out', async () => {
    const host = installFakeHost()
    const row = await host.addImage(fakeImageDataUrl('idle'), { width: 10, height: 10 })
    const requestIdleCallback = vi.fn((run: () => void, _options?: { timeout: number }) => {
      setTimeout(run, 0)
      return 1
    })
    vi.stubGlobal('requestIdleCallback', requestIdleCallback)
    const listener = vi.fn()
    subscribeThumbnail(row.id, listener)
    expect(getThumbnail(row.id)).toBeUndefined()
    await vi.waitFor(() => expect(listener).toHaveBeenCalled())
    expect(requestIdleCallback.mock.calls[0][1]).toEqual({ timeout: 2000 })
    expect(thumbnailCache.get(row.id)).toMatchObject({ width: 10, height: 10, thumbnailVersion: 2 })
    expect(getThumbnail(row.id)?.src).toBe(fakeImageDataUrl('idle'))
  })

  test('without idle callbacks a pass runs 250 ms later', async () => {
    const host = installFakeHost()
    const row = await host.addImage(fakeImageDataUrl('late'), { width: 10, height: 10 })
    vi.useFakeTimers()
    getThumbnail(row.id)
    await vi.advanceTimersByTimeAsync(249)
    expect(host.commands()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(host.commands()[0]).toBe('get_image')
  })
})
