// The image a mask is painted over: at most 1920 px on its longer side and
// always a PNG, so the mask and the edited image match pixel for pixel.
import { CANVAS_UNSUPPORTED_TEXT, canvasToBlob, loadImageElement } from '../../core/images'
import type { InputImage } from '../../core/tasks'
import { fitForMaskEditing } from './geometry'

export const MASK_ASPECT_MISMATCH_TEXT = '遮罩尺寸与当前图片不一致'
const ASPECT_TOLERANCE = 0.001

export interface PreparedMaskImage {
  dataUrl: string
  width: number
  height: number
  originalWidth: number
  originalHeight: number
  scale: number
  wasResized: boolean
  wasConvertedToPng: boolean
}

export function isPngDataUrl(address: string): boolean {
  return /^data:image\/png(?:[;,]|$)/i.test(address)
}

// The picture ready to paint over: its pixels at the editing size, and the picture the composer
// will keep for it. A converted PNG is encoded only when asked for (encoding takes longer than
// the whole opening otherwise would, and is needed only once the mask is saved).
export interface MaskEditPicture extends Omit<PreparedMaskImage, 'dataUrl'> {
  pixels: CanvasImageSource
  // The picture as the composer held it (a data URL, or inside the shell the stored image's
  // address): what is kept when nothing needed converting.
  held: string
  // The PNG at the editing size, encoded once however often asked for; null when `held` is kept.
  convertedPng: (() => Promise<Blob>) | null
}

// `dataUrl` is the image as the composer holds it; its pixels load from
// `source` (inside the desktop shell the image's address, which skips decoding
// a long Base64 string).
// `isPng` says whether `dataUrl` (a data URL, or inside the shell the stored
// image's address) already holds a PNG that can be kept as it is.
// With `into`, the picture is drawn straight onto the canvas it gives at the editing size (the
// editor's own picture canvas): a second canvas of a 12-megapixel photo's editing size and a copy
// between the two were a good part of the editor's opening. A converted PNG is then encoded from
// it. `into` is asked once the picture is decoded, so a caller whose open was superseded meanwhile
// answers undefined and keeps a newer picture on its canvas.
export async function decodeMaskEditImage(
  dataUrl: string,
  source: string = dataUrl,
  isPng: boolean = isPngDataUrl(dataUrl),
  into?: () => HTMLCanvasElement | undefined,
): Promise<MaskEditPicture> {
  const image = await loadImageElement(source)
  // Decoded off the page's thread where the engine can, before anything draws it.
  await image.decode().catch(() => undefined)
  const originalWidth = image.naturalWidth
  const originalHeight = image.naturalHeight
  const fit = fitForMaskEditing(originalWidth, originalHeight)
  const common = { width: fit.width, height: fit.height, originalWidth, originalHeight, scale: fit.scale, wasResized: fit.wasResized }
  const kept = !fit.wasResized && isPng
  const target = into?.()
  if (kept && !target) return { ...common, pixels: image, wasConvertedToPng: false, held: dataUrl, convertedPng: null }
  const canvas = target ?? document.createElement('canvas')
  canvas.width = fit.width
  canvas.height = fit.height
  const context = canvas.getContext('2d')
  if (!context) throw new Error(CANVAS_UNSUPPORTED_TEXT)
  context.imageSmoothingEnabled = true
  context.imageSmoothingQuality = 'high'
  context.drawImage(image, 0, 0, fit.width, fit.height)
  if (kept) return { ...common, pixels: canvas, wasConvertedToPng: false, held: dataUrl, convertedPng: null }
  let converted: Promise<Blob> | null = null
  const convertedPng = () => {
    converted ??= canvasToBlob(canvas, 'image/png')
    return converted
  }
  return { ...common, pixels: canvas, wasConvertedToPng: true, held: dataUrl, convertedPng }
}

export function resizeNoticeText(prepared: Pick<PreparedMaskImage, 'originalWidth' | 'originalHeight' | 'width' | 'height'>): string {
  return `已为遮罩编辑按官方要求调整图片尺寸：\n${prepared.originalWidth}×${prepared.originalHeight} → ${prepared.width}×${prepared.height}`
}

// The first image with either id becomes the new image, later ones with
// either id go; when neither occurs the new image leads the list.
export function replaceInputImage(images: readonly InputImage[], oldId: string, next: InputImage): InputImage[] {
  const result: InputImage[] = []
  let replaced = false
  for (const image of images) {
    if (image.id !== oldId && image.id !== next.id) {
      result.push(image)
    } else if (!replaced) {
      result.push(next)
      replaced = true
    }
  }
  return replaced ? result : [next, ...result]
}

export function aspectMatches(a: { width: number; height: number }, b: { width: number; height: number }): boolean {
  if (a.height <= 0 || b.height <= 0) return false
  return Math.abs(a.width / a.height - b.width / b.height) <= ASPECT_TOLERANCE
}

// Draws a saved mask (its data URL or address) onto the mask canvas, scaled to it.
export async function drawSavedMask(context: CanvasRenderingContext2D, maskDataUrl: string): Promise<void> {
  const mask = await loadImageElement(maskDataUrl)
  const { width, height } = context.canvas
  if (!aspectMatches({ width: mask.naturalWidth, height: mask.naturalHeight }, { width, height })) {
    throw new Error(MASK_ASPECT_MISMATCH_TEXT)
  }
  context.save()
  context.globalCompositeOperation = 'copy'
  context.imageSmoothingEnabled = true
  context.imageSmoothingQuality = 'high'
  context.drawImage(mask, 0, 0, width, height)
  context.restore()
}
