// Pictures as bytes, in the real window (Xvfb) in the app's default painting mode, each figure
// beside its reference measured in the same run:
// - intake: sixteen 12-megapixel JPEGs dropped on the page → all sixteen tiles shown, against the
//   the host alone storing the same sixteen files with their thumbnails (build/bench/store_files:
//   the store code an upload runs, each tile's thumbnail asked of the app's image workers), with
//   coreutils hashing and copying them (sha256sum + cp) beside it;
// - a 25 MB generated PNG: the service has it (the poll answer saying so reaches the page) → its
//   card shows the thumbnail, against `cp` of the file plus `vipsthumbnail` of it;
// - the longest frame the page saw while each of the two ran (requestAnimationFrame gaps);
// - what the composer holds for the sixteen references (addresses, not data URLs).
// Median of RUNS runs (default 3). Run after building: node bench/picture_bytes.mjs
// PROFILE=1 adds, for each run, where the time went: when the page saw each reference stored
// and each picture shown (intake), and the output stored and its card's picture asked for.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createServer } from 'node:http'
import { startXvfb, makeUserHome, inPage, repoRoot } from '../tests/e2e/harness.mjs'
import { noisePng, withTextChunk } from '../tests/e2e/pngs.mjs'
import { describeRun, launchDefaultPainting } from './window.mjs'

const RUNS = Number(process.env.RUNS ?? 3)
const STORE_FILES = join(repoRoot, 'build', 'bench', 'store_files')
const PROFILE = process.env.PROFILE === '1'
// The timeline the page recorded for the last step: when each count of stored references and of
// loaded pictures was first seen (polled each frame), as "stored n @ ms" / "shown n @ ms".
// Then the frames longer than two idle ones since the step began: "frame @ start +length".
const PROFILE_SCRIPT = `return (window.__timeline ?? []).map(([what, n, at]) => what + ' ' + n + ' @ ' + at.toFixed(0)).join(', ') +
  '; long frames: ' + window.__frames.long.filter(([at]) => at >= window.__stepStart).map(([at, length]) => '@' + (at - window.__stepStart).toFixed(0) + ' +' + length.toFixed(0)).join(', ')`
const COUNT = 16
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const ms = (x) => `${x.toFixed(0)} ms`
const timed = (work) => {
  const start = process.hrtime.bigint()
  work()
  return Number(process.hrtime.bigint() - start) / 1e6
}

if (!existsSync(STORE_FILES)) throw new Error(`no ${STORE_FILES}: cmake --build build --target store_files`)
const big = noisePng(2900, 2900) // about 25 MB
let output = big
const provider = createServer((req, res) => {
  req.resume()
  req.on('end', () => {
    res.setHeader('content-type', 'application/json')
    res.end(JSON.stringify({ created: 1, data: [{ b64_json: output.toString('base64') }] }))
  })
})
await new Promise((resolve) => provider.listen(0, '127.0.0.1', resolve))

const scratch = mkdtempSync(join(tmpdir(), 'brushloom-bytes-bench-'))
const xvfb = await startXvfb()
const user = makeUserHome()
const app = await launchDefaultPainting({ display: xvfb.display, user })
const figures = { intake: [], intakeRef: [], intakeCoreutils: [], intakeFrame: [], output: [], outputRef: [], outputFrame: [], held: [] }
try {
  await app.settle()
  await app.command('POST', '/timeouts', { script: 600_000 })
  await inPage(
    app,
    `const [providerUrl] = args
     await h.startPersistence()
     let profile
     for (let attempt = 1; !profile; attempt++) {
       try {
         profile = await h.createProviderProfile(s().settings.backendBaseUrl, {
           name: 'bench', type: 'openai', baseUrl: providerUrl, model: 'gpt-image-2', mode: 'normal', apiKey: 'sk-bench' })
       } catch (error) { if (attempt > 20) throw error; await new Promise((r) => setTimeout(r, 500)) }
     }
     s().setSettings({ profiles: [h.profileFromService(profile)], activeProfileId: profile.id })
     // The longest gap between two frames since the last reset.
     window.__frames = { longest: 0, last: performance.now(), long: [] }
     // Gaps over two idle frames, with when they began, for the profile.
     const tick = (now) => { const f = window.__frames; if (now - f.last > 34) f.long.push([f.last, now - f.last]); f.longest = Math.max(f.longest, now - f.last); f.last = now; requestAnimationFrame(tick) }
     requestAnimationFrame(tick)
     // When the service had the picture: the poll answer that says the job succeeded reached the
     // page (inside the app the host then fetches the picture itself; the page never does).
     const nativeFetch = window.fetch.bind(window)
     window.fetch = (input, init) => {
       const url = typeof input === 'string' ? input : input.url
       const method = (init?.method ?? 'GET').toUpperCase()
       if (/\\/api\\/images\\/jobs\\/[^/]+$/.test(url) && method === 'GET') {
         return nativeFetch(input, init).then((response) => {
           const at = performance.now()
           response.clone().json().then((job) => { if (job?.status === 'succeeded' && window.__imageFetchAt === undefined) window.__imageFetchAt = at }, () => {})
           return response
         })
       }
       if (!/\\/api\\/images\\/jobs\\/[^/]+\\/images\\//.test(url)) return nativeFetch(input, init)
       window.__timeline?.push(['page fetch', 1, performance.now() - window.__imageFetchAt])
       return nativeFetch(input, init).then((response) => {
         window.__timeline?.push(['image headers', 1, performance.now() - window.__imageFetchAt])
         const blob = response.blob.bind(response)
         response.blob = () => blob().then((b) => { window.__timeline?.push(['image body', 1, performance.now() - window.__imageFetchAt]); return b })
         return response
       })
     }`,
    [`http://127.0.0.1:${provider.address().port}/v1`],
  )

  for (let run = 0; run < RUNS; run += 1) {
    // ---- intake: sixteen 12-megapixel JPEGs, made by the web view, dropped on the page ----------
    const jpegs = await inPage(
      app,
      `const [count, run] = args
       const canvas = document.createElement('canvas')
       canvas.width = 4000; canvas.height = 3000
       const context = canvas.getContext('2d')
       window.__jpegs = []
       const out = []
       for (let i = 0; i < count; i++) {
         const gradient = context.createLinearGradient(0, 0, 4000, 3000)
         gradient.addColorStop(0, 'hsl(' + (i * 23 + run * 7) + ', 60%, 40%)')
         gradient.addColorStop(1, 'hsl(' + (i * 23 + 140) + ', 60%, 60%)')
         context.fillStyle = gradient
         context.fillRect(0, 0, 4000, 3000)
         const noise = context.getImageData(0, 0, 4000, 3000)
         for (let p = 0; p < noise.data.length; p += 4) noise.data[p] ^= (p * 2654435761 + i) >>> 29
         context.putImageData(noise, 0, 0)
         const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.92))
         window.__jpegs.push(new File([blob], 'photo-' + i + '.jpg', { type: 'image/jpeg' }))
         out.push(blob.size)
       }
       s().setInputImages([])
       return out`,
      [COUNT, run],
    )
    // The same files on disk, for the coreutils reference.
    const files = []
    for (let i = 0; i < COUNT; i += 1) {
      const base64 = await inPage(app, `const bytes = new Uint8Array(await window.__jpegs[args[0]].arrayBuffer()); let t = ''; for (let k = 0; k < bytes.length; k += 0x8000) t += String.fromCharCode(...bytes.subarray(k, k + 0x8000)); return btoa(t)`, [i])
      const file = join(scratch, `photo-${run}-${i}.jpg`)
      writeFileSync(file, Buffer.from(base64, 'base64'))
      files.push(file)
    }
    const copies = join(scratch, `copies-${run}`)
    execFileSync('mkdir', ['-p', copies])
    execFileSync('sync')
    figures.intakeRef.push(Number(execFileSync(STORE_FILES, files, { encoding: 'utf8' }).trim()))
    figures.intakeCoreutils.push(timed(() => {
      execFileSync('sha256sum', files)
      execFileSync('cp', [...files, copies])
    }))
    const intake = await inPage(
      app,
      `const count = args[0]
       await new Promise((r) => setTimeout(r, 300))
       window.__frames.longest = 0
       const start = performance.now()
       window.__stepStart = start
       const data = new DataTransfer()
       for (const file of window.__jpegs) data.items.add(file)
       for (const type of ['dragenter', 'dragover', 'drop']) document.body.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }))
       window.__timeline = [['wall start', Date.now() % 100000, 0]]
       let stored = 0, shown = 0
       for (;;) {
         const tiles = [...document.querySelectorAll('[data-input-image-index] img')]
         const loaded = tiles.filter((img) => img.complete && img.naturalWidth > 0).length
         if (s().inputImages.length > stored) window.__timeline.push(['stored', stored = s().inputImages.length, performance.now() - start])
         if (loaded > shown) window.__timeline.push(['shown', shown = loaded, performance.now() - start])
         if (tiles.length >= count && loaded === tiles.length) break
         await new Promise((r) => requestAnimationFrame(r))
       }
       await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
       const elapsed = performance.now() - start
       const held = s().inputImages.map((image) => image.dataUrl)
       return { start, elapsed, longest: window.__frames.longest, dataUrls: held.filter((u) => u.startsWith('data:')).length, heldChars: held.reduce((n, u) => n + u.length, 0) }`,
      [COUNT],
    )
    if (PROFILE) console.log(`  intake: ${await inPage(app, PROFILE_SCRIPT)}`)
    figures.intake.push(intake.elapsed)
    figures.intakeFrame.push(intake.longest)
    figures.held.push(intake)
    console.log(`run ${run + 1}: ${COUNT} JPEGs of ${(jpegs.reduce((a, b) => a + b, 0) / 2 ** 20).toFixed(0)} MiB: intake ${ms(intake.elapsed)} (host alone ${ms(figures.intakeRef.at(-1))}, sha256sum + cp ${ms(figures.intakeCoreutils.at(-1))}), longest frame ${ms(intake.longest)}`)

    // ---- a 25 MB generated PNG: fetched from the service → its card's thumbnail shown ------------
    output = withTextChunk(big, `run ${run}`) // distinct bytes each run, so each is stored anew
    const file = join(scratch, `output-${run}.png`)
    writeFileSync(file, output)
    execFileSync('sync')
    figures.outputRef.push(timed(() => {
      execFileSync('cp', [file, join(scratch, `copy-${run}.png`)])
      execFileSync('vipsthumbnail', [file, '--size', '384', '-o', join(scratch, `thumb-${run}.webp`)])
    }))
    const shown = await inPage(
      app,
      `s().setInputImages([]); s().setPrompt('bench ' + args[0])
       window.__imageFetchAt = undefined
       window.__timeline = []
       await h.submitTask()
       const id = s().tasks[0].id
       while (window.__imageFetchAt === undefined) await new Promise((r) => setTimeout(r, 5))
       window.__frames.longest = 0
       const from = window.__imageFetchAt
       window.__stepStart = from
       let stage = 0
       for (;;) {
         const task = s().tasks.find((t) => t.id === id)
         const at = performance.now() - from
         if (stage < 1 && task.outputImages[0]) { stage = 1; window.__timeline.push(['stored', 1, at]) }
         if (stage < 2 && task.outputImages[0] && document.querySelector('img[data-image-id="' + task.outputImages[0] + '"]')) { stage = 2; window.__timeline.push(['card img', 1, at]) }
         if (task.status === 'error') throw new Error(task.error)
         const img = task.outputImages[0] && document.querySelector('img[data-image-id="' + task.outputImages[0] + '"]')
         if (img && img.complete && img.naturalWidth > 0) break
         await new Promise((r) => requestAnimationFrame(r))
       }
       await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
       return { from, elapsed: performance.now() - from, longest: window.__frames.longest }`,
      [run],
    )
    if (PROFILE) console.log(`  output: ${await inPage(app, PROFILE_SCRIPT)}`)
    figures.output.push(shown.elapsed)
    figures.outputFrame.push(shown.longest)
    console.log(`run ${run + 1}: 25 MB output: service has it → thumbnail ${ms(shown.elapsed)} (cp + vipsthumbnail ${ms(figures.outputRef.at(-1))}), longest frame ${ms(shown.longest)}`)
  }

  const ratio = (a, b) => (median(a) / median(b)).toFixed(2)
  console.log(`\n${describeRun(app)}; median of ${RUNS}`)
  console.log(`intake of ${COUNT} × 12 MP JPEG → tiles shown   ${ms(median(figures.intake))}   host alone storing them ${ms(median(figures.intakeRef))} (sha256sum + cp ${ms(median(figures.intakeCoreutils))})   ratio ${ratio(figures.intake, figures.intakeRef)} (goal ≤ 1.5)`)
  console.log(`25 MB output → card thumbnail               ${ms(median(figures.output))}   cp + vipsthumbnail ${ms(median(figures.outputRef))}   ratio ${ratio(figures.output, figures.outputRef)} (goal ≤ 1.5)`)
  console.log(`longest frame: intake ${ms(median(figures.intakeFrame))}, output ${ms(median(figures.outputFrame))} (goal ≤ 2 idle frames, 33 ms)`)
  const held = figures.held.at(-1)
  console.log(`composer with ${COUNT} references: ${held.dataUrls} data URLs, ${held.heldChars} characters held in all`)
} finally {
  await app.quit()
  await xvfb.stop()
  user.remove()
  provider.close()
  rmSync(scratch, { recursive: true, force: true })
}
