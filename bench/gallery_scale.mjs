// The gallery at scale, in the real window.
// - "filter" (SIZES=1000,10000 by default): time from choosing "全部" to the painted grid, and the
//   web process's resident memory once the first screen's thumbnails have loaded.
// - "start" (START_SIZE=25000 by default, two outputs each): a history written straight into the
//   database before start; start → first screen of cards painted, → first-screen pictures loaded,
//   → whole history searchable; a scripted scroll through the whole history (frame time p95);
//   host plus web process memory after scrolling to the end (resident sizes; proportional
//   shares, which count the libraries both processes map once; and anonymous memory, the
//   processes' own heaps without library pages); then a second start over the same
//   history (thumbnails from the cache): first cards, first-screen pictures, searchable, and
//   RESTARTS more such starts. "Searchable" is printed beside its reference measured in the same
//   run: the sqlite3 command-line shell selecting the same task column from the same database
//   into /dev/null (median of 3), and the median over the starts as a ratio to it.
//   COLD_STARTS (default 3) more starts follow, each after deleting the thumbnail folder: start →
//   first screen with its pictures once no thumbnail is made yet, printed as their median.
//   Each scroll through the history (SCROLLS passes, the first with thumbnails not yet made) is
//   followed by the same scripted scroll over a plain page of the same height in the same window,
//   the reference its frame times are printed beside.
// - "scroll" (START_SIZE tasks, SCROLLS passes): only the scroll of "start", each pass beside its
//   plain page, with no restarts; the one command for the scroll's frame time goal:
//   PARTS=scroll SCROLLS=3 node bench/gallery_scale.mjs
//   For bisecting a frame's cost: BENCH_PAGE_CSS holds style sheets separated by "||", each added
//   to the page for its own SCROLLS passes after those without (e.g. '.task-card-wrapper svg
//   { display: none }'); BENCH_PERF=file records the web process with `perf record -g` during the
//   second pass without one (perf report -i file).
// Every start uses the painting mode the host chooses on this machine, printed first.
// Run after building: node bench/gallery_scale.mjs   (PARTS=filter,start by default)
import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createHash } from 'node:crypto'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, repoRoot, waitFor, webProcessPid } from '../tests/e2e/harness.mjs'
import { solidPng } from '../tests/e2e/pngs.mjs'
import { describeRun, launchDefaultPainting, median, openBenchWindow, percentile, ratio, recordPerf, setBenchStyle } from './window.mjs'

const PARTS = (process.env.PARTS ?? 'filter,start').split(',')
const SIZES = (process.env.SIZES ?? '1000,10000').split(',').map(Number)
const START_SIZE = Number(process.env.START_SIZE ?? 25000)
const SCROLL_LIMIT_S = Number(process.env.SCROLL_LIMIT_S ?? 120)
const SCROLLS = Number(process.env.SCROLLS ?? 3)
const RESTARTS = Number(process.env.RESTARTS ?? 2)
const COLD_STARTS = Number(process.env.COLD_STARTS ?? 3)
const DISTINCT_IMAGES = 48

function rssOf(pid) {
  return Number(/^VmRSS:\s*(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024
}

// The process's share of the memory it maps: pages shared with other processes (the WebKit and
// graphics libraries both processes load) counted once across them, unlike in the resident size.
function pssOf(pid) {
  return Number(/^Pss:\s*(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]) * 1024
}

// Anonymous memory: the process's own heaps and data, without any library or file pages.
function anonOf(pid) {
  return Number(/^Anonymous:\s*(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]) * 1024
}

function webProcessRss(appPid) {
  return rssOf(webProcessPid(appPid))
}

async function measure(size) {
  // Seeded in chunks below: one script may run at most WebDriver's default 30 s.
  const { app, close } = await openBenchWindow(30_000)
  try {
    // A history of `size` done tasks, yesterday and before, over a few dozen distinct images
    // of 1024 × 1024 pixels (PNG of a flat picture: small files, real decode sizes).
    const CHUNK = 500
    let images = null
    for (let from = 0; from < size; from += CHUNK) {
    const seeded = await app.executeAsync(`const [from, to, distinct, known, done] = arguments
    ;(async () => {
      const host = window.__BRUSHLOOM_HOST__
      const images = known ?? []
      if (!known)
      for (let i = 0; i < distinct; i += 1) {
        const canvas = document.createElement('canvas')
        canvas.width = 1024
        canvas.height = 1024
        const context = canvas.getContext('2d')
        context.fillStyle = 'hsl(' + (i * 37) % 360 + ' 60% 50%)'
        context.fillRect(0, 0, 1024, 1024)
        context.fillStyle = '#fff'
        context.fillRect(256, 256, 512, 512)
        images.push((await host.invoke('store_image_from_data_url', { request: { dataUrl: canvas.toDataURL('image/png'), source: 'generated' } })).id)
      }
      const params = { size: '1024x1024', quality: 'high', output_format: 'png', output_compression: null, moderation: 'auto', n: 1, geminiVariant: 'flash', geminiAspectRatio: '1:1', geminiResolution: '2k' }
      const start = Date.now() - 24 * 60 * 60 * 1000
      for (let i = from; i < to; i += 1) {
        const createdAt = start - i * 60000
        await host.invoke('put_task', { task: {
          id: 'bench-' + i, prompt: 'benchmark prompt number ' + i + ' with a few more words to search through', params,
          apiProvider: 'backend', apiProviderType: 'openai', apiProfileId: 'default-backend', apiProfileName: '默认配置', apiModel: 'gpt-image-2',
          inputImageIds: [], maskTargetImageId: null, maskImageId: null, outputImages: [images[i % images.length]], status: 'done', error: null,
          createdAt, finishedAt: createdAt + 30000, elapsed: 30000, isFavorite: false, falRecoverable: false, customRecoverable: false, actualParams: params } })
      }
      done({ images })
    })().catch((e) => done({ error: String(e) }))`, [from, Math.min(size, from + CHUNK), DISTINCT_IMAGES, images])
    if (seeded.error) throw new Error(seeded.error)
    images = seeded.images
    }
    await app.execute('location.reload()')
    await app.waitForBridge()
    await app.settle()
    await waitFor(() => app.execute(`return window.__BRUSHLOOM_AUTOMATION__.store.getState().tasks.length === arguments[0]`, [size]), {
      what: 'the restored history', timeout: 120000,
    })
    const paint = await app.executeAsync(`const done = arguments[0]
      const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '全部')
      const started = performance.now()
      button.click()
      requestAnimationFrame(() => requestAnimationFrame(() => done({
        ms: performance.now() - started,
        cards: document.querySelectorAll('.task-card-wrapper').length,
      })))`)
    // The first screen: cards whose top is inside the viewport.
    const firstScreen = `[...document.querySelectorAll('.task-card-wrapper')].filter((e) => e.getBoundingClientRect().top < innerHeight)`
    const loaded = await waitFor(
      () => app.execute(`const cards = ${firstScreen}
        return cards.length > 0 && cards.every((e) => { const img = e.querySelector('img'); return img && img.complete && img.naturalWidth > 0 }) && cards.length`),
      { what: 'first-screen thumbnails', timeout: 120000 },
    )
    await new Promise((resolve) => setTimeout(resolve, 1000))
    return { size, paintMs: paint.ms, cards: paint.cards, firstScreenCards: loaded, webRssMiB: webProcessRss(app.pid) / 1048576 }
  } finally {
    await close()
  }
}

// Writes `size` done tasks of two outputs each (real PNG files, every one distinct) straight into
// the database the app created, newest first within the last hour (today's filter shows them).
function seedDatabase(user, size) {
  const require = createRequire(join(repoRoot, 'backend', 'package.json'))
  const Database = require('better-sqlite3')
  const dataDir = join(user.env.XDG_DATA_HOME, 'com.vantorel.brushloom-studio')
  const folder = join(dataDir, 'bench-images')
  mkdirSync(folder, { recursive: true })
  const db = new Database(join(dataDir, 'data.sqlite'))
  const sorted = (value) =>
    Array.isArray(value) ? value.map(sorted)
    : value && typeof value === 'object' ? Object.fromEntries(Object.keys(value).sort().map((key) => [key, sorted(value[key])]))
    : value
  const params = { size: '1024x1024', quality: 'high', output_format: 'png', output_compression: null, moderation: 'auto', n: 2, geminiVariant: 'flash', geminiAspectRatio: '1:1', geminiResolution: '2k' }
  const insertImage = db.prepare('INSERT INTO images (id, file_path, source, width, height, mime_type, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)')
  const insertTask = db.prepare('INSERT INTO tasks (id, task_json, created_at, finished_at, status) VALUES (?, ?, ?, ?, ?)')
  const now = Date.now()
  db.transaction(() => {
    for (let i = 0; i < size; i += 1) {
      const createdAt = now - 60_000 - i * 100
      const outputs = []
      for (let k = 0; k < 2; k += 1) {
        const n = i * 2 + k
        const png = solidPng(256, 256, [n & 255, (n >> 8) & 255, 128 + k * 60])
        const id = createHash('sha256').update(png).digest('hex')
        const file = join(folder, `${id}.png`)
        writeFileSync(file, png)
        insertImage.run(id, file, 'generated', 256, 256, 'image/png', createdAt)
        outputs.push(id)
      }
      const task = sorted({
        id: `bench-${i}`, prompt: `benchmark prompt number ${i} with a few more words to search through`, params,
        apiProvider: 'backend', apiProviderType: 'openai', apiProfileId: 'default-backend', apiProfileName: '默认配置', apiModel: 'gpt-image-2',
        inputImageIds: [], maskTargetImageId: null, maskImageId: null, outputImages: outputs, status: 'done', error: null,
        createdAt, finishedAt: createdAt + 30000, elapsed: 30000, isFavorite: false, falRecoverable: false, customRecoverable: false, actualParams: params,
      })
      insertTask.run(task.id, JSON.stringify(task), createdAt, createdAt + 30000, 'done')
    }
  })()
  db.close()
}

function databaseOf(user) {
  return join(user.env.XDG_DATA_HOME, 'com.vantorel.brushloom-studio', 'data.sqlite')
}

// The reference for "searchable": the sqlite3 shell reading every stored task document, newest
// first as the app reads them, into /dev/null; median of 3 runs, in milliseconds.
function sqliteReference(user) {
  const times = []
  for (let run = 0; run < 3; run += 1) {
    const started = process.hrtime.bigint()
    execFileSync('sqlite3', [databaseOf(user), 'SELECT task_json FROM tasks ORDER BY created_at DESC'], { stdio: ['ignore', 'ignore', 'inherit'] })
    times.push(Number(process.hrtime.bigint() - started) / 1e6)
  }
  return median(times)
}

// Page-relative times (from the start of navigation) of the marks the page sets, and of the
// moment every first-screen card shows a loaded picture (polled each frame from here on).
function startMarks(app) {
  return app.executeAsync(`const done = arguments[0]
    const firstScreen = () => [...document.querySelectorAll('.task-card-wrapper')].filter((e) => e.getBoundingClientRect().top < innerHeight)
    const loaded = () => { const cards = firstScreen(); return cards.length > 0 && cards.every((e) => { const img = e.querySelector('img'); return img && img.complete && img.naturalWidth > 0 }) }
    const mark = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null
    const started = performance.now()
    let pictures = null
    const poll = () => {
      const restored = mark('brushloom:restored-painted')
      // The first frame in which every first-screen picture is there (polled each frame).
      if (pictures === null && loaded()) pictures = performance.now()
      if (pictures !== null && restored !== null) return done({ firstCards: mark('brushloom:first-cards-painted'), pictures, restored, pollStarted: started, asked: mark('brushloom:whole-history-asked'), read: mark('brushloom:whole-history-read') })
      if (performance.now() - started > 25000) return done({ error: 'not loaded within 25 s' })
      requestAnimationFrame(poll)
    }
    poll()`)
}

// A scripted scroll from the top to the end of the page, in segments (one script may run at most
// 30 s): a fixed step per frame, and the time between frames. On a loaded machine a frame can take
// long: the scroll stops after SCROLL_LIMIT_S seconds and reports how far it came.
async function scrollThrough(app) {
  await app.executeAsync(`const done = arguments[0]
    window.scrollTo({ top: 0, behavior: 'instant' })
    setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(done)), 1000)`)
  const frames = []
  const scrollStarted = Date.now()
  let reached = 0
  for (;;) {
    const segment = await app.executeAsync(`const done = arguments[0]
      const step = 600, times = [], started = performance.now()
      let last = performance.now()
      const frame = (now) => {
        times.push(now - last)
        last = now
        const end = document.documentElement.scrollHeight - innerHeight
        if (scrollY >= end - 1) return done({ times, atEnd: true, reached: 1 })
        if (now - started > 20000) return done({ times, atEnd: false, reached: scrollY / end })
        window.scrollBy({ top: step, behavior: 'instant' })
        requestAnimationFrame(frame)
      }
      requestAnimationFrame((now) => { last = now; requestAnimationFrame(frame) })`)
    frames.push(...segment.times)
    reached = segment.reached
    if (segment.atEnd || Date.now() - scrollStarted > SCROLL_LIMIT_S * 1000) break
  }
  return { frames: frames.length, reached, p95: percentile(frames, 0.95), median: median(frames) }
}

// The same scroll over a plain page as tall as the app's, in the same window: the app's root is
// hidden meanwhile and shown again after.
async function scrollPlainPage(app) {
  await app.execute(`const height = document.documentElement.scrollHeight
    document.getElementById('root').style.display = 'none'
    const plain = document.createElement('div')
    plain.id = 'bench-plain-page'
    plain.style.cssText = 'height:' + height + 'px'
    document.body.append(plain)`)
  try {
    return await scrollThrough(app)
  } finally {
    await app.execute(`document.getElementById('bench-plain-page').remove()
      document.getElementById('root').style.display = ''`)
  }
}

function printPasses(size, passes) {
  passes.forEach(({ app, plain }, index) =>
    console.log(
      `scroll pass ${index + 1}${index === 0 ? ' (thumbnails made on the way)' : ''}: history ${(app.reached * 100).toFixed(0)} % reached, ${app.frames} frames, p95 ${app.p95.toFixed(1)} ms (median ${app.median.toFixed(1)}); ` +
        `plain page of the same height ${(plain.reached * 100).toFixed(0)} % reached, p95 ${plain.p95.toFixed(1)} ms (median ${plain.median.toFixed(1)}): ${(app.p95 / plain.p95).toFixed(2)}× p95`,
    ),
  )
  const m = (pick) => median(passes.map(pick))
  console.log(
    `scrolling ${size} tasks at 600 px a frame, median of ${passes.length} passes: p95 ${m((p) => p.app.p95).toFixed(1)} ms vs plain page ${m((p) => p.plain.p95).toFixed(1)} ms: ` +
      `${m((p) => p.app.p95 / p.plain.p95).toFixed(2)}×; whole history reached in ${passes.filter((p) => p.app.reached === 1).length} of ${passes.length} passes`,
  )
}

// A first start makes the database; `size` tasks are then written into it with the app closed.
async function seedHistory(display, user, size) {
  const app = await launchApp({ display, user })
  try {
    // Settling can take longer than WebDriver's default 30 s on a loaded machine.
    await app.command('POST', '/timeouts', { script: 300000 })
    await app.settle()
  } finally {
    await app.quit()
  }
  seedDatabase(user, size)
}

// The app started over the seeded history (BENCH_APP_ENV: extra environment, as JSON), once its
// bridge answers; quit again if that never comes.
async function startOver(display, user) {
  const app = await launchDefaultPainting({ display, user, waitForBridge: false, extraEnv: JSON.parse(process.env.BENCH_APP_ENV ?? '{}') })
  try {
    await app.waitForBridge()
  } catch (error) {
    await app.quit()
    throw error
  }
  return app
}

// A start's marks, once the whole seeded history is in the store.
async function startMarksOf(app, size) {
  const marks = await startMarks(app)
  if (marks.error) throw new Error(marks.error)
  const count = await app.execute('return window.__BRUSHLOOM_AUTOMATION__.store.getState().tasks.length')
  if (count !== size) throw new Error(`${count} tasks restored, not ${size}`)
  return marks
}

async function measureStart(size) {
  const xvfb = await startXvfb()
  const user = makeUserHome()
  let app = null
  try {
    await seedHistory(xvfb.display, user, size)
    const reference = [sqliteReference(user)]
    app = await startOver(xvfb.display, user)
    console.log(describeRun(app))
    await app.command('POST', '/timeouts', { script: 300000 })
    const marks = await startMarksOf(app, size)
    const scroll = await scrollThrough(app)
    await new Promise((resolve) => setTimeout(resolve, 2000))
    // Memory where the scroll ended (the end of the history unless the time limit stopped it).
    const web = webProcessPid(app.pid)
    const hostRss = rssOf(app.pid)
    const webRss = rssOf(web)
    const hostPss = pssOf(app.pid)
    const webPss = pssOf(web)
    const hostAnon = anonOf(app.pid)
    const webAnon = anonOf(web)
    const passes = [{ app: scroll, plain: await scrollPlainPage(app) }]
    for (let pass = 1; pass < SCROLLS; pass += 1) passes.push({ app: await scrollThrough(app), plain: await scrollPlainPage(app) })
    // Printed here, so that a second start that fails on a loaded machine loses none of them.
    printPasses(size, passes)
    // A second start over the same history: thumbnails now come from the cache.
    await app.quit()
    app = await startOver(xvfb.display, user)
    const again = await startMarks(app)
    const restarts = []
    for (let run = 0; run < RESTARTS; run += 1) {
      await app.quit()
      app = await startOver(xvfb.display, user)
      await app.command('POST', '/timeouts', { script: 300000 })
      restarts.push({ ...(await startMarks(app)), load: describeRun(app) })
    }
    // Cold again: the thumbnail folder deleted while the app is closed.
    const cold = []
    for (let run = 0; run < COLD_STARTS; run += 1) {
      await app.quit()
      rmSync(join(user.env.XDG_DATA_HOME, 'com.vantorel.brushloom-studio', 'thumbnails'), { recursive: true, force: true })
      app = await startOver(xvfb.display, user)
      const started = await startMarks(app)
      if (started.error) throw new Error(started.error)
      console.log(`cold start ${run + 1} (thumbnail folder deleted; ${describeRun(app)}): first cards painted ${started.firstCards.toFixed(0)} ms, first-screen pictures ${started.pictures.toFixed(0)} ms`)
      cold.push(started)
    }
    await app.quit()
    reference.push(sqliteReference(user))
    return {
      size, ...marks, again, restarts, cold, reference, frames: scroll.frames, reached: scroll.reached, p95: scroll.p95, passes,
      hostRssMiB: hostRss / 1048576, webRssMiB: webRss / 1048576, hostPssMiB: hostPss / 1048576, webPssMiB: webPss / 1048576,
      hostAnonMiB: hostAnon / 1048576, webAnonMiB: webAnon / 1048576,
    }
  } finally {
    await app?.quit()
    await xvfb.stop()
    user.remove()
  }
}

// The scroll alone: the history of "start" seeded, one start, SCROLLS passes each beside the plain page.
async function measureScroll(size) {
  const xvfb = await startXvfb()
  const user = makeUserHome()
  let app = null
  try {
    await seedHistory(xvfb.display, user, size)
    app = await startOver(xvfb.display, user)
    await app.command('POST', '/timeouts', { script: 300000 })
    await startMarksOf(app, size)
    // Variants for bisecting: each style sheet (separated by "||") replaces the one before for
    // its own SCROLLS passes; the first set of passes runs with none.
    const variants = ['', ...(process.env.BENCH_PAGE_CSS ?? '').split('||').map((css) => css.trim()).filter(Boolean)]
    const results = []
    for (const css of variants) {
      // "script:" runs the rest once in the page instead (it stays for the variants after).
      if (css.startsWith('script:')) await app.execute(css.slice('script:'.length))
      else await setBenchStyle(app, css)
      const passes = []
      for (let pass = 0; pass < SCROLLS; pass += 1) {
        const stopPerf = pass === 1 && css === '' && process.env.BENCH_PERF ? recordPerf(webProcessPid(app.pid), process.env.BENCH_PERF) : null
        const scrolled = await scrollThrough(app)
        if (stopPerf) await stopPerf()
        passes.push({ app: scrolled, plain: await scrollPlainPage(app) })
      }
      results.push({ css, passes })
      if (css) {
        console.log(`with the added style sheet: ${css}`)
        printPasses(size, passes)
      }
    }
    const passes = results[0].passes
    console.log(describeRun(app))
    printPasses(size, passes)
  } finally {
    await app?.quit()
    await xvfb.stop()
    user.remove()
  }
}

if (PARTS.includes('scroll')) await measureScroll(START_SIZE)

if (PARTS.includes('start')) {
  const f = await measureStart(START_SIZE)
  const ms = (value) => (value === null || value === undefined ? 'n/a' : `${value.toFixed(0)} ms`)
  console.log(
    `${String(f.size).padStart(6)} tasks / ${f.size * 2} images at start: first cards painted ${ms(f.firstCards)}, ` +
      `first-screen pictures ${f.pictures <= f.pollStarted ? `≤ ${ms(f.pictures)}` : ms(f.pictures)}, whole history asked for ${ms(f.asked)}, read ${ms(f.read)}, searchable ${ms(f.restored)}; ` +
      `scroll through ${(f.reached * 100).toFixed(0)} % of the history: ${f.frames} frames, p95 ${f.p95.toFixed(1)} ms; ` +
      `memory after the end: host ${f.hostRssMiB.toFixed(0)} MiB + web ${f.webRssMiB.toFixed(0)} MiB = ${(f.hostRssMiB + f.webRssMiB).toFixed(0)} MiB ` +
      `(proportional shares: host ${f.hostPssMiB.toFixed(0)} MiB + web ${f.webPssMiB.toFixed(0)} MiB = ${(f.hostPssMiB + f.webPssMiB).toFixed(0)} MiB; ` +
      `anonymous: host ${f.hostAnonMiB.toFixed(0)} MiB + web ${f.webAnonMiB.toFixed(0)} MiB = ${(f.hostAnonMiB + f.webAnonMiB).toFixed(0)} MiB); ` +
      (f.again.error
        ? `restart (thumbnails cached): ${f.again.error}`
        : `restart (thumbnails cached): first cards painted ${ms(f.again.firstCards)}, first-screen pictures ${ms(f.again.pictures)}, searchable ${ms(f.again.restored)}`),
  )
  for (const [index, run] of f.restarts.entries()) {
    console.log(`restart ${index + 2}: ${run.error ?? `first cards painted ${ms(run.firstCards)}, whole history asked for ${ms(run.asked)}, read ${ms(run.read)}, searchable ${ms(run.restored)}`} (${run.load})`)
  }
  const searchable = [f, f.again, ...f.restarts].filter((run) => !run.error && run.restored != null).map((run) => run.restored)
  const sqlite = median(f.reference)
  console.log(
    `start → whole history searchable at ${f.size} tasks, median of ${searchable.length} starts: ${ms(median(searchable))}; ` +
      `reference: sqlite3 selecting the same task column to /dev/null ${ms(sqlite)} (median of 3, before: ${ms(f.reference[0])}, after: ${ms(f.reference[1])}); ` +
      `${ratio(median(searchable), sqlite)} (goal ≤ 4×)`,
  )
  if (f.cold.length > 0) {
    console.log(
      `cold starts after deleting the thumbnail folder (median of ${f.cold.length}): first cards painted ${ms(median(f.cold.map((c) => c.firstCards)))}, ` +
        `first-screen pictures ${ms(median(f.cold.map((c) => c.pictures)))} (goal ≤ 1000 ms)`,
    )
  }
}

for (const size of PARTS.includes('filter') ? SIZES : []) {
  const figures = await measure(size)
  console.log(
    `${String(figures.size).padStart(6)} tasks: "全部" to painted grid ${figures.paintMs.toFixed(0)} ms (${figures.cards} cards); ` +
      `web process RSS after ${figures.firstScreenCards} first-screen thumbnails ${figures.webRssMiB.toFixed(0)} MiB`,
  )
}
