// The history gallery and the task detail view in the real window: a history of 30 tasks over
// three days is written through the host commands and restored by a page reload; filters,
// rubber-band selection with real pointer actions, batch favourite, download and delete (with
// the image clean-up on disk and in the database), Ctrl-click, and the detail view.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { startApp, stopApp, waitFor } from './harness.mjs'
import { ui } from './ui.mjs'

let xvfb, user, app
const DAY = 24 * 60 * 60 * 1000

before(async () => {
  ;({ xvfb, user, app } = await startApp())
  page = ui(app)
})
after(() => stopApp({ xvfb, user, app }))

let page
const find = async (css) => Object.values(await app.command('POST', '/element', { using: 'css selector', value: css }))[0]
const clickElement = (id) => app.command('POST', `/element/${id}/click`, {})
const actions = async (list) => {
  await app.command('POST', '/actions', { actions: list })
  await app.command('DELETE', '/actions')
}
const state = (expression) => app.execute(`const s = window.__BRUSHLOOM_AUTOMATION__.store.getState(); return ${expression}`)
// The grid keeps only rows near the viewport in the DOM: walk it a screen at a time, in order.
const cards = () => app.executeAsync(`const done = arguments[0]
  ;(async () => {
    const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
    const before = scrollY
    const seen = []
    window.scrollTo(0, 0)
    await frames()
    for (;;) {
      for (const e of document.querySelectorAll('.task-card-wrapper')) if (!seen.includes(e.dataset.taskId)) seen.push(e.dataset.taskId)
      if (innerHeight + scrollY >= document.documentElement.scrollHeight - 1) break
      window.scrollBy(0, innerHeight)
      await frames()
    }
    window.scrollTo(0, before)
    await frames()
    done(seen)
  })()`)
const clickButton = async (name) => clickElement(await find(`button[aria-label="${name}"], button[title="${name}"]`))
const clickText = async (selector, text) =>
  app.execute(`const [selector, text] = arguments
    const found = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text)
    if (!found) throw new Error('no ' + selector + ' ' + text)
    found.click()`, [selector, text])
const centre = (css) =>
  app.execute(`const element = document.querySelector(arguments[0])
    element.scrollIntoView({ block: 'center' })
    const r = element.getBoundingClientRect()
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }`, [css])
const pointerClick = async (css) => {
  const point = await centre(css)
  await actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', x: point.x, y: point.y, origin: 'viewport' }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
  ] }])
}

async function seed() {
  return app.executeAsync(`const done = arguments[0]
  ;(async () => {
    const host = window.__BRUSHLOOM_HOST__
    const image = async (colour, width, height) => {
      const canvas = document.createElement('canvas')
      canvas.width = width
      canvas.height = height
      const context = canvas.getContext('2d')
      context.fillStyle = colour
      context.fillRect(0, 0, width, height)
      context.fillStyle = '#fff'
      context.fillRect(width / 4, height / 4, width / 2, height / 2)
      const stored = await host.invoke('store_image_from_data_url', { request: { dataUrl: canvas.toDataURL('image/png'), source: 'generated' } })
      return stored
    }
    const now = Date.now()
    const params = { size: 'auto', quality: 'auto', output_format: 'png', output_compression: null, moderation: 'auto', n: 1, geminiVariant: 'flash', geminiAspectRatio: '1:1', geminiResolution: '2k' }
    const shared = await image('#7c3aed', 40, 40)
    const tasks = []
    for (let index = 0; index < 30; index += 1) {
      const day = Math.floor(index / 10)
      const createdAt = now - day * ${DAY} - (index % 10) * 1000
      const kind = index % 10
      const outputs = []
      let status = 'done', error = null
      if (kind === 0) for (const [c, w, h] of [['#dc2626', 48, 32], ['#16a34a', 32, 48], ['#2563eb', 40, 40]]) outputs.push((await image(c, w + index, h)).id)
      else if (kind === 3) { status = 'error'; error = 'upstream 502 Bad Gateway' }
      else if (kind === 5) status = 'running'
      else outputs.push((await image('hsl(' + index * 12 + ' 70% 50%)', 32 + index, 24 + index)).id)
      if (index === 1 || index === 2) outputs.push(shared.id)
      tasks.push({
        id: 'seed-' + String(index).padStart(2, '0'),
        prompt: kind === 0 ? 'three outputs lighthouse day ' + day : 'prompt ' + index + (kind === 7 ? ' zebra crossing' : ''),
        params: { ...params, n: outputs.length || 1, quality: kind === 4 ? 'high' : 'auto' },
        apiProvider: 'backend', apiProviderType: kind === 6 ? 'gemini' : 'openai', apiProfileId: 'default-backend',
        apiProfileName: '默认配置', apiModel: 'gpt-image-2', inputImageIds: kind === 0 ? [outputs[0]] : [], maskTargetImageId: null, maskImageId: null,
        outputImages: outputs, status, error, createdAt, finishedAt: status === 'running' ? null : createdAt + 5000,
        elapsed: status === 'running' ? null : 5000, isFavorite: kind === 8, falRecoverable: false, customRecoverable: false,
        ...(status === 'done' ? { actualParams: { ...params, n: outputs.length } } : {}),
      })
    }
    for (const task of tasks) await host.invoke('put_task', { task })
    done({ ids: tasks.map((t) => t.id), shared: shared.id, today: tasks.filter((t) => new Date(t.createdAt).toDateString() === new Date().toDateString()).map((t) => t.id) })
  })().catch((e) => done({ error: String(e) }))`)
}

let seeded

test('a history written through the host comes back after a reload, today first', async () => {
  seeded = await seed()
  assert.equal(seeded.error, undefined, seeded.error)
  await app.execute('location.reload()')
  await app.waitForBridge()
  await app.settle()
  await waitFor(() => state('s.tasks.length === 30'), { what: 'the restored history' })
  assert.equal(await state(`s.tasks.find((t) => t.id === 'seed-05').error`), '请求中断')
  assert.deepEqual(await cards(), seeded.today)
  // Cards show the host's thumbnails by address, decoded.
  const pictures = await waitFor(
    () => app.execute(`const images = [...document.querySelectorAll('.task-card-wrapper img[data-image-id]')]
      return images.length === 8 && images.every((image) => image.complete && image.naturalWidth > 0) &&
        images.map((image) => [image.getAttribute('data-image-id'), image.getAttribute('src'), image.naturalWidth])`),
    { what: 'eight decoded thumbnails' },
  )
  for (const [id, src, width] of pictures) {
    assert.equal(src, `brushloom://localhost/__thumbnails__/${encodeURIComponent(id)}`)
    assert.ok(width > 0 && width <= 384, `thumbnail width ${width}`)
  }
  await page.screenshot('gallery-mixed-light')
})

test('filters: 全部, search, status and favourites', async () => {
  await clickButton('显示全部日期')
  await waitFor(async () => (await cards()).length === 30, { what: 'all days' })
  const search = await page.css('input[type="search"]')
  await page.type(search, 'zebra')
  assert.deepEqual((await cards()).sort(), ['seed-07', 'seed-17', 'seed-27'])
  await app.execute(`const input = document.querySelector('input[type="search"]')
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '')
    input.dispatchEvent(new Event('input', { bubbles: true }))`)
  await clickButton('状态')
  await clickElement(await find('[data-option-value="error"]'))
  assert.deepEqual((await cards()).sort(), ['seed-03', 'seed-05', 'seed-13', 'seed-15', 'seed-23', 'seed-25'])
  await clickButton('状态')
  await clickElement(await find('[data-option-value="all"]'))
  await clickButton('只看收藏')
  assert.deepEqual((await cards()).sort(), ['seed-08', 'seed-18', 'seed-28'])
  await clickButton('取消只看收藏')
  assert.equal((await cards()).length, 30)
})

test('rubber band with a real pointer selects three cards; batch favourite; Ctrl-click toggles', async () => {
  await app.execute('window.scrollTo(0, 0)')
  const first = await centre('[data-task-id="seed-00"]')
  const third = await centre('[data-task-id="seed-02"]')
  await actions([
    {
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', x: first.x, y: first.y, origin: 'viewport' },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', x: first.x + 20, y: first.y + 10, origin: 'viewport', duration: 50 },
        { type: 'pointerMove', x: third.x, y: third.y, origin: 'viewport', duration: 150 },
        { type: 'pause', duration: 100 },
      ],
    },
  ])
  await page.screenshot('gallery-band-light')
  await actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerUp', button: 0 }] }])
  assert.deepEqual((await state('s.selectedTaskIds')).sort(), ['seed-00', 'seed-01', 'seed-02'])
  assert.equal(await state('s.detailTaskId'), null)
  await page.screenshot('gallery-selection-light')

  await clickButton('收藏/取消收藏')
  await clickText('[role="alertdialog"] button', '确认收藏')
  await waitFor(async () => {
    const stored = await app.invoke('get_all_tasks', {})
    return stored.value.filter((t) => ['seed-00', 'seed-01', 'seed-02'].includes(t.id)).every((t) => t.isFavorite === true)
  }, { what: 'favourites written' })
  assert.deepEqual(await state('s.selectedTaskIds'), [])

  const fourth = await centre('[data-task-id="seed-03"] article')
  const ctrlClick = (point) => actions([
    { type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: '\uE009' }, { type: 'pause', duration: 0 }, { type: 'pause', duration: 0 }, { type: 'pause', duration: 0 }, { type: 'keyUp', value: '\uE009' }] },
    {
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pause', duration: 0 }, { type: 'pointerMove', x: point.x, y: point.y, origin: 'viewport' }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }, { type: 'pause', duration: 0 }],
    },
  ])
  await sleep(300)
  await ctrlClick(fourth)
  assert.deepEqual(await state('s.selectedTaskIds'), ['seed-03'])
  assert.equal(await state('s.detailTaskId'), null)
  await ctrlClick(fourth)
  assert.deepEqual(await state('s.selectedTaskIds'), [])
})

test('batch download saves every output into Downloads, none overwritten', async () => {
  // With the prompt left out of downloads, a download is the stored file as it is.
  await app.execute(`window.__BRUSHLOOM_AUTOMATION__.store.getState().setSettings({ embedDownloadMetadata: false })`)
  await app.execute(`window.__BRUSHLOOM_AUTOMATION__.store.getState().setSelectedTaskIds(['seed-00', 'seed-01', 'seed-04'])`)
  await app.execute(`window.__toasts = []; window.__BRUSHLOOM_AUTOMATION__.store.subscribe((s) => s.toast && window.__toasts.push(s.toast.message))`)
  await clickButton('批量下载')
  let lastToast = null
  setTimeout(async () => { lastToast = await app.execute('return window.__toasts').catch(() => null) }, 15000)
  const downloads = join(user.home, 'Downloads')
  await waitFor(() => existsSync(downloads) && readdirSync(downloads).filter((n) => n.endsWith('.png')).length === 6, {
    what: 'six downloads', timeout: 30000,
  }).catch((error) => {
    throw new Error(`${error.message}: ${existsSync(downloads) ? readdirSync(downloads).join(', ') : 'no folder'}; toast ${JSON.stringify(lastToast)}`)
  })
  await waitFor(() => state(`s.toast?.message === '成功下载 6 张图片'`), { what: 'the final toast' })
  assert.equal(new Set(readdirSync(downloads)).size, 6)
  // The stored files, byte for byte.
  const outputs = (await app.invoke('get_all_tasks', {})).value
    .filter((task) => ['seed-00', 'seed-01', 'seed-04'].includes(task.id))
    .flatMap((task) => task.outputImages)
  const stored = []
  for (const id of outputs) stored.push(readFileSync((await app.invoke('get_image', { id })).value.filePath).toString('base64'))
  const saved = readdirSync(downloads).map((name) => readFileSync(join(downloads, name)).toString('base64'))
  assert.deepEqual(saved.sort(), stored.sort())
  await app.execute(`window.__BRUSHLOOM_AUTOMATION__.store.getState().setSettings({ embedDownloadMetadata: true })`)
})

test('batch delete removes tasks and the images no other task uses', async () => {
  const images = async () => (await app.invoke('get_all_images', {})).value
  const before = await images()
  const pathOf = (id) => before.find((image) => image.id === id).filePath
  const tasks = (await app.invoke('get_all_tasks', {})).value
  const own = tasks.find((t) => t.id === 'seed-01').outputImages.filter((id) => id !== seeded.shared)
  assert.equal(own.length, 1)
  await app.execute(`window.__BRUSHLOOM_AUTOMATION__.store.getState().setSelectedTaskIds(['seed-01'])`)
  await clickButton('删除选中')
  await clickText('[role="alertdialog"] button', '确认删除')
  await waitFor(() => state(`s.toast?.message === '已删除 1 条记录'`), { what: 'the delete toast' })
  const after = await images()
  assert.equal(after.some((image) => image.id === own[0]), false)
  assert.equal(existsSync(pathOf(own[0])), false)
  assert.equal(after.some((image) => image.id === seeded.shared), true, 'seed-02 still uses the shared image')
  assert.equal(existsSync(pathOf(seeded.shared)), true)
  assert.equal((await app.invoke('get_all_tasks', {})).value.some((t) => t.id === 'seed-01'), false)
})

test('the detail view: three outputs, copy the prompt, reuse into the composer', async () => {
  await pointerClick('[data-task-id="seed-00"] [data-card-prompt]')
  await waitFor(() => app.execute(`return document.querySelector('[data-output-counter]')?.textContent === '1 / 3' && !!document.querySelector('[data-picture-half] img')`), { what: 'the detail view' })
  await sleep(400)
  await page.screenshot('detail-done-light')
  const seen = []
  for (let step = 0; step < 3; step += 1) {
    await pointerClick('button[aria-label="下一张"]')
    seen.push(await app.execute(`return document.querySelector('[data-output-counter]').textContent`))
  }
  assert.deepEqual(seen, ['2 / 3', '3 / 3', '1 / 3'])

  // The full image by its address.
  const shown = await app.execute(`const image = document.querySelector('[data-picture-half] img')
    return [image.getAttribute('data-image-id'), image.getAttribute('src')]`)
  assert.equal(shown[1], `brushloom://localhost/__images__/${encodeURIComponent(shown[0])}`)

  await pointerClick('button[aria-label="复制提示词"]')
  await waitFor(() => state(`s.toast?.message === '提示词已复制'`), { what: 'the copy toast' })
  const env = { ...process.env, DISPLAY: xvfb.display }
  assert.equal(execFileSync('xclip', ['-selection', 'clipboard', '-o'], { env, timeout: 10000 }).toString(), 'three outputs lighthouse day 0')

  // The reference (the 48 × 32 first output) as pixels on the clipboard.
  await pointerClick('button[aria-label="复制参考图"]')
  await waitFor(() => state(`s.toast?.message === '参考图已复制'`), { what: 'the image copy toast' })
  const png = execFileSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], { env, timeout: 10000 })
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [48, 32])

  await pointerClick('[data-info-half] ~ div button')
  await waitFor(() => state(`s.detailTaskId === null && s.prompt === 'three outputs lighthouse day 0' && s.inputImages.length === 1`), { what: 'the reused settings' })
  assert.equal(await state('s.params.n'), 3)
  // The reference is held by address, not read as a data URL.
  assert.match(await state('s.inputImages[0].dataUrl'), /^brushloom:\/\/localhost\/__images__\/[0-9a-f]{64}$/)
  // A mask over that stored PNG keeps the reference as it is: same id, still by address.
  const reference = await state('s.inputImages[0]')
  await app.execute(`window.__BRUSHLOOM_AUTOMATION__.store.getState().setMaskEditorImageId(arguments[0])`, [reference.id])
  await waitFor(() => app.execute(`const button = document.querySelector('[data-mask-save]')
    if (!button || document.body.textContent.includes('正在载入图片...')) return false
    button.click()
    return true`), { what: 'the mask editor, loaded' })
  await waitFor(() => state(`s.maskEditorImageId === null && s.maskDraft !== null`), { what: 'the saved mask' })
  assert.deepEqual(await state('[s.inputImages, s.maskDraft.targetImageId]'), [[reference], reference.id])
  await app.execute(`window.__BRUSHLOOM_AUTOMATION__.store.getState().clearMaskDraft()`)
})

test('the detail view of a running and a failed task', async () => {
  await app.execute(`const s = window.__BRUSHLOOM_AUTOMATION__.store.getState()
    s.setTasks([{ ...s.tasks.find((t) => t.id === 'seed-04'), id: 'live', status: 'running', createdAt: Date.now() - 65000, outputImages: [] }, ...s.tasks])
    s.setDetailTaskId('live')`)
  await sleep(600)
  await page.screenshot('detail-running-light')
  await app.execute(`window.__BRUSHLOOM_AUTOMATION__.store.getState().setDetailTaskId('seed-03')`)
  await sleep(600)
  await page.screenshot('detail-failed-light')
  assert.equal(await app.execute(`return document.querySelector('[data-picture-half]').textContent.includes('upstream 502 Bad Gateway')`), true)
  await app.execute(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))`)
  assert.equal(await state('s.detailTaskId'), null)
  await app.execute(`window.__BRUSHLOOM_AUTOMATION__.store.getState().setTasks([])`)
  await sleep(300)
  await page.screenshot('gallery-empty-light')
})
