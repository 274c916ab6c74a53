// Decoding and blobs in a real web view (Chromium).
import { expect, test } from 'vitest'
import { paintedImageUrl } from '../test/paintedImage'
import { decodeImageAt, sourceToBlob } from './imageAddress'

const pngAddress = (width: number, height: number) => paintedImageUrl(width, height, { fill: '#000' })

test('a picture that loads is decoded when the answer comes; one that does not is refused', async () => {
  const good = URL.createObjectURL(await sourceToBlob(pngAddress(300, 200)))
  const broken = URL.createObjectURL(new Blob(['not a picture'], { type: 'image/png' }))
  const gone = URL.createObjectURL(new Blob(['x']))
  URL.revokeObjectURL(gone)
  try {
    expect(await decodeImageAt(good)).toBe(true)
    expect(await decodeImageAt(broken)).toBe(false)
    expect(await decodeImageAt(gone)).toBe(false)
  } finally {
    URL.revokeObjectURL(good)
    URL.revokeObjectURL(broken)
  }
})
