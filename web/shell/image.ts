// Page-side image helpers of the desktop shell, loaded on demand.
export interface RgbaImage {
  width: number
  height: number
  rgba: Uint8ClampedArray
}

export async function dataUrlToBlob(dataUrl: string): Promise<Blob> {
  const response = await fetch(dataUrl)
  if (!response.ok) throw new Error(`无法读取图片数据 (${response.status})`)
  return response.blob()
}

export async function decodeToRgba(dataUrl: string): Promise<RgbaImage> {
  const bitmap = await createImageBitmap(await dataUrlToBlob(dataUrl))
  try {
    const canvas = document.createElement('canvas')
    canvas.width = bitmap.width
    canvas.height = bitmap.height
    const context = canvas.getContext('2d')
    if (!context) throw new Error('无法创建画布')
    context.drawImage(bitmap, 0, 0)
    const data = context.getImageData(0, 0, bitmap.width, bitmap.height)
    return { width: data.width, height: data.height, rgba: data.data }
  } finally {
    bitmap.close()
  }
}
