// Speed of the mask editor and the image viewer in the real window (Xvfb), in the painting mode
// the host chooses on this machine; every figure beside its reference from the same run:
//  - painting on a 1920×1440 mask with a steady drag: pointer move to painted frame (two animation frames after the
//    move was handled), median and p95, beside two frames of the idle editor; the time the move
//    handler itself takes;
//  - starting a stroke (the pointer-down handler, undo snapshot included) and redrawing the tinted
//    overlay (its animation-frame task), each beside one idle frame;
//  - opening the editor on a 4000×3000 JPEG held as a dropped file is (click → editable and
//    painted), cold, beside decoding another copy of the same file into a canvas in the page;
//  - opening a ~24 MB PNG in the viewer: open to painted image, cold (the first request of its
//    address) and warm (from the web view's cache), beside a plain <img> of the same address.
// Run after building: node bench/mask_viewer.mjs
//   (MOVES=300 STROKES=40 RUNS=3 to change the sample sizes; PARTS=paint,open,viewer)
import { inPage } from '../tests/e2e/harness.mjs'
import { noisePng, withTextChunk } from '../tests/e2e/pngs.mjs'
import { median, openBenchWindow } from './window.mjs'
import { storeJpegCopies } from './mask_pictures.mjs'

const MOVES = Number(process.env.MOVES ?? 300)
const STROKES = Number(process.env.STROKES ?? 40)
const RUNS = Number(process.env.RUNS ?? 3)
const PARTS = (process.env.PARTS ?? 'paint,open,viewer').split(',')

// Helpers every measuring body below starts with.
const PRELUDE = `const frame = () => new Promise((r) => requestAnimationFrame(r))
  const pct = (xs, p) => { const v = [...xs].sort((a, b) => a - b); return v[Math.min(v.length - 1, Math.floor((v.length - 1) * p))] }
  const editable = async (width) => {
    const deadline = performance.now() + 120000
    for (;;) {
      const canvas = document.querySelector('[data-mask-canvas]')
      if (canvas && canvas.width === width && !document.body.textContent.includes('正在载入图片...')) break
      if (performance.now() > deadline) throw new Error('the editor did not load: ' + JSON.stringify(s().toast) + ' ' + s().maskEditorImageId)
      await frame()
    }
    await frame(); await frame()
  }
  const closeEditor = async () => { s().setMaskEditorImageId(null); while (document.querySelector('[data-mask-canvas]')) await frame() }
`

// Each measurement runs as one page script, longer than WebDriver's default 30 s.
const { app, close } = await openBenchWindow(600_000)
try {

  const rounds = []
  for (let run = 0; PARTS.includes('paint') && run < RUNS; run += 1) {
    const painting = await inPage(
      app,
      `${PRELUDE}
       const canvas = document.createElement('canvas')
       canvas.width = 1920
       canvas.height = 1440
       const c = canvas.getContext('2d')
       c.fillStyle = '#7dd3fc'
       c.fillRect(0, 0, 1920, 1440)
       c.fillStyle = '#0f172a'
       c.fillRect(args[2] % 1900, 0, 20, 20)
       const dataUrl = canvas.toDataURL('image/png')
       const id = await h.storeImage(dataUrl, 'upload', '')
       s().setInputImages([{ id, dataUrl }])
       s().setMaskEditorImageId(id)
       await editable(1920)
       // The idle editor: what the window's frame clock gives without painting.
       const idle = [], idle2 = []
       for (let i = 0; i < 20; i++) { let t = performance.now(); await frame(); idle.push(performance.now() - t); t = performance.now(); await frame(); await frame(); idle2.push(performance.now() - t) }
       const mask = document.querySelector('[data-mask-canvas]')
       const r = mask.getBoundingClientRect()
       const at = (x, y) => ({ clientX: r.left + (x * r.width) / 1920, clientY: r.top + (y * r.height) / 1440 })
       const send = (type, x, y, pointerType = 'mouse', pointerId = 1) => mask.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId, pointerType, isPrimary: true, button: type === 'pointermove' ? -1 : 0, buttons: type === 'pointerup' ? 0 : 1, ...at(x, y) }))
       const painted = [], handled = []
       // A drag as a hand makes it: 16 mask pixels per move, in rows across the picture.
       const along = (i) => ({ x: 100 + (i * 16) % 1700, y: 200 + 60 * Math.floor((i * 16) / 1700) })
       send('pointerdown', 100, 200)
       for (let i = 0; i < args[0]; i++) {
         const { x, y } = along(i)
         const t0 = performance.now()
         send('pointermove', x, y)
         const t1 = performance.now()
         await frame(); await frame()
         painted.push(performance.now() - t0)
         handled.push(t1 - t0)
       }
       send('pointerup', 100, 200)
       await frame(); await frame()
       // Short strokes by touch (no drawn cursor, so the frame task after a move is the overlay's
       // alone): the pointer-down handler, and the overlay's redraw between a frame task queued
       // before the move and one queued after it.
       const starts = [], redraws = []
       for (let k = 0; k < args[1]; k++) {
         const x = 150 + (k * 211) % 1600, y = 150 + (k * 157) % 1100
         let t = performance.now()
         send('pointerdown', x, y, 'touch', 10 + k)
         starts.push(performance.now() - t)
         await frame(); await frame()
         for (let j = 1; j <= 4; j++) {
           let before = 0, after = 0
           requestAnimationFrame(() => { before = performance.now() })
           send('pointermove', x + j * 25, y + j * 15, 'touch', 10 + k)
           requestAnimationFrame(() => { after = performance.now() })
           await frame(); await frame()
           redraws.push(after - before)
         }
         send('pointerup', x + 100, y + 60, 'touch', 10 + k)
       }
       await closeEditor()
       return { idle: pct(idle, 0.5), idle2: pct(idle2, 0.5), median: pct(painted, 0.5), p95: pct(painted, 0.95), handledMedian: pct(handled, 0.5), handledP95: pct(handled, 0.95),
         start: pct(starts, 0.5), startP95: pct(starts, 0.95), redraw: pct(redraws, 0.5), redrawP95: pct(redraws, 0.95) }`,
      [MOVES, STROKES, run * 97],
    )
    rounds.push(painting)
    console.log(
      `painting, round ${run + 1}: move → painted median ${painting.median.toFixed(1)} ms (p95 ${painting.p95.toFixed(1)}) vs two idle frames ${painting.idle2.toFixed(1)} ms: ${(painting.median / painting.idle2).toFixed(2)}×; ` +
        `move handler median ${painting.handledMedian.toFixed(2)} ms (p95 ${painting.handledP95.toFixed(1)}); ` +
        `stroke start ${painting.start.toFixed(1)} ms (p95 ${painting.startP95.toFixed(1)}), overlay redraw ${painting.redraw.toFixed(1)} ms (p95 ${painting.redrawP95.toFixed(1)}) vs one idle frame ${painting.idle.toFixed(1)} ms`,
    )
  }
  if (rounds.length > 0) {
    const m = (pick) => median(rounds.map(pick))
    console.log(
      `painting on 1920×1440, median of ${rounds.length} rounds: move → painted ${m((r) => r.median).toFixed(1)} ms vs two idle frames ${m((r) => r.idle2).toFixed(1)} ms: ${m((r) => r.median / r.idle2).toFixed(2)}×; ` +
        `stroke start ${m((r) => r.start).toFixed(1)} ms: ${m((r) => r.start / r.idle).toFixed(2)}× one idle frame; overlay redraw ${m((r) => r.redraw).toFixed(1)} ms: ${m((r) => r.redraw / r.idle).toFixed(2)}× one idle frame (${m((r) => r.idle).toFixed(1)} ms)`,
    )
  }

  if (PARTS.includes('open')) {
    // RUNS copies for the editor, RUNS for the reference.
    const copies = await storeJpegCopies(app, 2 * RUNS)
    const opened = await inPage(
      app,
      `${PRELUDE}
       const [editorCopies, plainCopies] = args
       const open = [], decode = []
       for (let i = 0; i < editorCopies.length; i++) {
         const { id, dataUrl } = editorCopies[i]
         s().setInputImages([{ id, dataUrl }])
         await frame(); await frame()
         let t = performance.now()
         s().setMaskEditorImageId(id)
         await editable(1920)
         open.push(performance.now() - t)
         await closeEditor()
         // The same file decoded into a canvas of its size in the page, painted.
         const img = new Image()
         t = performance.now()
         img.src = 'brushloom://localhost/__images__/' + encodeURIComponent(plainCopies[i].id)
         await img.decode()
         const canvas = document.createElement('canvas'); canvas.width = img.naturalWidth; canvas.height = img.naturalHeight
         canvas.getContext('2d').drawImage(img, 0, 0)
         await frame(); await frame()
         decode.push(performance.now() - t)
       }
       s().setInputImages([])
       return { open, decode, opened: pct(open, 0.5), decoded: pct(decode, 0.5) }`,
      [copies.slice(0, RUNS), copies.slice(RUNS)],
    )
    console.log(
      `opening the mask editor on 4000×3000 (JPEG ${(copies[0].bytes / 1e6).toFixed(1)} MB, cold, median of ${RUNS}): click → editable ${opened.opened.toFixed(0)} ms ` +
        `[${opened.open.map((v) => v.toFixed(0)).join(', ')}] vs decoding the same file into a canvas ${opened.decoded.toFixed(0)} ms [${opened.decode.map((v) => v.toFixed(0)).join(', ')}]: ` +
        `${(opened.opened / opened.decoded).toFixed(2)}×`,
    )
  }

  if (PARTS.includes('viewer')) {
  // Distinct files of the same 24 MB picture, so that every cold open really is the first request
  // of its address: RUNS for the viewer, RUNS for the plain <img>.
  const png = noisePng(2900, 2900)
  const ids = []
  for (let index = 0; index < 2 * RUNS; index += 1) {
    const stored = await app.invoke('store_image_from_data_url', {
      request: { dataUrl: `data:image/png;base64,${withTextChunk(png, `copy ${index}`).toString('base64')}`, source: 'upload' },
    })
    if (!stored.ok) throw new Error(stored.error)
    ids.push(stored.value.id)
  }
  const viewer = await inPage(
    app,
    `${PRELUDE}
     const [viewerIds, plainIds] = args
     const shown = async () => {
       for (;;) {
         const img = document.querySelector('[data-lightbox-root] img[data-image-id]')
         if (img && img.complete && img.naturalWidth > 0) break
         await frame()
       }
       await frame(); await frame()
     }
     const closed = async () => { s().setLightboxImageId(null); while (document.querySelector('[data-lightbox-root]')) await frame() }
     const cold = [], warm = [], plainCold = [], plainWarm = []
     for (const id of viewerIds) {
       let t = performance.now(); s().setLightboxImageId(id); await shown(); cold.push(performance.now() - t); await closed()
       t = performance.now(); s().setLightboxImageId(id); await shown(); warm.push(performance.now() - t); await closed()
     }
     // The same picture as a plain <img> of its address on the app scheme, sized like the viewer's.
     const plain = async (address) => {
       const img = document.createElement('img')
       img.style.cssText = 'position:fixed;inset:0;max-width:85vw;max-height:85vh'
       const t = performance.now()
       img.src = address
       document.body.append(img)
       await new Promise((resolve, reject) => { if (img.complete) resolve(); else { img.onload = resolve; img.onerror = () => reject(new Error('no image at ' + address)) } })
       await frame(); await frame()
       const elapsed = performance.now() - t
       img.remove()
       return elapsed
     }
     for (const id of plainIds) {
       const address = 'brushloom://localhost/__images__/' + encodeURIComponent(id)
       plainCold.push(await plain(address))
       plainWarm.push(await plain(address))
     }
     return { cold: pct(cold, 0.5), warm: pct(warm, 0.5), plainCold: pct(plainCold, 0.5), plainWarm: pct(plainWarm, 0.5) }`,
    [ids.slice(0, RUNS), ids.slice(RUNS)],
  )
  console.log(
    `viewer, ${(png.length / 1e6).toFixed(1)} MB PNG (median of ${RUNS}): click → painted ${viewer.cold.toFixed(0)} ms cold, ${viewer.warm.toFixed(0)} ms warm; ` +
      `a plain <img> of its address ${viewer.plainCold.toFixed(0)} ms cold, ${viewer.plainWarm.toFixed(0)} ms warm; ` +
      `ratio ${(viewer.cold / viewer.plainCold).toFixed(2)}× cold, ${(viewer.warm / viewer.plainWarm).toFixed(2)}× warm`,
  )
  }
} finally {
  await close()
}
