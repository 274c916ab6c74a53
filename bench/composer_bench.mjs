// Composer speed in the real window. (1) Typing into a prompt of 5,000 characters holding 16
// mentions: from each input event to the next painted frame (two animation frames), median and
// p95. (2) Sixteen 12-megapixel images taken in through the file-drop path, beside the time the
// host alone needs to store the same sixteen data URLs. Run after building:
//   node bench/composer_bench.mjs        (KEYS=300 keystrokes by default)
import { startXvfb, makeUserHome, launchApp, inPage, waitFor } from '../tests/e2e/harness.mjs'
import { ui as uiOf } from '../tests/e2e/ui.mjs'

const KEYS = Number(process.env.KEYS ?? 300)
const xvfb = await startXvfb()
const user = makeUserHome()
const app = await launchApp({ display: xvfb.display, user })
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))]
}
try {
  await app.settle()
  // Sixteen 12 MP encodes take longer than the default script time-out on a busy machine.
  await app.command('POST', '/timeouts', { script: 600000 })

  // ---- typing -------------------------------------------------------------------------------
  await inPage(
    app,
    `const images = []
     for (let i = 0; i < 16; i++) {
       const canvas = document.createElement('canvas'); canvas.width = 64; canvas.height = 64
       const g = canvas.getContext('2d'); g.fillStyle = 'hsl(' + i * 22 + ' 70% 50%)'; g.fillRect(0, 0, 64, 64)
       images.push({ id: 'bench-' + i, dataUrl: canvas.toDataURL('image/png') })
     }
     s().setInputImages(images)
     const filler = '一段用于测试输入延迟的长提示词，包含中文与 English words. '
     let prompt = ''
     for (let i = 0; i < 16; i++) {
       while (prompt.length < (i + 1) * 300) prompt += filler
       prompt += '\\u2063@图' + (i + 1) + '\\u2064'
     }
     while (prompt.length < 5000) prompt += filler
     s().setPrompt(prompt.slice(0, 5000 - 1))
     const editor = document.querySelector('[data-prompt-editor]')
     window.__typing = []
     editor.addEventListener('input', (event) => {
       const start = event.timeStamp
       requestAnimationFrame(() => requestAnimationFrame(() => window.__typing.push(performance.now() - start)))
     })
     return s().prompt.length`,
  )
  const ui = uiOf(app)
  const editor = await ui.css('[data-prompt-editor]')
  await ui.click(editor)
  // Type in the middle of the text, between mentions, where the mapping does the most work.
  await app.execute(`const editor = document.querySelector('[data-prompt-editor]')
    const node = editor.childNodes[16]
    const range = document.createRange(); range.setStart(node, 5); range.collapse(true)
    const selection = getSelection(); selection.removeAllRanges(); selection.addRange(range)`)
  const text = 'abcdefghij'.repeat(Math.ceil(KEYS / 10)).slice(0, KEYS)
  for (let i = 0; i < text.length; i += 20) await ui.type(editor, text.slice(i, i + 20))
  const typing = await waitFor(
    async () => {
      const samples = await app.execute('return window.__typing')
      return samples.length >= KEYS ? samples : null
    },
    { what: 'typing samples', timeout: 60000 },
  )
  const promptAfter = await inPage(app, 'return { length: s().prompt.length, mentions: (s().prompt.match(/\\u2063/g) || []).length }')
  console.log(`typing into ${promptAfter.length - KEYS} characters with ${promptAfter.mentions} mentions, ${typing.length} keystrokes`)
  console.log(`  input event to painted frame: median ${percentile(typing, 0.5).toFixed(1)} ms, p95 ${percentile(typing, 0.95).toFixed(1)} ms`)

  // ---- sixteen 12 MP images through the drop path ---------------------------------------------
  await inPage(app, 's().setPrompt(""); s().setInputImages([])')
  const intake = await inPage(
    app,
    `const files = []
     const canvas = document.createElement('canvas'); canvas.width = 4000; canvas.height = 3000
     const g = canvas.getContext('2d')
     for (let i = 0; i < 16; i++) {
       const gradient = g.createLinearGradient(0, 0, 4000, 3000)
       gradient.addColorStop(0, 'hsl(' + i * 22 + ' 70% 40%)'); gradient.addColorStop(1, 'hsl(' + (i * 22 + 120) + ' 60% 60%)')
       g.fillStyle = gradient; g.fillRect(0, 0, 4000, 3000)
       for (let k = 0; k < 400; k++) { g.fillStyle = 'hsl(' + ((k * 37 + i * 11) % 360) + ' 80% 50% / 0.5)'; g.fillRect((k * 997) % 3900, (k * 577 + i * 13) % 2900, 100, 100) }
       const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.92))
       files.push(new File([blob], 'photo-' + i + '.jpg', { type: 'image/jpeg' }))
     }
     const bytes = files.reduce((sum, file) => sum + file.size, 0)
     const data = new DataTransfer()
     for (const file of files) data.items.add(file)
     const started = performance.now()
     document.body.dispatchEvent(new DragEvent('dragenter', { dataTransfer: data, bubbles: true, cancelable: true }))
     document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }))
     await new Promise((resolve) => {
       const check = () => (s().inputImages.length >= 16 ? resolve() : setTimeout(check, 5))
       check()
     })
     const intakeMs = performance.now() - started
     const dataUrls = s().inputImages.map((image) => image.dataUrl)
     const host = window.__BRUSHLOOM_HOST__
     const hostStarted = performance.now()
     for (const dataUrl of dataUrls) await host.invoke('store_image_from_data_url', { request: { dataUrl, source: 'upload', directory: '' } })
     const hostMs = performance.now() - hostStarted
     return { intakeMs, hostMs, bytes, dataUrlChars: dataUrls.reduce((sum, url) => sum + url.length, 0) }`,
  )
  console.log(`16 images of 4000x3000 (JPEG, ${(intake.bytes / 1e6).toFixed(1)} MB in files, ${(intake.dataUrlChars / 1e6).toFixed(1)} M data URL characters)`)
  console.log(`  drop intake, total:            ${intake.intakeMs.toFixed(0)} ms`)
  console.log(`  host alone storing the same:   ${intake.hostMs.toFixed(0)} ms`)
  console.log(`  page share (read + bridge):    ${(intake.intakeMs - intake.hostMs).toFixed(0)} ms`)
} finally {
  await app.quit()
  await xvfb.stop()
  user.remove()
}
