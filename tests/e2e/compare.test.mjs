// One prompt sent to two providers at once, in the real window: an OpenAI-type and a Gemini-type
// fake provider on loopback, two profiles chosen in "发送到" beside the submit button. Both
// providers receive the same prompt and reference picture; the two tasks share a batch id and stand
// next to each other in the gallery; the comparison shows both outputs side by side. When one
// provider fails the other task still ends done; reusing a batched task chooses both profiles
// again. Screenshots of the comparison, light and dark, go to a temporary folder.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, waitFor, repoRoot, inPage as runInPage, saveProfiles } from './harness.mjs'
import { ui, KEYS } from './ui.mjs'
import { startFakeProvider, openaiImages, geminiImage } from './fakeProvider.mjs'
import { photoLikePng, solidPng } from './pngs.mjs'

const REFERENCE = solidPng(64, 48, [200, 90, 30])
const OPENAI_OUTPUT = photoLikePng(640, 480, 1)
const GEMINI_OUTPUT = photoLikePng(480, 640, 12)
const PROMPT = '雨后的竹林小径'

let geminiFails = false
const isGemini = (request) => request.url.includes(':generateContent')

let xvfb, user, app, page, openaiProvider, geminiProvider
const profileIds = {}
const inPage = (body, args) => runInPage(app, body, args)

async function start(extraEnv = {}) {
  app = await launchApp({ display: xvfb.display, user, extraEnv })
  page = ui(app)
  await app.settle()
}

before(async () => {
  assert.ok(existsSync(join(repoRoot, 'backend', 'dist', 'server.js')), 'build the service first (backend: npm run build)')
  openaiProvider = await startFakeProvider(() => ({ json: openaiImages([OPENAI_OUTPUT]) }))
  geminiProvider = await startFakeProvider((request) =>
    geminiFails || !isGemini(request)
      ? { status: 429, json: { error: { message: 'Resource has been exhausted (e2e quota)' } } }
      : { json: geminiImage(GEMINI_OUTPUT) },
  )
  xvfb = await startXvfb()
  user = makeUserHome()
  await start()
  const [openai, gemini] = await saveProfiles(app, [
    { name: '中转 OpenAI', type: 'openai', baseUrl: openaiProvider.openaiUrl, model: 'gpt-image-2', mode: 'normal', apiKey: 'sk-e2e-compare' },
    { name: '谷歌 Gemini', type: 'gemini', baseUrl: geminiProvider.origin, model: 'gemini-3.1-flash-image', mode: 'normal', apiKey: 'e2e-gemini-compare' },
  ])
  Object.assign(profileIds, { openai, gemini })
})

after(async () => {
  await app?.quit()
  await xvfb?.stop()
  await openaiProvider?.close()
  await geminiProvider?.close()
  user?.remove()
})

// Attaches the reference picture and writes the prompt, as the composer holds them.
async function fillComposer() {
  await inPage(
    `const dataUrl = 'data:image/png;base64,' + args[0]
     const id = await h.storeImage(dataUrl, 'upload', s().settings.localImageDirectory)
     s().setInputImages([{ id, dataUrl }])
     s().setPrompt(args[1])`,
    [REFERENCE.toString('base64'), PROMPT],
  )
}

// Chooses the Gemini profile beside the active one in "发送到", with the keyboard.
async function chooseBothProfiles() {
  await page.click(await page.css('[data-send-to-trigger]'))
  const list = await page.css('[role="listbox"][aria-label="发送到"]')
  assert.equal(await app.execute('return document.activeElement === document.querySelector(arguments[0])', ['[role="listbox"]']), true)
  await page.press('\uE015') // ArrowDown
  await page.press(' ')
  assert.deepEqual(
    await app.execute(`return [...document.querySelectorAll('[role="option"]')].map((o) => o.getAttribute('aria-selected'))`),
    ['true', 'true'],
  )
  await page.painted()
  await page.screenshot('compare-send-to-light')
  await page.press(KEYS.escape)
  await waitFor(() => app.execute('return !document.querySelector(arguments[0])', ['[role="listbox"]']), { what: 'the list to close' })
  assert.ok(list)
}

async function submitAndWait() {
  const before = await inPage('return s().tasks.length')
  await page.click(await page.css('[data-submit-button]'))
  return waitFor(
    async () => {
      const tasks = await inPage('return s().tasks')
      const fresh = tasks.length >= before + 2 ? tasks.slice(0, tasks.length - before) : null
      return fresh && fresh.every((task) => task.status !== 'running') ? fresh : null
    },
    { timeout: 45000, what: 'both tasks of the batch to end' },
  )
}

const galleryOrder = () => app.execute(`return [...document.querySelectorAll('[data-task-id]')].map((card) => card.dataset.taskId)`)

const columnsShown = () =>
  app.execute(`return [...document.querySelectorAll('[role="dialog"] [data-comparison-column]')].map((column) => ({
    profile: column.querySelector('[data-column-profile]')?.textContent,
    model: column.querySelector('[data-column-model]')?.textContent,
    loaded: [...column.querySelectorAll('img')].some((img) => img.complete && img.naturalWidth > 0),
    error: column.querySelector('[data-comparison-error]')?.textContent ?? null,
  }))`)

let batchTasks

test('one submission reaches both providers with the same prompt and reference, and the comparison shows both outputs', async () => {
  await fillComposer()
  await chooseBothProfiles()
  const openaiSent = openaiProvider.requests.length
  const geminiSent = geminiProvider.requests.length
  batchTasks = await submitAndWait()
  const [first, second] = [...batchTasks].sort((a, b) => a.createdAt - b.createdAt)
  assert.equal(first.status, 'done', first.error)
  assert.equal(second.status, 'done', second.error)
  assert.equal(first.apiProfileId, profileIds.openai)
  assert.equal(second.apiProfileId, profileIds.gemini)
  assert.ok(first.batchId, 'the tasks carry a batch id')
  assert.equal(second.batchId, first.batchId)

  // What each provider received: the same prompt, the same picture.
  const toOpenai = openaiProvider.requests.slice(openaiSent)
  const toGemini = geminiProvider.requests.slice(geminiSent).filter(isGemini)
  assert.equal(toOpenai.length, 1, openaiProvider.urls(openaiSent).join(', '))
  assert.equal(toGemini.length, 1, geminiProvider.urls(geminiSent).join(', '))
  assert.equal(toOpenai[0].url, '/v1/images/edits')
  assert.equal(toOpenai[0].field('prompt'), PROMPT)
  assert.deepEqual(toOpenai[0].files().map((file) => Buffer.compare(file.bytes, REFERENCE)), [0])
  const parts = toGemini[0].json().contents[0].parts
  assert.equal(parts[0].text, PROMPT)
  assert.deepEqual(parts.filter((part) => part.inlineData).map((part) => part.inlineData.data), [REFERENCE.toString('base64')])

  // The stored documents keep the batch id.
  const stored = (await app.invoke('get_all_tasks', {})).value.filter((task) => task.batchId === first.batchId)
  assert.equal(stored.length, 2)

  // Next to each other in the gallery, each marked with its profile.
  await waitFor(async () => (await galleryOrder()).length >= 2, { what: 'the cards' })
  const order = await galleryOrder()
  assert.equal(Math.abs(order.indexOf(first.id) - order.indexOf(second.id)), 1, order.join(', '))
  const marks = await app.execute(
    `return arguments[0].map((id) => document.querySelector('[data-task-id="' + id + '"] [data-batch-chip]')?.textContent)`,
    [[first.id, second.id]],
  )
  assert.deepEqual(marks, ['中转 OpenAI', '谷歌 Gemini'])
  await waitFor(
    () => app.execute(`return arguments[0].every((id) => document.querySelector('[data-task-id="' + id + '"] img')?.complete)`, [[first.id, second.id]]),
    { what: 'both thumbnails' },
  )
  await page.painted()
  await page.screenshot('compare-gallery-light')

  // "对比" in the filter bar keeps only batches.
  await page.click(await page.css('[data-filter-batch]'))
  await waitFor(async () => (await galleryOrder()).length === 2, { what: 'only the batch in the gallery' })
  await page.click(await page.css('[data-filter-batch]'))

  // From the detail view into the comparison.
  await page.click(await page.css(`[data-task-id="${second.id}"] article`))
  await page.click(await page.css('[data-open-comparison]'))
  await page.css('[role="dialog"][aria-labelledby="comparison-title"]')
  await waitFor(async () => (await columnsShown()).every((column) => column.loaded), { what: 'both outputs in the comparison' })
  assert.deepEqual(
    (await columnsShown()).map(({ profile, model, loaded }) => ({ profile, model, loaded })),
    [
      { profile: '中转 OpenAI', model: 'gpt-image-2', loaded: true },
      { profile: '谷歌 Gemini', model: 'gemini-3.1-flash-image', loaded: true },
    ],
  )
  // Synced zoom: the wheel over one column zooms both.
  const pictures = await app.execute(`return document.querySelectorAll('[data-comparison-picture]').length`)
  assert.equal(pictures, 2)
  await app.execute(`const picture = document.querySelector('[data-comparison-picture]')
    const box = picture.getBoundingClientRect()
    picture.dispatchEvent(new WheelEvent('wheel', { deltaY: -100, clientX: box.x + box.width / 2, clientY: box.y + box.height / 2, bubbles: true, cancelable: true }))`)
  await waitFor(
    async () =>
      (await app.execute(`return [...document.querySelectorAll('[data-comparison-picture] img')].map((img) => img.style.transform)`)).every(
        (transform) => transform.includes('scale(1.15)'),
      ),
    { what: 'both columns zoomed' },
  )
  await app.execute(`const picture = document.querySelector('[data-comparison-picture]')
    picture.dispatchEvent(new WheelEvent('wheel', { deltaY: 100, bubbles: true, cancelable: true }))`)
  await page.painted(500)
  await page.screenshot('compare-light')
  await page.press(KEYS.escape)
  await waitFor(() => app.execute('return !document.querySelector("[role=dialog]")'), { what: 'the comparison to close' })
})

test('one provider failing leaves the other task done, and "全部重试" retries only the failed one', async () => {
  geminiFails = true
  const failing = await submitAndWait()
  const openaiTask = failing.find((task) => task.apiProfileId === profileIds.openai)
  const geminiTask = failing.find((task) => task.apiProfileId === profileIds.gemini)
  assert.equal(openaiTask.status, 'done', openaiTask.error)
  assert.equal(geminiTask.status, 'error')
  assert.match(geminiTask.error, /e2e quota/)
  assert.equal(openaiTask.batchId, geminiTask.batchId)

  // The failure opened its detail view; the comparison shows the output beside the error.
  await page.click(await page.css('[data-open-comparison]'))
  await waitFor(async () => {
    const columns = await columnsShown()
    return columns.length === 2 && columns[0].loaded && /e2e quota/.test(columns[1].error ?? '')
  }, { what: 'the output beside the failure' })
  await page.painted()
  await page.screenshot('compare-failed-light')

  geminiFails = false
  const openaiSent = openaiProvider.requests.length
  await page.click(await page.control('全部重试（1）'))
  await waitFor(async () => {
    const columns = await columnsShown()
    return columns.length === 2 && columns.every((column) => column.loaded)
  }, { timeout: 30000, what: 'the retried profile to show its output' })
  assert.equal(openaiProvider.requests.length, openaiSent, 'the done profile was not sent again')
  const batch = await inPage('return s().tasks.filter((task) => task.batchId === args[0]).map((task) => task.status)', [openaiTask.batchId])
  assert.deepEqual([...batch].sort(), ['done', 'done', 'error'])
  await page.press(KEYS.escape)
})

test('reusing a batched task fills the composer with the same profiles chosen', async () => {
  await inPage('s().setSendToProfileIds([]); s().setPrompt("")')
  await waitFor(async () => (await app.execute(`return document.querySelector('[data-send-to-trigger]')?.textContent`)) === '中转 OpenAI', {
    what: 'a single profile chosen',
  })
  const [first] = batchTasks
  await page.click(await page.css(`[data-task-id="${first.id}"] button[aria-label="复用配置"]`))
  await waitFor(async () => (await inPage('return s().prompt')) === PROMPT, { what: 'the prompt back in the composer' })
  assert.deepEqual(await inPage('return s().sendToProfileIds'), [profileIds.openai, profileIds.gemini])
  await waitFor(async () => (await app.execute(`return document.querySelector('[data-send-to-trigger]')?.textContent`)) === '2 个服务商', {
    what: 'the composer to show both profiles chosen',
  })
  await page.click(await page.css('[data-send-to-trigger]'))
  assert.deepEqual(
    await app.execute(`return [...document.querySelectorAll('[role="option"]')].map((o) => o.getAttribute('aria-selected'))`),
    ['true', 'true'],
  )
  await page.press(KEYS.escape)
})

test('the comparison in the dark', async () => {
  await app.quit()
  await start({ GTK_THEME: 'Adwaita:dark' })
  assert.equal(await app.execute('return matchMedia("(prefers-color-scheme: dark)").matches'), true)
  await waitFor(async () => (await galleryOrder()).includes(batchTasks[0].id), { what: 'the history after the restart' })
  await page.click(await page.css(`[data-task-id="${batchTasks[0].id}"] article`))
  await page.click(await page.css('[data-open-comparison]'))
  await waitFor(async () => {
    const columns = await columnsShown()
    return columns.length === 2 && columns.every((column) => column.loaded)
  }, { what: 'both outputs in the dark' })
  await page.painted(500)
  await page.screenshot('compare-dark')
})
