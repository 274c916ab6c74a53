// Where the mask editor's open spends its time, on a 4000×3000 JPEG as bench/mask_viewer.mjs opens
// it: each step timed in the page by wrapping the calls the open makes (image decode, canvas
// draws, the host lookup), and the frames until editable. BENCH_PERF=file also records the web
// process with `perf record -g` over the opens.
// Run after building: node bench/mask_open_profile.mjs   (RUNS=3)
import { inPage, webProcessPid } from '../tests/e2e/harness.mjs'
import { openBenchWindow, recordPerf, setBenchStyle } from './window.mjs'
import { storeJpegCopies } from './mask_pictures.mjs'

const RUNS = Number(process.env.RUNS ?? 3)
const { app, close } = await openBenchWindow(600_000)
try {
  const copies = await storeJpegCopies(app, RUNS)
  // A style sheet added for bisecting what the first frames cost (e.g. '[data-mask-canvas] { display: none }').
  if (process.env.BENCH_PAGE_CSS) await setBenchStyle(app, process.env.BENCH_PAGE_CSS)
  const stopPerf = process.env.BENCH_PERF ? recordPerf(webProcessPid(app.pid), process.env.BENCH_PERF, 999) : null
  const runs = await inPage(
    app,
    `const frame = () => new Promise((r) => requestAnimationFrame(r))
     const log = []
     let t0 = 0
     const at = () => (performance.now() - t0).toFixed(1)
     const wrap = (proto, name, label) => {
       const original = proto[name]
       proto[name] = function (...a) {
         const s = performance.now()
         const r = original.apply(this, a)
         if (r && typeof r.then === 'function') {
           r.then(() => log.push(label(this, a) + ' async ' + (performance.now() - s).toFixed(1) + ' ms, done at ' + at()), () => {})
         }
         log.push(label(this, a) + ' ' + (performance.now() - s).toFixed(1) + ' ms, at ' + at())
         return r
       }
     }
     wrap(CanvasRenderingContext2D.prototype, 'drawImage', (c, a) => 'drawImage ' + (a[0].naturalWidth || a[0].width) + '→' + c.canvas.width + 'x' + c.canvas.height + ' q=' + c.imageSmoothingQuality)
     wrap(HTMLImageElement.prototype, 'decode', (img) => 'img.decode ' + String(img.src).slice(0, 40))
     wrap(CanvasRenderingContext2D.prototype, 'getImageData', (c, a) => 'getImageData ' + a[2] + 'x' + a[3])
     wrap(CanvasRenderingContext2D.prototype, 'fillRect', (c, a) => 'fillRect ' + a[2] + 'x' + a[3])
     wrap(CanvasRenderingContext2D.prototype, 'clearRect', (c, a) => 'clearRect ' + a[2] + 'x' + a[3])
     const srcSetter = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src')
     Object.defineProperty(HTMLImageElement.prototype, 'src', { ...srcSetter, set(value) { if (t0) log.push('img.src set at ' + at()); srcSetter.set.call(this, value) } })
     const out = []
     // The frames after editable: what painting the open editor costs.
     const idleFrames = async () => { const gaps = []; let last = performance.now(); for (let i = 0; i < 10; i++) { await frame(); const now = performance.now(); gaps.push(now - last); last = now } return gaps.sort((a, b) => a - b)[5].toFixed(0) }
     for (const { id, dataUrl } of args[0]) {
       s().setInputImages([{ id, dataUrl }])
       await frame(); await frame()
       log.length = 0
       t0 = performance.now()
       s().setMaskEditorImageId(id)
       const frames = []
       requestAnimationFrame(() => log.push('first frame at ' + at()))
       let last = t0
       for (;;) {
         await frame()
         const now = performance.now()
         frames.push((now - last).toFixed(0))
         last = now
         const canvas = document.querySelector('[data-mask-canvas]')
         if (canvas && canvas.width === 1920 && !document.body.textContent.includes('正在载入图片...')) break
       }
       await frame(); await frame()
       const total = performance.now() - t0
       // A repaint of the whole stage each frame, as a view change makes it.
       const layer = document.querySelector('[data-mask-layer]')
       const repaint = async () => { const gaps = []; let last = performance.now(); for (let i = 0; i < 10; i++) { layer.style.outline = i % 2 ? '1px solid transparent' : '2px solid transparent'; await frame(); const now = performance.now(); gaps.push(now - last); last = now } layer.style.outline = ''; return gaps.sort((a, b) => a - b)[5].toFixed(0) }
       out.push({ total, frames: frames.join(' '), log: [...log], repaint: await repaint() })
       s().setMaskEditorImageId(null); while (document.querySelector('[data-mask-canvas]')) await frame()
     }
     return out`,
    [copies],
  )
  if (stopPerf) await stopPerf()
  for (const run of runs) {
    console.log(`open: ${run.total.toFixed(0)} ms; frame gaps ${run.frames}; a stage repaint's frame, median of 10: ${run.repaint} ms`)
    for (const line of run.log) console.log('  ' + line)
  }
} finally {
  await close()
}
