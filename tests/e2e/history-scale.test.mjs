// A history of 5,000 tasks in the real window: it is restored (newest screen first), the grid keeps
// only the rows near the viewport in the DOM while scrolling to the end and back shows every card
// with its picture; a rubber band dragged to the bottom edge selects across several screens and a
// batch favourite changes exactly the covered tasks; after a restart everything is still there.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { setTimeout as sleep } from 'node:timers/promises'
import { launchApp, startApp, stopApp, waitFor, webProcessPid } from './harness.mjs'
import { ui } from './ui.mjs'

const COUNT = 5000
const RUNNING_INDEX = 3000
let xvfb, user, app, page

before(async () => {
  ;({ xvfb, user, app } = await startApp())
  page = ui(app)
})
after(() => stopApp({ xvfb, user, app }))

const id = (index) => 'big-' + String(index).padStart(4, '0')
const state = (expression) => app.execute(`const s = window.__BRUSHLOOM_AUTOMATION__.store.getState(); return ${expression}`)
const framesLater = `requestAnimationFrame(() => requestAnimationFrame(() => done(true)))`
const scrollTo = (top) => app.executeAsync(`const [top, done] = arguments
  window.scrollTo({ top, behavior: 'instant' })
  ${framesLater}`, [top])
// Cards in the DOM, and the ones meeting the viewport that show no loaded picture (of those with outputs).
const shown = () => app.execute(`const cards = [...document.querySelectorAll('.task-card-wrapper')]
  const inView = cards.filter((e) => { const r = e.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight })
  const blank = inView.filter((e) => e.querySelector('[data-status="done"]') && !(e.querySelector('img')?.complete && e.querySelector('img')?.naturalWidth > 0))
  return { ids: cards.map((e) => e.dataset.taskId), inView: inView.map((e) => e.dataset.taskId), blank: blank.map((e) => e.dataset.taskId) }`)

// 5,000 done tasks over 24 real image files (one running task among them), written through the
// host in chunks: one WebDriver script may run at most 30 s.
async function seed() {
  let images = null
  for (let from = 0; from < COUNT; from += 1000) {
    const result = await app.executeAsync(`const [from, to, known, runningIndex, done] = arguments
    ;(async () => {
      const host = window.__BRUSHLOOM_HOST__
      const images = known ?? []
      if (!known) for (let i = 0; i < 24; i += 1) {
        const canvas = document.createElement('canvas')
        canvas.width = 320 + i * 8
        canvas.height = 240
        const context = canvas.getContext('2d')
        context.fillStyle = 'hsl(' + (i * 15) + ' 65% 50%)'
        context.fillRect(0, 0, canvas.width, canvas.height)
        context.fillStyle = '#fff'
        context.font = 'bold 96px sans-serif'
        context.fillText(String(i), 40, 160)
        images.push((await host.invoke('store_image_from_data_url', { request: { dataUrl: canvas.toDataURL('image/png'), source: 'generated' } })).id)
      }
      const params = { size: '1024x1024', quality: 'auto', output_format: 'png', output_compression: null, moderation: 'auto', n: 1, geminiVariant: 'flash', geminiAspectRatio: '1:1', geminiResolution: '2k' }
      const start = Date.now() - 60000
      for (let i = from; i < to; i += 1) {
        const createdAt = start - i * 1000
        const running = i === runningIndex
        await host.invoke('put_task', { task: {
          id: 'big-' + String(i).padStart(4, '0'), prompt: 'history prompt ' + i, params,
          apiProvider: 'backend', apiProviderType: 'openai', apiProfileId: 'default-backend', apiProfileName: '默认配置', apiModel: 'gpt-image-2',
          inputImageIds: [], maskTargetImageId: null, maskImageId: null, outputImages: running ? [] : [images[i % images.length]],
          status: running ? 'running' : 'done', error: null, createdAt, finishedAt: running ? null : createdAt + 5000,
          elapsed: running ? null : 5000, isFavorite: false, falRecoverable: false, customRecoverable: false } })
      }
      done({ images })
    })().catch((e) => done({ error: String(e) }))`, [from, Math.min(COUNT, from + 1000), images, RUNNING_INDEX])
    assert.equal(result.error, undefined, result.error)
    images = result.images
  }
}

async function restored() {
  await app.waitForBridge()
  await app.settle()
  await waitFor(() => state(`s.tasks.length === ${COUNT}`), { what: 'the whole history', timeout: 60000 })
  await waitFor(async () => (await app.execute('return document.querySelectorAll("button[aria-pressed]").length')) > 0, { what: 'the filter bar' })
  await app.execute(`document.querySelector('button[title="显示全部日期"]').click()`)
  await waitFor(async () => (await shown()).ids.includes(id(0)), { what: 'the newest card' })
}

test('the history comes back after a reload; only rows near the viewport are in the DOM', async () => {
  await seed()
  await app.execute('location.reload()')
  await restored()
  assert.equal(await state(`new Set(s.tasks.map((t) => t.id)).size`), COUNT)
  assert.deepEqual(await state(`(({ status, error }) => ({ status, error }))(s.tasks.find((t) => t.id === '${id(RUNNING_INDEX)}'))`), {
    status: 'error', error: '请求中断',
  })
  const { ids } = await shown()
  assert.ok(ids.length > 9 && ids.length < 80, `${ids.length} cards in the DOM`)
  assert.deepEqual(ids.slice(0, 3), [id(0), id(1), id(2)])
})

// On a machine with plenty of memory the script engine would otherwise let the garbage of a long
// scroll grow by hundreds of megabytes before collecting it.
test('the web process sizes its script heap for a 1 GiB budget', () => {
  const web = webProcessPid(app.pid)
  assert.ok(web, 'a web process under the app')
  const environment = readFileSync(`/proc/${web}/environ`, 'utf8').split('\0')
  // A budget already in the environment (of whoever runs the tests) is kept.
  const budget = process.env.JSC_forceRAMSize ?? '1073741824'
  assert.ok(environment.includes(`JSC_forceRAMSize=${budget}`), 'the heap budget reaches the web process')
})

test('scrolling to the end and back shows every card in view with its picture', async () => {
  const height = await app.execute('return document.documentElement.scrollHeight')
  for (const [name, top, expectedId] of [
    ['end', height, id(COUNT - 1)],
    ['middle', Math.round(height / 2), null],
    ['top', 0, id(0)],
  ]) {
    await scrollTo(top)
    const settled = await waitFor(async () => {
      const now = await shown()
      return now.inView.length > 0 && now.blank.length === 0 && now
    }, { what: `loaded pictures at the ${name}`, timeout: 30000 }).catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await shown())}`)
    })
    if (expectedId) assert.ok(settled.inView.includes(expectedId), `${expectedId} in view at the ${name}`)
    assert.ok(settled.ids.length < 80, `${settled.ids.length} cards in the DOM at the ${name}`)
    await page.screenshot(`history-scale-${name}`)
  }
})

test('a band dragged to the bottom edge selects across screens; batch favourite changes exactly those tasks', async () => {
  await scrollTo(0)
  // Card boxes as laid out on screen: two card centres, the row pitch and the grid's top.
  const layout = await app.execute(`const box = (id) => document.querySelector('[data-task-id="' + id + '"]').getBoundingClientRect()
    const a = box(arguments[0]), b = box(arguments[1]), d = box(arguments[2])
    return { left: a.left, width: a.width, column: b.left - a.left, top: a.top + scrollY, height: a.height, pitch: d.top - a.top, viewport: innerHeight }`,
  [id(0), id(1), id(3)])
  const start = { x: Math.round(layout.left + layout.width / 2), y: Math.round(layout.top + layout.height / 2) }
  const end = { x: Math.round(start.x + layout.column), y: layout.viewport - 8 }
  // The button stays down while the page scrolls; the actions are released at the end.
  await app.command('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', x: start.x, y: start.y, origin: 'viewport' },
    { type: 'pointerDown', button: 0 },
    { type: 'pointerMove', x: start.x + 20, y: start.y + 20, origin: 'viewport', duration: 50 },
    { type: 'pointerMove', x: end.x, y: end.y, origin: 'viewport', duration: 100 },
  ] }] })
  // Edge scrolling carries the band down several screens.
  await waitFor(async () => (await app.execute('return scrollY')) > 3 * layout.viewport, { what: 'edge scrolling', timeout: 20000 })
  await page.screenshot('history-scale-band')
  await app.command('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerUp', button: 0 }] }] })
  await app.command('DELETE', '/actions')
  await sleep(100)
  const scrollY = await app.execute('return scrollY')
  const bandBottom = end.y + scrollY
  // Columns 0 and 1 of every row from the first to the one under the pointer.
  const expected = []
  for (let index = 0; index < COUNT; index += 1) {
    const row = Math.floor(index / 3)
    if (index % 3 < 2 && layout.top + row * layout.pitch < bandBottom) expected.push(id(index))
  }
  const selected = await state('s.selectedTaskIds')
  assert.ok(expected.length > 30, `${expected.length} covered`)
  assert.deepEqual([...selected].sort(), [...expected].sort())

  await page.control('收藏/取消收藏').then((button) => page.click(button))
  await page.control('确认收藏').then((button) => page.click(button))
  const covered = new Set(expected)
  await waitFor(async () => {
    const stored = (await app.invoke('get_all_tasks', {})).value
    return stored.filter((task) => task.isFavorite).length === covered.size
  }, { what: 'favourites written', timeout: 30000 })
  const stored = (await app.invoke('get_all_tasks', {})).value
  assert.equal(stored.length, COUNT)
  assert.deepEqual(stored.filter((task) => task.isFavorite).map((task) => task.id).sort(), [...covered].sort())
})

test('after a restart every task is back once, favourites and the interrupted task as they were', async () => {
  const favourites = await state(`s.tasks.filter((t) => t.isFavorite).map((t) => t.id).sort()`)
  await app.quit()
  app = await launchApp({ display: xvfb.display, user })
  page = ui(app)
  await restored()
  assert.equal(await state(`new Set(s.tasks.map((t) => t.id)).size`), COUNT)
  assert.deepEqual(await state(`s.tasks.filter((t) => t.isFavorite).map((t) => t.id).sort()`), favourites)
  assert.equal(await state(`s.tasks.find((t) => t.id === '${id(RUNNING_INDEX)}').status`), 'error')
  assert.deepEqual(await state(`s.tasks.slice(0, 3).map((t) => t.id)`), [id(0), id(1), id(2)])
  // Far below the first screen, so it came with the whole list read ahead at start.
  assert.equal(await state(`s.tasks.find((t) => t.id === '${id(4000)}').apiProfileName`), '默认配置')
})

// The history's address answers the app's own page with the page token only; through the bridge
// it comes as pieces of the whole list and its end line.
test('the history stream is gated by the page token and brings every task once, then its end line', async () => {
  const refused = await app.executeAsync(`const done = arguments[0]
    const address = 'brushloom://localhost/__history__/tasks'
    Promise.all([fetch(address), fetch(address + '?token=0123'), fetch(address + '?token=', { method: 'POST', body: 'x' })])
      .then((answers) => done(answers.map((answer) => answer.status)), (error) => done(String(error)))`)
  assert.deepEqual(refused, [403, 403, 403])
  const read = await app.executeAsync(`const done = arguments[0]
    ;(async () => {
      const body = await window.__BRUSHLOOM_HOST__.invoke('stream_task_history')
      const text = await new Response(body).text()
      const lines = text.split('\\n')
      const last = lines.pop()
      const end = JSON.parse(lines.pop())
      const ids = lines.flatMap((line) => JSON.parse(line).map((task) => task.id))
      done({ pieces: lines.length, count: ids.length, distinct: new Set(ids).size, first: ids[0], end, last })
    })().catch((error) => done({ error: String(error) }))`)
  assert.equal(read.error, undefined, read.error)
  assert.deepEqual(read.end, { end: COUNT })
  assert.equal(read.last, '')
  assert.equal(read.count, COUNT)
  assert.equal(read.distinct, COUNT)
  assert.equal(read.first, id(0))
  assert.ok(read.pieces > 1, `${read.pieces} pieces`)
})
