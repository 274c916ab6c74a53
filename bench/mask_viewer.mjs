// Speed of the mask editor and the image viewer in the real window (Xvfb):
//  - painting on a 1920×1440 mask: pointer move to painted frame (two animation frames after the
//    move was handled), median and p95, plus the time the move handler itself takes;
//  - opening a ~24 MB PNG in the viewer: open to painted image, cold (the first request of its
//    address) and warm (from the web view's cache), beside a plain <img> of the same address.
// Run after building: node bench/mask_viewer.mjs   (MOVES=300 RUNS=5 to change the sample sizes)
import { startXvfb, makeUserHome, launchApp, inPage } from '../tests/e2e/harness.mjs'
import { noisePng, withTextChunk } from '../tests/e2e/pngs.mjs'

const MOVES = Number(process.env.MOVES ?? 300)
const RUNS = Number(process.env.RUNS ?? 5)

// Helpers every measuring body below starts with.
const PRELUDE = `const frame = () => new Promise((r) => requestAnimationFrame(r))
  const pct = (xs, p) => { const v = [...xs].sort((a, b) => a - b); return v[Math.min(v.length - 1, Math.floor(v.length * p))] }
`

const xvfb = await startXvfb()
const user = makeUserHome()
const app = await launchApp({ display: xvfb.display, user, extraEnv: { BRUSHLOOM_HARDWARE_ACCELERATION: 'auto' } })
try {
  await app.settle()
  // Each measurement runs as one page script, longer than WebDriver's default 30 s.
  await app.command('POST', '/timeouts', { script: 600_000 })

  const painting = await inPage(
    app,
    `${PRELUDE}
     const canvas = document.createElement('canvas')
     canvas.width = 1920
     canvas.height = 1440
     const c = canvas.getContext('2d')
     c.fillStyle = '#7dd3fc'
     c.fillRect(0, 0, 1920, 1440)
     const dataUrl = canvas.toDataURL('image/png')
     const id = await h.storeImage(dataUrl, 'upload', '')
     s().addInputImage({ id, dataUrl })
     s().setMaskEditorImageId(id)
     const deadline = performance.now() + 60000
     while (!document.querySelector('[data-mask-canvas]') || document.querySelector('[data-mask-canvas]').width !== 1920 || document.body.textContent.includes('正在载入图片...')) {
       if (performance.now() > deadline) throw new Error('the editor did not load: ' + JSON.stringify(s().toast) + ' ' + s().maskEditorImageId)
       await new Promise((r) => setTimeout(r, 50))
     }
     await frame(); await frame()
     // Two frames of the idle editor: what the window's frame clock gives without painting.
     const idle = []
     for (let i = 0; i < 20; i++) { const t = performance.now(); await frame(); await frame(); idle.push(performance.now() - t) }
     const mask = document.querySelector('[data-mask-canvas]')
     const r = mask.getBoundingClientRect()
     const at = (x, y) => ({ clientX: r.left + (x * r.width) / 1920, clientY: r.top + (y * r.height) / 1440 })
     const send = (type, x, y) => mask.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 1, pointerType: 'mouse', button: type === 'pointermove' ? -1 : 0, buttons: 1, ...at(x, y) }))
     const painted = [], handled = []
     let handledTotal = 0
     send('pointerdown', 100, 200)
     for (let i = 0; i < args[0]; i++) {
       const x = 100 + (i * 37) % 1700, y = 200 + ((i * 53) % 1000)
       const t0 = performance.now()
       send('pointermove', x, y)
       const t1 = performance.now()
       await frame(); await frame()
       painted.push(performance.now() - t0)
       handled.push(t1 - t0)
       handledTotal += t1 - t0
     }
     send('pointerup', 100, 200)
     s().setMaskEditorImageId(null)
     return { idle: pct(idle, 0.5), median: pct(painted, 0.5), p95: pct(painted, 0.95), handledMean: handledTotal / args[0], handledP95: pct(handled, 0.95) }`,
    [MOVES],
  )
  console.log(`painting on 1920×1440, ${MOVES} moves: move → painted (2 frames) median ${painting.median.toFixed(1)} ms, p95 ${painting.p95.toFixed(1)} ms; handler mean ${painting.handledMean.toFixed(2)} ms, p95 ${painting.handledP95.toFixed(1)} ms; two idle frames ${painting.idle.toFixed(1)} ms`)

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
} finally {
  await app.quit()
  await xvfb.stop()
  user.remove()
}
