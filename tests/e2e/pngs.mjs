// Small real PNGs for end-to-end flows, so every image has its own content
// (image ids are content hashes).
import { randomBytes } from 'node:crypto'
import { deflateSync } from 'node:zlib'

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(bytes) {
  let c = 0xffffffff
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const length = Buffer.alloc(4)
  length.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([length, body, crc])
}

export function solidPng(width, height, [r, g, b]) {
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())])
  return rgbPng(width, height, Buffer.concat(Array.from({ length: height }, () => row)))
}

// An RGB PNG of random noise: it hardly compresses, so its file is about width × height × 3
// bytes (2900 × 2900 ≈ 24 MB), for measuring large images.
export function noisePng(width, height) {
  const stride = width * 3 + 1
  const pixels = randomBytes(stride * height)
  for (let row = 0; row < height; row += 1) pixels[row * stride] = 0 // filter: none
  return rgbPng(width, height, pixels, 1)
}

// An 8-bit RGB PNG of raw scanlines (each led by its filter byte).
function rgbPng(width, height, scanlines, level = 6) {
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8)
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(scanlines, { level })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// An RGB PNG like a photo's file: gradients under low noise, so it compresses about as little as
// a real picture of its size does. `seed` shifts the colours.
export function photoLikePng(width, height, seed = 0) {
  const stride = width * 3 + 1
  const pixels = randomBytes(stride * height)
  for (let row = 0; row < height; row += 1) {
    const start = row * stride
    pixels[start] = 0
    for (let x = 0; x < width; x += 1) {
      const at = start + 1 + x * 3
      pixels[at] = ((x >> 4) + seed * 13 + (pixels[at] & 3)) & 255
      pixels[at + 1] = ((row >> 4) + (pixels[at + 1] & 3)) & 255
      pixels[at + 2] = (((x + row) >> 5) + seed * 7 + (pixels[at + 2] & 3)) & 255
    }
  }
  return rgbPng(width, height, pixels, 6)
}

// The same picture as another file (a text chunk after the header), for many distinct images
// without encoding each one.
export function withTextChunk(png, text) {
  const afterHeader = 8 + 12 + 13
  return Buffer.concat([png.subarray(0, afterHeader), chunk('tEXt', Buffer.from(`Comment\0${text}`, 'latin1')), png.subarray(afterHeader)])
}
