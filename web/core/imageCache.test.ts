import { describe, expect, test } from 'vitest'
import { fakeImageDataUrl, installFakeHost } from '../test/fakeHost'
import {
  fullImageCache,
  loadImageDataUrl,
  LruCache,
  peekImageDataUrl,
  storeImage,
  thumbnailCache,
  type ThumbnailEntry,
} from './imageCache'

describe('fullImageCache', () => {
  test('a ninth image evicts the least recently used; reading protects an entry', () => {
    for (let index = 1; index <= 8; index += 1) fullImageCache.set(`img${index}`, `data:${index}`)
    expect(fullImageCache.get('img1')).toBe('data:1')
    fullImageCache.set('img9', 'data:9')
    expect(fullImageCache.size).toBe(8)
    expect(fullImageCache.has('img1')).toBe(true)
    expect(fullImageCache.has('img2')).toBe(false)
    expect(fullImageCache.keys()).toEqual(['img3', 'img4', 'img5', 'img6', 'img7', 'img8', 'img1', 'img9'])
  })

  test('rewriting an entry makes it newest without growing the cache', () => {
    const cache = new LruCache<string>(2)
    cache.set('a', '1')
    cache.set('b', '2')
    cache.set('a', '3')
    cache.set('c', '4')
    expect(cache.keys()).toEqual(['a', 'c'])
    expect(cache.get('a')).toBe('3')
  })
})

describe('thumbnailCache', () => {
  const entry = (version: number): ThumbnailEntry => ({ src: 'data:x', width: 1, height: 1, thumbnailVersion: version })

  test('holds 80 entries', () => {
    for (let index = 0; index < 81; index += 1) thumbnailCache.set(`t${index}`, entry(2))
    expect(thumbnailCache.size).toBe(80)
    expect(thumbnailCache.has('t0')).toBe(false)
  })

  test('only version 2 entries are written', () => {
    thumbnailCache.set('old', entry(1))
    expect(thumbnailCache.has('old')).toBe(false)
  })

  test('an entry that is no longer version 2 is a miss and is removed on first read', () => {
    const stale = entry(2)
    thumbnailCache.set('a', stale)
    stale.thumbnailVersion = 1
    expect(thumbnailCache.get('a')).toBeUndefined()
    expect(thumbnailCache.size).toBe(0)
  })
})

describe('storing and loading image content', () => {
  test('storeImage returns the id and passes source and folder', async () => {
    const host = installFakeHost()
    const dataUrl = fakeImageDataUrl('cat')
    const id = await storeImage(dataUrl, 'mask', '/masks')
    expect(host.images.get(id)).toMatchObject({ source: 'mask' })
    expect(host.callsOf('store_image_from_data_url')[0]).toEqual({ request: { dataUrl, source: 'mask', directory: '/masks' } })
    await storeImage(dataUrl)
    expect(host.callsOf('store_image_from_data_url')[1]).toEqual({ request: { dataUrl, source: 'upload', directory: '' } })
  })

  test('loadImageDataUrl reads through the host once, then from the cache', async () => {
    const host = installFakeHost()
    const row = await host.addImage(fakeImageDataUrl('dog'))
    expect(peekImageDataUrl(row.id)).toBeUndefined()
    expect(await loadImageDataUrl(row.id)).toBe(fakeImageDataUrl('dog'))
    expect(await loadImageDataUrl(row.id)).toBe(fakeImageDataUrl('dog'))
    expect(host.commands()).toEqual(['get_image', 'read_image_data_url'])
    expect(peekImageDataUrl(row.id)).toBe(fakeImageDataUrl('dog'))
  })

  test('no record, or a record without a path, gives none', async () => {
    const host = installFakeHost()
    expect(await loadImageDataUrl('missing')).toBeUndefined()
    host.on('get_image', () => ({ id: 'p', source: 'upload', mimeType: 'image/png', createdAt: 1 }))
    expect(await loadImageDataUrl('p')).toBeUndefined()
    expect(host.commands()).toEqual(['get_image', 'get_image'])
  })

  test('a failing read reaches the caller', async () => {
    const host = installFakeHost()
    const row = await host.addImage(fakeImageDataUrl('gone'))
    host.files.clear()
    await expect(loadImageDataUrl(row.id)).rejects.toThrow(`image not found: ${row.filePath}`)
  })
})
