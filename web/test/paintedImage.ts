// Pictures for browser tests: a canvas of the given size filled with one colour (or left clear),
// optionally painted on further, encoded as a data URL.
export interface PaintedImage {
  fill?: string | null
  type?: string
  quality?: number
  paint?: (context: CanvasRenderingContext2D) => void
}

export function paintedImageUrl(width: number, height: number, { fill = '#0ea5e9', type = 'image/png', quality, paint }: PaintedImage = {}): string {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const context = canvas.getContext('2d')!
  if (fill !== null) {
    context.fillStyle = fill
    context.fillRect(0, 0, width, height)
  }
  paint?.(context)
  return canvas.toDataURL(type, quality)
}
