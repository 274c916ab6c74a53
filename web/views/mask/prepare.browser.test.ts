// Preparing images for mask editing and loading saved masks (Chromium).
import { describe, expect, test } from 'vitest'
import { loadImageElement } from '../../core/images'
import { maskContext } from './maskPainter'
import { decodeMaskEditImage, drawSavedMask } from './prepare'

function imageUrl(width: number, height: number, type = 'image/png', paint?: (context: CanvasRenderingContext2D) => void) {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const context = canvas.getContext('2d')!
  context.fillStyle = '#3a7'
  context.fillRect(0, 0, width, height)
  paint?.(context)
  return canvas.toDataURL(type)
}

describe('decodeMaskEditImage', () => {
  test.each([
    // size, type → prepared size, resized, converted
    [4000, 3000, 'image/jpeg', 1920, 1440, true, true],
    [5000, 37, 'image/png', 1920, 16, true, true],
    [1920, 1080, 'image/png', 1920, 1080, false, false],
    [1000, 700, 'image/jpeg', 1000, 700, false, true],
  ])('%i×%i %s → %i×%i', async (width, height, type, outWidth, outHeight, resized, converted) => {
    const source = imageUrl(width, height, type)
    const prepared = await decodeMaskEditImage(source)
    expect(prepared).toMatchObject({
      width: outWidth,
      height: outHeight,
      originalWidth: width,
      originalHeight: height,
      wasResized: resized,
      wasConvertedToPng: converted,
    })
    // The pixels to paint over come at the editing size, with the picture's colour.
    const drawn = document.createElement('canvas')
    drawn.width = outWidth
    drawn.height = outHeight
    const context = drawn.getContext('2d')!
    context.drawImage(prepared.pixels, 0, 0, outWidth, outHeight)
    const centre = [...context.getImageData(outWidth >> 1, outHeight >> 1, 1, 1).data]
    // JPEG may move a channel by a step or two
    centre.forEach((got, channel) => expect(Math.abs(got - [0x33, 0xaa, 0x77, 255][channel])).toBeLessThanOrEqual(2))
    // The picture kept for it: the same one when nothing needed converting, else a PNG of the
    // editing size, made once however often it is asked for.
    expect(prepared.held).toBe(source)
    expect(prepared.convertedPng === null).toBe(!converted)
    if (!prepared.convertedPng) return
    const png = await prepared.convertedPng()
    expect(png.type).toBe('image/png')
    expect(await prepared.convertedPng()).toBe(png)
    const address = URL.createObjectURL(png)
    const image = await loadImageElement(address).finally(() => URL.revokeObjectURL(address))
    expect([image.naturalWidth, image.naturalHeight]).toEqual([outWidth, outHeight])
  })

  test.each([
    // size, type → converted
    [4000, 3000, 'image/jpeg', true],
    [1920, 1080, 'image/png', false],
  ])('%i×%i %s drawn onto a given canvas at the editing size', async (width, height, type, converted) => {
    const into = document.createElement('canvas')
    const prepared = await decodeMaskEditImage(imageUrl(width, height, type), undefined, undefined, () => into)
    expect(prepared.pixels).toBe(into)
    expect([into.width, into.height]).toEqual([prepared.width, prepared.height])
    const centre = [...into.getContext('2d')!.getImageData(into.width >> 1, into.height >> 1, 1, 1).data]
    centre.forEach((got, channel) => expect(Math.abs(got - [0x33, 0xaa, 0x77, 255][channel])).toBeLessThanOrEqual(2))
    expect(prepared.wasConvertedToPng).toBe(converted)
    expect(prepared.convertedPng === null).toBe(!converted)
    if (!prepared.convertedPng) return
    // The PNG kept for a converted picture is the canvas's own pixels.
    const address = URL.createObjectURL(await prepared.convertedPng())
    const image = await loadImageElement(address).finally(() => URL.revokeObjectURL(address))
    expect([image.naturalWidth, image.naturalHeight]).toEqual([prepared.width, prepared.height])
  })

  test('an open superseded while decoding leaves the given canvas as it was', async () => {
    const into = document.createElement('canvas')
    into.width = 7
    into.height = 5
    const prepared = await decodeMaskEditImage(imageUrl(4000, 3000, 'image/jpeg'), undefined, undefined, () => undefined)
    expect(prepared.pixels).not.toBe(into)
    expect([into.width, into.height]).toEqual([7, 5])
  })

  test('an image that cannot be loaded fails with the load text', async () => {
    await expect(decodeMaskEditImage('data:image/png;base64,bm9wZQ==')).rejects.toThrow('图片加载失败')
  })
})

describe('drawSavedMask', () => {
  function blankMask(width: number, height: number) {
    const canvas = document.createElement('canvas')
    canvas.width = width
    canvas.height = height
    const context = maskContext(canvas)
    context.fillStyle = '#fff'
    context.fillRect(0, 0, width, height)
    return context
  }

  test('a saved mask replaces the canvas content, transparent strokes included, scaled to it', async () => {
    const saved = imageUrl(200, 100, 'image/png', (context) => {
      context.fillStyle = '#fff'
      context.fillRect(0, 0, 200, 100)
      context.clearRect(0, 0, 100, 100)
    })
    const context = blankMask(100, 50)
    await drawSavedMask(context, saved)
    expect(context.getImageData(10, 25, 1, 1).data[3]).toBe(0)
    expect(context.getImageData(90, 25, 1, 1).data[3]).toBe(255)
  })

  test('a mask of another aspect ratio is refused', async () => {
    const context = blankMask(100, 50)
    await expect(drawSavedMask(context, imageUrl(100, 60))).rejects.toThrow('遮罩尺寸与当前图片不一致')
  })
})
