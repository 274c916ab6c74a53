// Frame times of the real window while the history is exported to an archive and imported from
// it, beside the same window's idle frame measured just before, in the app's default painting
// mode (which this prints). The export and the import are started as a person would: the button
// on the Data tab, the path typed into the GTK chooser. Frames are the intervals between
// animation frames in the page, from the moment the progress shows until a second after the
// result toast (the import's tail includes the gallery taking in the new tasks).
//
// A history of TASKS tasks with two distinct noise PNGs each (PICTURE_SIDE² pixels, about
// 3 bytes a pixel: 2,000 tasks at 600 px are about 4.3 GB of pictures) is written straight into
// a first user's store; each run exports it from that user's window, then imports the archive
// into a fresh user's window. Prints each run and the median of RUNS runs; each of the longest
// frames says how much CPU the page's thread had in it (little means it waited on other work).
// Run after building:  node bench/history_transfer_frames.mjs   (TASKS=2000 PICTURE_SIDE=600 RUNS=3)
// Needs free disk for the pictures three times over (store, archive, imported copy).
// For bisecting a frame's cost: BENCH_PAGE_CSS is a style sheet added to every window before it
// is measured (e.g. '.shadow-panel { box-shadow: none }'); BENCH_PERF=file records the web process
// with `perf record -g` during the first run's export (perf report -i file).
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createHash, randomFillSync } from 'node:crypto'
import { crc32, deflateSync } from 'node:zlib'
import { createRequire } from 'node:module'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { startXvfb, makeUserHome, repoRoot, waitFor, webProcessPid } from '../tests/e2e/harness.mjs'
import { ui as uiOf } from '../tests/e2e/ui.mjs'
import { fileDialogs } from '../tests/e2e/fileDialogs.mjs'
import { launchDefaultPainting, recordPerf, setBenchStyle } from './window.mjs'

const TASKS = Number(process.env.TASKS ?? 2000)
const PICTURE_SIDE = Number(process.env.PICTURE_SIDE ?? 600)
const RUNS = Number(process.env.RUNS ?? 3)
const IDLE_MS = 3000
const TAIL_MS = 1000

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2
}

// An RGB PNG of random noise (stored, not compressed: noise does not compress), about
// side² × 3 bytes; every one distinct.
function noisePng(side) {
  const stride = side * 3 + 1
  const pixels = randomFillSync(Buffer.alloc(stride * side))
  for (let row = 0; row < side; row += 1) pixels[row * stride] = 0
  const chunk = (type, data) => {
    const head = Buffer.alloc(8)
    head.writeUInt32BE(data.length)
    head.write(type, 4, 'ascii')
    const tail = Buffer.alloc(4)
    tail.writeUInt32BE(crc32(data, crc32(type)))
    return [head, data, tail]
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(side, 0)
  header.writeUInt32BE(side, 4)
  header.set([8, 2, 0, 0, 0], 8)
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    ...chunk('IHDR', header), ...chunk('IDAT', deflateSync(pixels, { level: 0 })), ...chunk('IEND', Buffer.alloc(0)),
  ])
}

// Writes the history straight into the store the app created: TASKS done tasks, two pictures each.
function seedStore(user) {
  const require = createRequire(join(repoRoot, 'backend', 'package.json'))
  const Database = require('better-sqlite3')
  const folder = join(user.home, 'Pictures', 'Brushloom Studio')
  mkdirSync(folder, { recursive: true })
  const db = new Database(join(user.dataDir, 'data.sqlite'))
  const params = { size: '1024x1024', quality: 'high', output_format: 'png', output_compression: null, moderation: 'auto', n: 2 }
  const insertImage = db.prepare('INSERT INTO images (id, file_path, source, width, height, mime_type, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)')
  const insertTask = db.prepare('INSERT INTO tasks (id, task_json, created_at, finished_at, status) VALUES (?, ?, ?, ?, ?)')
  const now = Date.now()
  let bytes = 0
  db.transaction(() => {
    for (let i = 0; i < TASKS; i += 1) {
      const createdAt = now - 3600_000 - i * 1000
      const outputs = []
      for (let k = 0; k < 2; k += 1) {
        const png = noisePng(PICTURE_SIDE)
        const id = createHash('sha256').update(png).digest('hex')
        const file = join(folder, `${createdAt}_bench_0${k + 1}_${id.slice(0, 12)}.png`)
        writeFileSync(file, png)
        bytes += png.length
        insertImage.run(id, file, 'generated', PICTURE_SIDE, PICTURE_SIDE, 'image/png', createdAt)
        outputs.push(id)
      }
      // Members in sorted order, as the app stores documents.
      const task = {
        actualParams: params, apiModel: 'gpt-image-2', apiProfileId: 'default-backend', apiProfileName: '默认配置',
        apiProvider: 'backend', apiProviderType: 'openai', createdAt, customRecoverable: false, elapsed: 30000, error: null,
        falRecoverable: false, finishedAt: createdAt + 30000, id: `bench-${i}`, inputImageIds: [], isFavorite: false,
        maskImageId: null, maskTargetImageId: null, outputImages: outputs, params,
        prompt: `benchmark prompt number ${i} with a few more words to search through`, status: 'done',
      }
      insertTask.run(task.id, JSON.stringify(task), createdAt, createdAt + 30000, 'done')
    }
  })()
  db.close()
  return bytes
}

async function launch(xvfb, user) {
  const app = await launchDefaultPainting({ display: xvfb.display, user })
  await app.settle()
  return { app, mode: app.painting }
}

// CPU time (ms) the thread has run, from the kernel's scheduler statistics; NaN once it is gone.
function threadCpuMs(pid, tid) {
  try {
    return Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e6
  } catch {
    return NaN
  }
}

// Follows the page's thread (the web process's main thread) every few milliseconds, so that each
// frame can tell what the page itself spent in it: a long frame with little of it waited for a
// CPU that other work held, which a loaded machine shows and a quiet one does not.
function followPageThread(app) {
  const web = webProcessPid(app.pid)
  const samples = []
  const take = () => samples.push({ at: performance.timeOrigin + performance.now(), cpu: threadCpuMs(web, web) })
  take()
  const timer = setInterval(take, 2)
  const cpuAt = (at) => {
    let found = samples[0]
    for (const sample of samples) {
      if (sample.at > at) break
      found = sample
    }
    return found.cpu
  }
  return {
    stop: () => clearInterval(timer),
    // Of a frame that ended at `end` (epoch ms) and lasted `ms`.
    cpuIn: (end, ms) => cpuAt(end) - cpuAt(end - ms),
  }
}

// Opens the Data tab, records the idle frames, starts the transfer with `button`, drives the
// chooser with `choose`, and records the frames until a second after the toast that starts with
// `resultPrefix`.
async function measureTransfer(app, display, button, choose, resultPrefix, perfFile) {
  const page = uiOf(app)
  const dialogs = fileDialogs(app, display)
  if (process.env.BENCH_PAGE_CSS) await setBenchStyle(app, process.env.BENCH_PAGE_CSS)
  await page.click('设置')
  await page.click('数据')
  await page.control(button)
  await page.painted()
  // One recorder for the whole measurement: each frame's interval, and whether the transfer's
  // progress showed in it; the toast's time once the result is out.
  await app.execute(`const [prefix] = arguments
    const h = window.__BRUSHLOOM_AUTOMATION__
    const record = window.__frameRecord = { frames: [], resultAt: null, stop: false }
    let last = null
    const frame = (now) => {
      if (record.stop) return
      const bar = document.querySelector('[role="progressbar"]')
      if (last !== null) record.frames.push({ at: now, ms: now - last, busy: bar !== null, label: bar && bar.getAttribute('aria-label') })
      last = now
      const toast = h.store.getState().toast
      if (record.resultAt === null && toast && toast.message.startsWith(prefix)) record.resultAt = now
      requestAnimationFrame(frame)
    }
    requestAnimationFrame(frame)`, [resultPrefix])
  const pageOrigin = await app.execute('return performance.timeOrigin')
  const pageThread = followPageThread(app)
  await sleep(IDLE_MS)
  const idleUntil = await app.execute('return performance.now()')
  const before = dialogs.windows()
  await page.click(button)
  const chooser = await dialogs.opened(before)
  const stopPerf = perfFile ? recordPerf(webProcessPid(app.pid), perfFile, 999) : null
  await choose(dialogs, chooser)
  await dialogs.closed(chooser)
  await waitFor(() => app.execute('return window.__frameRecord.resultAt'), { what: 'the result', timeout: 3600_000, interval: 500 })
  await sleep(TAIL_MS + 200)
  pageThread.stop()
  if (stopPerf) await stopPerf()
  const record = await app.execute(`window.__frameRecord.stop = true
    const toast = window.__BRUSHLOOM_AUTOMATION__.store.getState().toast
    return { frames: window.__frameRecord.frames, resultAt: window.__frameRecord.resultAt, toast: toast && toast.message }`)
  const idle = record.frames.filter((f) => f.at <= idleUntil).map((f) => f.ms)
  const firstBusy = record.frames.find((f) => f.at > idleUntil && f.busy)
  if (!firstBusy) throw new Error(`the progress never showed (${record.toast})`)
  // A frame that ends after the progress showed and before the tail is over belongs to the transfer.
  const during = record.frames.filter((f) => f.at >= firstBusy.at && f.at <= record.resultAt + TAIL_MS)
  // The page thread's CPU per second of wall time, idle and while the transfer showed: the part
  // of the figure a loaded machine leaves as it is.
  const idleStart = record.frames[0].at
  const cpuRate = (from, to) => (pageThread.cpuIn(pageOrigin + to, to - from) / (to - from)) * 1000
  const slowest = during.reduce((worst, f) => (f.ms > worst.ms ? f : worst), during[0])
  // The five longest, with when they ended (seconds after the progress showed) and what it said.
  const worst = [...during].sort((a, b) => b.ms - a.ms).slice(0, 5)
    .map((f) => `${f.ms.toFixed(0)} ms (page thread ${pageThread.cpuIn(pageOrigin + f.at, f.ms).toFixed(0)} ms CPU) at ${((f.at - firstBusy.at) / 1000).toFixed(1)} s (${f.at > record.resultAt ? 'after the result' : f.label ?? 'before the result'})`)
  return {
    toast: record.toast,
    seconds: (record.resultAt - firstBusy.at) / 1000,
    idle: median(idle),
    frames: during.length,
    median: median(during.map((f) => f.ms)),
    longest: slowest.ms,
    // Where the longest frame fell: during the progress, or after the result (the tail).
    longestWhen: slowest.at > record.resultAt ? 'after the result' : slowest.label ? 'while the progress showed'
      : 'after the progress, before the result: the page taking in what came',
    worst: worst.join(', '),
    idleCpu: cpuRate(idleStart, idleUntil),
    busyCpu: cpuRate(firstBusy.at, record.resultAt),
  }
}

const line = (what, m) =>
  `  ${what}: ${m.seconds.toFixed(1)} s, ${m.frames} frames; idle frame ${m.idle.toFixed(1)} ms (two: ${(2 * m.idle).toFixed(1)} ms); ` +
  `median ${m.median.toFixed(1)} ms, longest ${m.longest.toFixed(1)} ms (${m.longestWhen}) = ${(m.longest / m.idle).toFixed(2)} idle frames ` +
  `${m.longest <= 2 * m.idle ? 'within' : 'OVER'} two; page thread CPU ${m.busyCpu.toFixed(0)} ms/s (idle ${m.idleCpu.toFixed(0)} ms/s)` +
  `${m.worst ? `\n    longest frames: ${m.worst}` : ''}`

const xvfb = await startXvfb()
const source = makeUserHome()
const outbox = mkdtempSync(join(tmpdir(), 'brushloom-bench-archive-'))
const results = []
try {
  // The first start creates the store; the history is written while the app is closed.
  const first = await launch(xvfb, source)
  await first.app.quit()
  const seedStarted = Date.now()
  const bytes = seedStore(source)
  console.log(`history: ${TASKS} tasks, ${TASKS * 2} pictures, ${(bytes / 1e9).toFixed(2)} GB (written in ${((Date.now() - seedStarted) / 1000).toFixed(0)} s)`)

  for (let run = 1; run <= RUNS; run += 1) {
    const archive = join(outbox, `history-${run}.zip`)
    const exporting = await launch(xvfb, source)
    await waitFor(() => exporting.app.execute('return window.__BRUSHLOOM_AUTOMATION__.store.getState().tasks.length === arguments[0]', [TASKS]), {
      what: 'the history in the gallery', timeout: 300000,
    })
    const load = loadavg()
    let exported, imported, importMode
    try {
      exported = await measureTransfer(exporting.app, xvfb.display, '导出历史…', (d, id) => d.save(id, archive), '已导出',
        run === 1 ? process.env.BENCH_PERF : undefined)
    } finally {
      await exporting.app.quit()
    }
    const target = makeUserHome()
    try {
      const importing = await launch(xvfb, target)
      importMode = importing.mode
      try {
        imported = await measureTransfer(importing.app, xvfb.display, '导入历史…', (d, id) => d.open(id, archive), '已导入')
      } finally {
        await importing.app.quit()
      }
    } finally {
      target.remove()
      rmSync(archive, { force: true })
    }
    results.push({ exported, imported })
    console.log(`run ${run}: load average ${load.map((v) => v.toFixed(2)).join(' ')}; painting mode: export window "${exporting.mode}", import window "${importMode}"`)
    console.log(`  export result: ${exported.toast}`)
    console.log(`  import result: ${imported.toast}`)
    console.log(line('export', exported))
    console.log(line('import', imported))
  }
  if (RUNS > 1) {
    const med = (kind) => {
      const of = (key) => median(results.map((r) => r[kind][key]))
      const longest = of('longest')
      const idle = of('idle')
      return {
        seconds: of('seconds'), frames: of('frames'), idle, median: of('median'), longest, longestWhen: `median of ${RUNS} runs`,
        idleCpu: of('idleCpu'), busyCpu: of('busyCpu'),
      }
    }
    console.log(`median of ${RUNS} runs:`)
    console.log(line('export', med('exported')))
    console.log(line('import', med('imported')))
  }
} finally {
  await xvfb.stop()
  source.remove()
  rmSync(outbox, { recursive: true, force: true })
}
