// Image and mask routines on 2D canvases: loading, PNG conversion, mask
// coverage and the tinted mask preview.
//
// A mask is a PNG of exactly its image's pixel size. Only alpha matters:
// opaque marks what to keep, alpha 0 the region to edit, values in between
// the soft edge of a brush stroke.

export const IMAGE_LOAD_FAILED_TEXT = '图片加载失败'
export const CANVAS_UNSUPPORTED_TEXT = '当前浏览器不支持 Canvas'
export const IMAGE_EXPORT_FAILED_TEXT = '图片导出失败'
export const MASK_SIZE_MISMATCH_TEXT = '遮罩尺寸与遮罩主图不一致，请重新绘制遮罩'
export const MASK_EMPTY_TEXT = '请先涂抹需要编辑的区域'
export const MASK_TARGET_MISSING_TEXT = '遮罩主图已不存在，请重新选择遮罩区域'

export type MaskCoverage = 'empty' | 'full' | 'partial'

// The preview tint; the mask editor's on-screen overlay uses the same colour.
export const MASK_TINT = Object.freeze({ red: 59, green: 130, blue: 246, opacity: 0.58 })

export function loadImageElement(address: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image()
    image.decoding = 'async'
    image.onload = () => resolve(image)
    image.onerror = () => reject(new Error(IMAGE_LOAD_FAILED_TEXT))
    image.src = address
  })
}

function createCanvas(width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  return canvas
}

// Canvases whose pixels are read back get the read-frequently hint, which
// keeps them in memory the CPU can read without a GPU round trip.
function context2d(canvas: HTMLCanvasElement, willReadFrequently = false): CanvasRenderingContext2D {
  const context = canvas.getContext('2d', willReadFrequently ? { willReadFrequently: true } : undefined)
  if (!context) throw new Error(CANVAS_UNSUPPORTED_TEXT)
  return context
}

export function canvasToBlob(canvas: HTMLCanvasElement, type = 'image/png', quality?: number): Promise<Blob> {
  return new Promise((resolve, reject) => {
    canvas.toBlob(
      (blob) => {
        if (blob) resolve(blob)
        else reject(new Error(IMAGE_EXPORT_FAILED_TEXT))
      },
      type,
      quality,
    )
  })
}

export function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      if (typeof reader.result === 'string') resolve(reader.result)
      else reject(new Error(IMAGE_EXPORT_FAILED_TEXT))
    }
    reader.onerror = () => reject(reader.error ?? new Error(IMAGE_EXPORT_FAILED_TEXT))
    reader.readAsDataURL(blob)
  })
}

export async function fetchImageBlob(address: string, fallbackType = 'image/png'): Promise<Blob> {
  const response = await fetch(address)
  // An error page is not image content.
  if (!response.ok) throw new Error(IMAGE_LOAD_FAILED_TEXT)
  const blob = await response.blob()
  return blob.type ? blob : new Blob([blob], { type: fallbackType })
}

function drawToCanvas(image: HTMLImageElement, willReadFrequently = false) {
  const canvas = createCanvas(image.naturalWidth, image.naturalHeight)
  const context = context2d(canvas, willReadFrequently)
  context.drawImage(image, 0, 0)
  return { canvas, context }
}

export async function redrawAsPngBlob(address: string): Promise<Blob> {
  const image = await loadImageElement(address)
  return canvasToBlob(drawToCanvas(image).canvas, 'image/png')
}

export async function blobToPngBlob(blob: Blob): Promise<Blob> {
  const address = URL.createObjectURL(blob)
  try {
    return await redrawAsPngBlob(address)
  } finally {
    URL.revokeObjectURL(address)
  }
}

// A PNG stays as it is; anything else is redrawn as one.
export async function asPngBlob(blob: Blob): Promise<Blob> {
  return blob.type === 'image/png' ? blob : blobToPngBlob(blob)
}

interface HasId {
  id: string
}

export function findMaskTargetImage<T extends HasId>(images: readonly T[], targetId: string): T {
  const target = images.find((image) => image.id === targetId)
  if (!target) throw new Error(MASK_TARGET_MISSING_TEXT)
  return target
}

export function orderImagesForMask<T extends HasId>(images: readonly T[], targetId: string): T[] {
  const target = images.find((image) => image.id === targetId)
  if (!target) return images.slice()
  return [target, ...images.filter((image) => image !== target)]
}

// `pixels` is RGBA data as a canvas returns it.
export function measureMaskCoverage(pixels: ArrayLike<number>): MaskCoverage {
  let painted = 0
  let cleared = 0
  const count = Math.floor(pixels.length / 4)
  for (let offset = 3; offset < pixels.length; offset += 4) {
    const alpha = pixels[offset]
    if (alpha < 255) {
      painted += 1
      if (alpha === 0) cleared += 1
    }
  }
  if (painted === 0) return 'empty'
  return cleared === count ? 'full' : 'partial'
}

export function assertMaskPainted(coverage: MaskCoverage): void {
  if (coverage === 'empty') throw new Error(MASK_EMPTY_TEXT)
}

async function loadMaskPair(imageAddress: string, maskAddress: string) {
  const [image, mask] = await Promise.all([loadImageElement(imageAddress), loadImageElement(maskAddress)])
  if (image.naturalWidth !== mask.naturalWidth || image.naturalHeight !== mask.naturalHeight) {
    throw new Error(MASK_SIZE_MISMATCH_TEXT)
  }
  return { image, mask }
}

function readPixels(image: HTMLImageElement): ImageData {
  const { context } = drawToCanvas(image, true)
  return context.getImageData(0, 0, image.naturalWidth, image.naturalHeight)
}

export async function checkMaskCoverage(maskAddress: string, imageAddress: string): Promise<MaskCoverage> {
  const { mask } = await loadMaskPair(imageAddress, maskAddress)
  const coverage = measureMaskCoverage(readPixels(mask).data)
  assertMaskPainted(coverage)
  return coverage
}

// RGBA of the tint layer: the painted part of the mask in the tint colour,
// strongest where the mask is fully cleared.
export function maskTintPixels(maskPixels: ArrayLike<number>): Uint8ClampedArray<ArrayBuffer> {
  const tint = new Uint8ClampedArray(maskPixels.length)
  for (let offset = 0; offset < maskPixels.length; offset += 4) {
    tint[offset] = MASK_TINT.red
    tint[offset + 1] = MASK_TINT.green
    tint[offset + 2] = MASK_TINT.blue
    tint[offset + 3] = Math.round((255 - maskPixels[offset + 3]) * MASK_TINT.opacity)
  }
  return tint
}

// The picture with the mask's tint over it, as a PNG: encoded off the page's thread, where a data
// URL of a large picture would hold the page while it is built.
export async function renderMaskPreview(imageAddress: string, maskAddress: string): Promise<Blob> {
  const { image, mask } = await loadMaskPair(imageAddress, maskAddress)
  const { canvas, context } = drawToCanvas(image)
  const maskPixels = readPixels(mask)
  const tintCanvas = createCanvas(canvas.width, canvas.height)
  context2d(tintCanvas).putImageData(
    new ImageData(maskTintPixels(maskPixels.data), canvas.width, canvas.height),
    0,
    0,
  )
  context.drawImage(tintCanvas, 0, 0)
  return canvasToBlob(canvas, 'image/png')
}

export interface RgbaPixels {
  width: number
  height: number
  rgba: Uint8ClampedArray
}

// Straight RGBA pixels of an image blob at its natural size, decoded by the
// web view (so every format it shows, WebP included, works).
export async function blobToRgba(blob: Blob): Promise<RgbaPixels> {
  const address = URL.createObjectURL(blob)
  try {
    const image = await loadImageElement(address)
    const { context } = drawToCanvas(image, true)
    const data = context.getImageData(0, 0, image.naturalWidth, image.naturalHeight)
    return { width: data.width, height: data.height, rgba: data.data }
  } finally {
    URL.revokeObjectURL(address)
  }
}
