// The gallery at 1,000 and 10,000 tasks (all dates): time from choosing "全部" to the painted
// grid, and the web process's resident memory once the first screen's thumbnails have loaded.
// Run after building: node bench/gallery_scale.mjs   (SIZES=1000,10000 by default)
import { readFileSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { startXvfb, makeUserHome, launchApp, waitFor } from '../tests/e2e/harness.mjs'

const SIZES = (process.env.SIZES ?? '1000,10000').split(',').map(Number)
const DISTINCT_IMAGES = 48

function webProcessRss(appPid) {
  const children = execFileSync('pgrep', ['-P', String(appPid)], { encoding: 'utf8' }).split('\n').filter(Boolean)
  for (const pid of children) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8')
    if (/^Name:\s*WebKitWebProces/m.test(status)) return Number(/^VmRSS:\s*(\d+)/m.exec(status)[1]) * 1024
  }
  throw new Error('no web process found')
}

async function measure(size) {
  const xvfb = await startXvfb()
  const user = makeUserHome()
  const app = await launchApp({ display: xvfb.display, user })
  try {
    await app.settle()
    // A history of `size` done tasks, yesterday and before, over a few dozen distinct images
    // of 1024 × 1024 pixels (PNG of a flat picture: small files, real decode sizes).
    // Seeded in chunks: one script may run at most 30 s under WebDriver.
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
    await app.quit()
    await xvfb.stop()
    user.remove()
  }
}

for (const size of SIZES) {
  const figures = await measure(size)
  console.log(
    `${String(figures.size).padStart(6)} tasks: "全部" to painted grid ${figures.paintMs.toFixed(0)} ms (${figures.cards} cards); ` +
      `web process RSS after ${figures.firstScreenCards} first-screen thumbnails ${figures.webRssMiB.toFixed(0)} MiB`,
  )
}
