// Page-side helpers shared by the flows that paint masks and read pixels back.
import { inPage } from './harness.mjs'

// Client positions of mask-canvas pixels, through the canvas's on-screen rectangle.
export function maskCanvasToClient(app, points) {
  return inPage(
    app,
    `const canvas = document.querySelector('[data-mask-canvas]')
     const r = canvas.getBoundingClientRect()
     return args[0].map(([x, y]) => [r.left + (x * r.width) / canvas.width, r.top + (y * r.height) / canvas.height])`,
    [points],
  )
}

// A page script defining `decodePixels(dataUrl)`: the image's straight RGBA pixels as the page
// decodes them, with no colour conversion, as { width, height, data }.
export const DECODE_PIXELS = `const decodePixels = async (dataUrl) => {
  const blob = await (await fetch(dataUrl)).blob()
  const bitmap = await createImageBitmap(blob, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' })
  const canvas = document.createElement('canvas')
  canvas.width = bitmap.width
  canvas.height = bitmap.height
  const context = canvas.getContext('2d', { willReadFrequently: true })
  context.drawImage(bitmap, 0, 0)
  return { width: bitmap.width, height: bitmap.height, data: context.getImageData(0, 0, bitmap.width, bitmap.height).data }
}`
