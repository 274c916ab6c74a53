// Composer speed in the real window, in the painting mode the host chooses on this machine.
// (1) Typing into a prompt of 5,000 characters holding 16 mentions: from each input event to the
// second animation frame after it (painted), median and p95, beside the same typing into an empty
// prompt in the same window; RUNS rounds of both, alternating. (2) Sixteen 12-megapixel images
// taken in through the file-drop path, beside the time the host alone needs to store the same
// sixteen data URLs. Run after building:
//   node bench/composer_bench.mjs   (KEYS=300 keystrokes, RUNS=3 rounds, PARTS=typing,intake)
import { inPage, waitFor } from '../tests/e2e/harness.mjs'
import { ui as uiOf } from '../tests/e2e/ui.mjs'
import { median, openBenchWindow, percentile, ratio } from './window.mjs'

const KEYS = Number(process.env.KEYS ?? 300)
const RUNS = Number(process.env.RUNS ?? 3)
const PARTS = (process.env.PARTS ?? 'typing,intake').split(',')
// Sixteen 12 MP encodes take longer than the default script time-out on a busy machine.
const { app, close } = await openBenchWindow(600_000)
try {

  // ---- typing -------------------------------------------------------------------------------
  if (PARTS.includes('typing')) {
    await inPage(
      app,
      `const images = []
       for (let i = 0; i < 16; i++) {
         const canvas = document.createElement('canvas'); canvas.width = 64; canvas.height = 64
         const g = canvas.getContext('2d'); g.fillStyle = 'hsl(' + i * 22 + ' 70% 50%)'; g.fillRect(0, 0, 64, 64)
         images.push({ id: 'bench-' + i, dataUrl: canvas.toDataURL('image/png') })
       }
       s().setInputImages(images)
       const editor = document.querySelector('[data-prompt-editor]')
       window.__typing = []
       editor.addEventListener('input', (event) => {
         const start = event.timeStamp
         requestAnimationFrame(() => requestAnimationFrame(() => window.__typing.push(performance.now() - start)))
       })`,
    )
    const ui = uiOf(app)
    const editor = await ui.css('[data-prompt-editor]')
    // One round: the prompt set afresh, the caret placed, KEYS keystrokes, their samples.
    const typeInto = async (long) => {
      await inPage(
        app,
        `const long = args[0]
         const filler = '一段用于测试输入延迟的长提示词，包含中文与 English words. '
         let prompt = ''
         if (long) {
           for (let i = 0; i < 16; i++) {
             while (prompt.length < (i + 1) * 300) prompt += filler
             prompt += '\\u2063@图' + (i + 1) + '\\u2064'
           }
           while (prompt.length < 5000) prompt += filler
           prompt = prompt.slice(0, 5000 - 1)
         }
         s().setPrompt(prompt)
         await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
         const editor = document.querySelector('[data-prompt-editor]')
         editor.focus()
         // In the long prompt, type in the middle of the text, between mentions, where the mapping
         // does the most work.
         const range = document.createRange()
         if (long) range.setStart(editor.childNodes[16], 5)
         else range.setStart(editor, 0)
         range.collapse(true)
         const selection = getSelection(); selection.removeAllRanges(); selection.addRange(range)
         await new Promise((r) => setTimeout(r, 200))
         window.__typing = []`,
        [long],
      )
      const text = 'abcdefghij'.repeat(Math.ceil(KEYS / 10)).slice(0, KEYS)
      for (let i = 0; i < text.length; i += 20) await ui.type(editor, text.slice(i, i + 20))
      const samples = await waitFor(
        async () => {
          const got = await app.execute('return window.__typing')
          return got.length >= KEYS ? got : null
        },
        { what: 'typing samples', timeout: 120000 },
      )
      const after = await inPage(app, 'return { length: s().prompt.length, mentions: (s().prompt.match(/\\u2063/g) || []).length }')
      return { median: median(samples), p95: percentile(samples, 0.95), chars: after.length - KEYS, mentions: after.mentions }
    }
    const rounds = []
    for (let run = 0; run < RUNS; run += 1) {
      const empty = await typeInto(false)
      const long = await typeInto(true)
      rounds.push({ empty, long })
      console.log(
        `typing, round ${run + 1}: ${long.chars} characters with ${long.mentions} mentions: key → second frame median ${long.median.toFixed(1)} ms, p95 ${long.p95.toFixed(1)} ms; ` +
          `empty prompt median ${empty.median.toFixed(1)} ms, p95 ${empty.p95.toFixed(1)} ms; ratio ${ratio(long.median, empty.median)} median, ${ratio(long.p95, empty.p95)} p95`,
      )
    }
    const m = (pick) => median(rounds.map(pick))
    console.log(
      `typing, median of ${RUNS} rounds of ${KEYS} keys: 5,000 characters with 16 chips ${m((r) => r.long.median).toFixed(1)} ms (p95 ${m((r) => r.long.p95).toFixed(1)} ms) ` +
        `vs empty prompt ${m((r) => r.empty.median).toFixed(1)} ms (p95 ${m((r) => r.empty.p95).toFixed(1)} ms): ` +
        `${m((r) => r.long.median / r.empty.median).toFixed(2)}× median, ${m((r) => r.long.p95 / r.empty.p95).toFixed(2)}× p95`,
    )
  }

  // ---- sixteen 12 MP images through the drop path ---------------------------------------------
  if (PARTS.includes('intake')) {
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
  }
} finally {
  await close()
}
