// Image copies on real canvases (Chromium): the desktop path sends the host
// straight RGBA pixels, the browser path writes one PNG clipboard item.
import { afterEach, expect, test, vi } from 'vitest'
import { copyImage } from './clipboard'
import { canvasToBlob } from './images'

afterEach(() => {
  delete window.__BRUSHLOOM_HOST__
  vi.restoreAllMocks()
})

// 3 × 2 pixels: red, green, blue on top; half-transparent white, black, transparent below.
async function sampleBlob(type: string): Promise<Blob> {
  const canvas = document.createElement('canvas')
  canvas.width = 3
  canvas.height = 2
  const context = canvas.getContext('2d')!
  const fills = ['#ff0000', '#00ff00', '#0000ff', 'rgba(255,255,255,0.5)', '#000000']
  fills.forEach((fill, index) => {
    context.fillStyle = fill
    context.fillRect(index % 3, Math.floor(index / 3), 1, 1)
  })
  return canvasToBlob(canvas, type, 1)
}

function decodeBase64(text: string): number[] {
  return Array.from(atob(text), (char) => char.charCodeAt(0))
}

test.each(['image/png', 'image/webp'])('inside the shell a %s blob reaches the host as RGBA pixels', async (type) => {
  const calls: { command: string; args: Record<string, unknown> }[] = []
  window.__BRUSHLOOM_HOST__ = {
    invoke: async (command, args = {}) => {
      calls.push({ command, args })
      return null
    },
  }
  await copyImage(await sampleBlob(type))
  expect(calls).toHaveLength(1)
  const { command, args } = calls[0]
  expect(command).toBe('plugin:clipboard|write_image')
  expect(args.width).toBe(3)
  expect(args.height).toBe(2)
  const pixels = decodeBase64(args.rgba as string)
  expect(pixels).toHaveLength(3 * 2 * 4)
  // Lossless either way at quality 1 for opaque primaries; allow a little for WebP.
  const near = (at: number, expected: number[]) =>
    expected.forEach((value, channel) => expect(Math.abs(pixels[at * 4 + channel] - value)).toBeLessThanOrEqual(3))
  near(0, [255, 0, 0, 255])
  near(1, [0, 255, 0, 255])
  near(2, [0, 0, 255, 255])
  near(4, [0, 0, 0, 255])
  expect(pixels[5 * 4 + 3]).toBe(0)
  expect(Math.abs(pixels[3 * 4 + 3] - 128)).toBeLessThanOrEqual(3)
})

test('inside the shell a host refusal reaches the caller', async () => {
  window.__BRUSHLOOM_HOST__ = { invoke: async () => Promise.reject('the clipboard did not take the image') }
  await expect(copyImage(await sampleBlob('image/png'))).rejects.toBe('the clipboard did not take the image')
})

test('outside the shell a WebP blob is written as one PNG item', async () => {
  const written: ClipboardItem[] = []
  vi.spyOn(navigator.clipboard, 'write').mockImplementation(async (items) => {
    written.push(...items)
  })
  await copyImage(await sampleBlob('image/webp'))
  expect(written).toHaveLength(1)
  expect(written[0].types).toEqual(['image/png'])
  const png = await written[0].getType('image/png')
  const magic = Array.from(new Uint8Array(await png.slice(0, 8).arrayBuffer()))
  expect(magic).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
})

test('inside the shell an image that cannot be decoded fails before the host is asked', async () => {
  const invoke = vi.fn(async () => null)
  window.__BRUSHLOOM_HOST__ = { invoke }
  await expect(copyImage(new Blob(['not an image'], { type: 'image/png' }))).rejects.toThrow('图片加载失败')
  expect(invoke).not.toHaveBeenCalled()
})
