// The picture the mask editor benchmarks open: distinct copies of one 4000×3000 photo-like JPEG
// (one corner differs), so that each open and each reference decode is the first of its file.
import { inPage } from '../tests/e2e/harness.mjs'

// Stores `count` copies in the app; each as { id, dataUrl, bytes }.
export function storeJpegCopies(app, count) {
  return inPage(
    app,
    `const canvas = document.createElement('canvas'); canvas.width = 4000; canvas.height = 3000
     const g = canvas.getContext('2d')
     const gradient = g.createLinearGradient(0, 0, 4000, 3000)
     gradient.addColorStop(0, 'hsl(200 70% 40%)'); gradient.addColorStop(1, 'hsl(320 60% 60%)')
     g.fillStyle = gradient; g.fillRect(0, 0, 4000, 3000)
     for (let k = 0; k < 400; k++) { g.fillStyle = 'hsl(' + ((k * 37) % 360) + ' 80% 50% / 0.5)'; g.fillRect((k * 997) % 3900, (k * 577) % 2900, 100, 100) }
     const copies = []
     for (let i = 0; i < args[0]; i++) {
       g.fillStyle = 'hsl(' + i * 40 + ' 90% 50%)'; g.fillRect(0, 0, 8, 8)
       const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.92))
       const dataUrl = await new Promise((resolve) => { const reader = new FileReader(); reader.onload = () => resolve(reader.result); reader.readAsDataURL(blob) })
       copies.push({ id: await h.storeImage(dataUrl, 'upload', ''), dataUrl, bytes: blob.size })
     }
     return copies`,
    [count],
  )
}
