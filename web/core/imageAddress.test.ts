import { describe, expect, test } from 'vitest'
import { fakeImageDataUrl, installFakeHost } from '../test/fakeHost'
import {
  imageAddress,
  loadImageBlob,
  loadImageSource,
  loadReferenceSource,
  peekImageSource,
  servesImagesByAddress,
  sourceToBlob,
  thumbnailAddress,
} from './imageAddress'
import { fullImageCache } from './imageCache'

async function text(blob: Blob | undefined): Promise<[string, string] | undefined> {
  return blob ? [blob.type, new TextDecoder().decode(await blob.arrayBuffer())] : undefined
}

describe('image addresses', () => {
  test.each([
    ['0f3a9c', 'brushloom://localhost/__images__/0f3a9c', 'brushloom://localhost/__thumbnails__/0f3a9c'],
    // Whatever an id holds stays one path segment.
    ['a/../b?c#d e', 'brushloom://localhost/__images__/a%2F..%2Fb%3Fc%23d%20e', 'brushloom://localhost/__thumbnails__/a%2F..%2Fb%3Fc%23d%20e'],
  ])('%s', (id, image, thumbnail) => {
    expect(imageAddress(id)).toBe(image)
    expect(thumbnailAddress(id)).toBe(thumbnail)
  })

  test('only the shell page on the app origin uses addresses', () => {
    expect(servesImagesByAddress()).toBe(false)
    const host = installFakeHost()
    // The development server's page has the bridge but another origin.
    expect(servesImagesByAddress()).toBe(false)
    host.serveAddresses()
    expect(servesImagesByAddress()).toBe(true)
  })
})

describe('inside the desktop shell', () => {
  test('sources are addresses and blobs come from them with the stored media type, without the bridge', async () => {
    const host = installFakeHost().serveAddresses()
    const webp = await host.addImage(fakeImageDataUrl('webp bytes', 'image/webp'))
    host.clearCalls()
    expect(peekImageSource(webp.id)).toBe(imageAddress(webp.id))
    expect(await loadImageSource(webp.id)).toBe(imageAddress(webp.id))
    expect(await text(await loadImageBlob(webp.id))).toEqual(['image/webp', 'webp bytes'])
    expect(host.commands()).toEqual([])
    expect(host.addressesFetched).toEqual([imageAddress(webp.id)])
  })

  test.each([
    ['an unknown id', (_id: string, _host: ReturnType<typeof installFakeHost>) => 'unknown'],
    ['a record whose file is gone', (id: string, host: ReturnType<typeof installFakeHost>) => {
      host.files.delete(host.images.get(id)!.filePath)
      return id
    }],
  ])('%s has no blob', async (_name, prepare) => {
    const host = installFakeHost().serveAddresses()
    const row = await host.addImage(fakeImageDataUrl('gone'))
    expect(await loadImageBlob(prepare(row.id, host))).toBeUndefined()
  })
})

describe('composer references', () => {
  test('inside the shell a reference holds its address, and nothing is read through the bridge', async () => {
    const host = installFakeHost().serveAddresses()
    const row = await host.addImage(fakeImageDataUrl('kept'))
    const gone = await host.addImage(fakeImageDataUrl('gone'))
    host.files.delete(gone.filePath)
    host.clearCalls()
    expect(await loadReferenceSource(row.id)).toBe(imageAddress(row.id))
    expect(await loadReferenceSource(gone.id)).toBeUndefined()
    expect(await loadReferenceSource('unknown')).toBeUndefined()
    expect(host.commands()).toEqual([])
  })

  test('outside the shell a reference holds its data URL', async () => {
    const host = installFakeHost()
    const dataUrl = fakeImageDataUrl('kept')
    const row = await host.addImage(dataUrl)
    expect(await loadReferenceSource(row.id)).toBe(dataUrl)
    expect(await loadReferenceSource('unknown')).toBeUndefined()
  })
})

describe('outside the desktop shell', () => {
  test('sources are data URLs read through the bridge, and blobs their bytes', async () => {
    const host = installFakeHost()
    const dataUrl = fakeImageDataUrl('jpeg bytes', 'image/jpeg')
    const row = await host.addImage(dataUrl)
    expect(peekImageSource(row.id)).toBeUndefined()
    expect(await loadImageSource(row.id)).toBe(dataUrl)
    expect(peekImageSource(row.id)).toBe(dataUrl)
    fullImageCache.clear()
    expect(await text(await loadImageBlob(row.id))).toEqual(['image/jpeg', 'jpeg bytes'])
    expect(await loadImageBlob('unknown')).toBeUndefined()
  })

  test.each([
    ['data:image/gif;base64,R0lG', 'image/gif'],
    // No media type reads back as text; it is still an image.
    ['data:;base64,iVBO', 'image/png'],
  ])('a data URL %s gives a blob of type %s', async (source, type) => {
    expect((await sourceToBlob(source)).type).toBe(type)
  })
})
