// Page side of the desktop shell's image service: an image made from straight
// RGBA pixels with its width and height, in the form the shell's clipboard
// service takes. Loaded on first use.
export interface ShellImage {
  readonly width: number
  readonly height: number
  readonly rgba: Uint8Array
}

export const RGBA_SIZE_MISMATCH_TEXT = '图片像素数据与尺寸不符'

export function imageFromRgba(rgba: Uint8Array | Uint8ClampedArray, width: number, height: number): ShellImage {
  if (!Number.isInteger(width) || !Number.isInteger(height) || width <= 0 || height <= 0) {
    throw new Error(RGBA_SIZE_MISMATCH_TEXT)
  }
  if (rgba.length !== width * height * 4) throw new Error(RGBA_SIZE_MISMATCH_TEXT)
  return { width, height, rgba: new Uint8Array(rgba.buffer, rgba.byteOffset, rgba.byteLength) }
}

interface Base64Capable {
  toBase64?: () => string
}

// Standard padded Base64, as the host's strict decoder wants it.
export function bytesToBase64(bytes: Uint8Array): string {
  const native = (bytes as Uint8Array & Base64Capable).toBase64
  if (typeof native === 'function') return native.call(bytes)
  // String.fromCharCode takes its arguments on the stack; keep each call small.
  const CHUNK = 0x8000
  let binary = ''
  for (let offset = 0; offset < bytes.length; offset += CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(offset, offset + CHUNK))
  }
  return btoa(binary)
}

// The arguments of the shell's clipboard write.
export function shellImageArgs(image: ShellImage): { rgba: string; width: number; height: number } {
  return { rgba: bytesToBase64(image.rgba), width: image.width, height: image.height }
}
