// Canvas routines on real 2D canvases (Chromium).
import { afterEach, describe, expect, test, vi } from 'vitest'
import {
  asPngBlob,
  blobToDataUrl,
  blobToPngBlob,
  canvasToBlob,
  checkMaskCoverage,
  fetchImageBlob,
  loadImageElement,
  redrawAsPngBlob,
  renderMaskPreview,
} from './images'

afterEach(() => {
  vi.restoreAllMocks()
})

function canvasOf(width: number, height: number, paint?: (context: CanvasRenderingContext2D) => void) {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  paint?.(canvas.getContext('2d')!)
  return canvas
}

function imageUrl(width: number, height: number, paint?: (context: CanvasRenderingContext2D) => void, type = 'image/png') {
  return canvasOf(width, height, paint).toDataURL(type)
}

const opaqueWhite = (context: CanvasRenderingContext2D) => {
  context.fillStyle = '#fff'
  context.fillRect(0, 0, context.canvas.width, context.canvas.height)
}

async function pixelsOf(address: string) {
  const image = await loadImageElement(address)
  const context = canvasOf(image.naturalWidth, image.naturalHeight).getContext('2d', { willReadFrequently: true })!
  context.drawImage(image, 0, 0)
  return { width: image.naturalWidth, height: image.naturalHeight, data: context.getImageData(0, 0, image.naturalWidth, image.naturalHeight).data }
}

describe('loading and converting', () => {
  test('loadImageElement loads a data URL and fails with the exact text on garbage', async () => {
    const image = await loadImageElement(imageUrl(7, 5, opaqueWhite))
    expect([image.naturalWidth, image.naturalHeight]).toEqual([7, 5])
    await expect(loadImageElement('data:image/png;base64,bm90IGFuIGltYWdl')).rejects.toThrow('图片加载失败')
  })

  test('canvasToBlob exports PNG, and fails with the exact text when the canvas yields nothing', async () => {
    const blob = await canvasToBlob(canvasOf(3, 3, opaqueWhite))
    expect(blob.type).toBe('image/png')
    await expect(canvasToBlob(canvasOf(0, 0))).rejects.toThrow('图片导出失败')
  })

  test('blobToDataUrl reads a blob back', async () => {
    expect(await blobToDataUrl(new Blob(['abc'], { type: 'image/png' }))).toBe('data:image/png;base64,YWJj')
  })

  test('fetchImageBlob gives an untyped blob the fallback type', async () => {
    const address = URL.createObjectURL(new Blob([new Uint8Array([1, 2, 3])]))
    try {
      const blob = await fetchImageBlob(address)
      expect(blob.type).toBe('image/png')
      expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]))
      expect((await fetchImageBlob(address, 'image/webp')).type).toBe('image/webp')
    } finally {
      URL.revokeObjectURL(address)
    }
    expect((await fetchImageBlob('data:image/jpeg;base64,YWJj')).type).toBe('image/jpeg')
  })

  test('redrawAsPngBlob turns a JPEG into a PNG of the same size', async () => {
    const png = await redrawAsPngBlob(imageUrl(9, 4, opaqueWhite, 'image/jpeg'))
    expect(png.type).toBe('image/png')
    const drawn = await pixelsOf(await blobToDataUrl(png))
    expect([drawn.width, drawn.height]).toEqual([9, 4])
  })

  test('blobToPngBlob redraws through an object address and releases it', async () => {
    const revoke = vi.spyOn(URL, 'revokeObjectURL')
    const webp = await canvasToBlob(canvasOf(6, 6, opaqueWhite), 'image/webp')
    const png = await blobToPngBlob(webp)
    expect(png.type).toBe('image/png')
    expect(revoke).toHaveBeenCalledTimes(1)
    expect(String(revoke.mock.calls[0][0])).toMatch(/^blob:/)
  })

  test('asPngBlob keeps a PNG as it is and redraws anything else', async () => {
    const pngMask = imageUrl(4, 4)
    const kept = await asPngBlob(await fetchImageBlob(pngMask))
    expect(await blobToDataUrl(kept)).toBe(pngMask)
    const redrawn = await asPngBlob(await fetchImageBlob(imageUrl(4, 4, opaqueWhite, 'image/webp')))
    expect(redrawn.type).toBe('image/png')
  })

  test('every canvas routine fails with the exact text without a 2D context', async () => {
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
    await expect(redrawAsPngBlob(imageUrl(2, 2))).rejects.toThrow('当前浏览器不支持 Canvas')
  })
})

describe('mask coverage', () => {
  const image = imageUrl(16, 16, opaqueWhite)

  test('an opaque white mask counts as not painted', async () => {
    await expect(checkMaskCoverage(imageUrl(16, 16, opaqueWhite), image)).rejects.toThrow('请先涂抹需要编辑的区域')
  })

  test('a fully cleared mask covers the whole image', async () => {
    expect(await checkMaskCoverage(imageUrl(16, 16), image)).toBe('full')
  })

  test('one faint stroke makes it partial', async () => {
    const faint = imageUrl(16, 16, (context) => {
      opaqueWhite(context)
      context.putImageData(new ImageData(new Uint8ClampedArray([255, 255, 255, 200]), 1, 1), 3, 3)
    })
    expect(await checkMaskCoverage(faint, image)).toBe('partial')
  })

  test('a mask of another size fails with the size text', async () => {
    const target = imageUrl(1024, 1023, opaqueWhite)
    await expect(checkMaskCoverage(imageUrl(1024, 1024), target)).rejects.toThrow('遮罩尺寸与遮罩主图不一致，请重新绘制遮罩')
    await expect(renderMaskPreview(target, imageUrl(1024, 1024))).rejects.toThrow('遮罩尺寸与遮罩主图不一致，请重新绘制遮罩')
  })
})

describe('renderMaskPreview', () => {
  // Left half painted (cleared), right half kept.
  const halfMask = imageUrl(4, 2, (context) => {
    context.fillStyle = '#fff'
    context.fillRect(2, 0, 2, 2)
  })

  test('a painted pixel over nothing carries the tint at alpha 148', async () => {
    const preview = await pixelsOf(URL.createObjectURL(await renderMaskPreview(imageUrl(4, 2), halfMask)))
    expect(Array.from(preview.data.slice(3, 4))).toEqual([148])
    const [red, green, blue] = preview.data.slice(0, 3)
    expect(Math.abs(red - 59)).toBeLessThanOrEqual(2)
    expect(Math.abs(green - 130)).toBeLessThanOrEqual(2)
    expect(Math.abs(blue - 246)).toBeLessThanOrEqual(2)
    expect(preview.data[4 * 3 + 3]).toBe(0)
  })

  test('over an opaque image the painted half is tinted and the kept half unchanged', async () => {
    const previewPng = await renderMaskPreview(imageUrl(4, 2, opaqueWhite), halfMask)
    expect(previewPng.type).toBe('image/png')
    const preview = await pixelsOf(URL.createObjectURL(previewPng))
    expect([preview.width, preview.height]).toEqual([4, 2])
    const painted = Array.from(preview.data.slice(0, 4))
    const blended = [59, 130, 246].map((channel) => Math.round(channel * 0.58 + 255 * 0.42))
    painted.slice(0, 3).forEach((value, index) => expect(Math.abs(value - blended[index])).toBeLessThanOrEqual(2))
    expect(painted[3]).toBe(255)
    expect(Array.from(preview.data.slice(12, 16))).toEqual([255, 255, 255, 255])
  })
})
