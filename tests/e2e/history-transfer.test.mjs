// The history leaves one user and arrives at another through the real window and the real GTK
// choosers: "导出历史…" writes the archive where the save chooser says, "导入历史…" in a fresh
// user takes it back through the open chooser with the same task documents and picture bytes,
// and a second import of it adds nothing. A cancel from the progress panel, by keyboard, leaves
// no file behind.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { mkdtempSync, readFileSync, readdirSync, rmSync, truncateSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, waitFor, inPage } from './harness.mjs'
import { ui, KEYS } from './ui.mjs'
import { fileDialogs } from './fileDialogs.mjs'
import { solidPng, noisePng } from './pngs.mjs'

let xvfb, app, page, dialogs
const users = []
const outbox = mkdtempSync(join(tmpdir(), 'brushloom-archives-'))
const archivePath = join(outbox, 'history.zip')

before(async () => {
  xvfb = await startXvfb()
})

after(async () => {
  await app?.quit()
  await xvfb?.stop()
  for (const user of users) user.remove()
  rmSync(outbox, { recursive: true, force: true })
})

async function start() {
  await app?.quit()
  const user = makeUserHome()
  users.push(user)
  app = await launchApp({ display: xvfb.display, user })
  page = ui(app)
  dialogs = fileDialogs(app, xvfb.display)
  // A loaded machine can keep the first frame of a new window back for many seconds.
  await app.command('POST', '/timeouts', { script: 120000 })
  await app.settle()
  return user
}

const state = (expression) => inPage(app, `return ${expression}`)

async function toast(message) {
  await waitFor(async () => (await state('s().toast && s().toast.message')) === message, {
    what: `toast ${message}`,
    timeout: 60000,
  }).catch(async (error) => {
    throw new Error(`${error.message}; the toast says ${JSON.stringify(await state('s().toast && s().toast.message'))}`)
  })
}

// Waits are long: on a loaded machine a new window may take tens of seconds to paint.
const SLOW = { timeout: 60000 }

async function openDataTab() {
  await page.click(await page.control('设置', SLOW))
  await page.css('[role="dialog"][aria-labelledby="settings-title"]', SLOW)
  await page.click(await page.control('数据', SLOW))
  await page.control('导出历史…', SLOW)
}

async function closeSettings() {
  await page.click(await page.control('关闭', SLOW))
  await page.textGone('导出历史…', SLOW)
}

const dataUrl = (mime, bytes) => `data:${mime};base64,${bytes.toString('base64')}`

// A small history: pictures in three formats, a task with two outputs, an edit with a reference
// picture and a mask, and a failed task without pictures.
async function seedHistory() {
  const jpeg = await app.execute(`const canvas = document.createElement('canvas')
    canvas.width = 40; canvas.height = 30
    const g = canvas.getContext('2d')
    g.fillStyle = '#3a7'; g.fillRect(0, 0, 40, 30); g.fillStyle = '#fe2'; g.fillRect(5, 5, 12, 9)
    return canvas.toDataURL('image/jpeg', 0.9)`)
  const pictures = [
    dataUrl('image/png', solidPng(24, 16, [200, 40, 90])),
    dataUrl('image/png', noisePng(32, 32)),
    jpeg,
    dataUrl('image/png', solidPng(24, 16, [10, 120, 240])),
    dataUrl('image/png', solidPng(24, 16, [255, 255, 255])),
  ]
  const ids = []
  for (const [index, url] of pictures.entries()) {
    const stored = await app.invoke('store_image_from_data_url', {
      request: { dataUrl: url, source: index === 3 ? 'upload' : index === 4 ? 'mask' : 'generated' },
    })
    assert.equal(stored.ok, true, stored.error)
    ids.push(stored.value.id)
  }
  const params = { size: '1024x1024', quality: 'high', output_format: 'png', output_compression: null, moderation: 'auto', n: 2 }
  const now = Date.now() - 3600_000
  const base = {
    params, apiProvider: 'backend', apiProviderType: 'openai', apiProfileId: 'default-backend', apiProfileName: '默认配置',
    apiModel: 'gpt-image-2', inputImageIds: [], maskTargetImageId: null, maskImageId: null, isFavorite: false,
    falRecoverable: false, customRecoverable: false, actualParams: params, error: null,
  }
  const tasks = [
    { ...base, id: 'cats', prompt: '两只猫 in the snow', outputImages: [ids[0], ids[1]], status: 'done', createdAt: now, finishedAt: now + 30000, elapsed: 30000, isFavorite: true },
    { ...base, id: 'edit', prompt: '把 @图1 的天空换成黄昏', inputImageIds: [ids[3]], maskTargetImageId: ids[3], maskImageId: ids[4], outputImages: [ids[2]], status: 'done', createdAt: now + 1000, finishedAt: now + 20000, elapsed: 19000 },
    { ...base, id: 'failed', prompt: 'a refused prompt', outputImages: [], status: 'error', error: '请求被拒绝', createdAt: now + 2000, finishedAt: now + 3000, elapsed: 1000 },
  ]
  for (const task of tasks) assert.deepEqual(await app.invoke('put_task', { task }), { ok: true, value: null })
  await app.execute('location.reload()')
  await app.waitForBridge()
  await app.settle()
  await waitFor(async () => (await state('s().tasks.length')) === tasks.length, { what: 'the seeded history in the gallery' })
  return { ids, taskCount: tasks.length }
}

const byId = (a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)

// Every task document as stored, and every picture's bytes by id.
async function storedHistory() {
  const tasks = await app.invoke('get_all_tasks', {})
  assert.equal(tasks.ok, true, tasks.error)
  const images = await app.invoke('get_all_images', {})
  assert.equal(images.ok, true, images.error)
  const bytes = new Map(images.value.map((image) => [image.id, readFileSync(image.filePath)]))
  return { tasks: [...tasks.value].sort(byId), bytes, images: images.value }
}

test('export through the save chooser, import into a fresh user through the open chooser, twice', async () => {
  await start()
  const { ids, taskCount } = await seedHistory()
  const exported = await storedHistory()
  assert.equal(exported.bytes.size, ids.length)

  await openDataTab()
  let before = dialogs.windows()
  await page.click('导出历史…')
  const saveChooser = await dialogs.opened(before)
  await dialogs.save(saveChooser, archivePath)
  await dialogs.closed(saveChooser)
  await toast(`已导出 ${taskCount} 个任务、${ids.length} 张图片到 history.zip`)
  assert.ok(existsSync(archivePath))
  assert.deepEqual(readdirSync(outbox), ['history.zip'])

  // A fresh user on the same display.
  const fresh = await start()
  assert.deepEqual((await storedHistory()).tasks, [])
  await openDataTab()
  before = dialogs.windows()
  await page.click('导入历史…')
  const openChooser = await dialogs.opened(before)
  await dialogs.open(openChooser, archivePath)
  await dialogs.closed(openChooser)
  await toast(`已导入 ${taskCount} 个任务、${ids.length} 张图片，跳过 0 个已有任务`)

  const imported = await storedHistory()
  assert.deepEqual(imported.tasks, exported.tasks)
  assert.deepEqual([...imported.bytes.keys()].sort(), [...exported.bytes.keys()].sort())
  for (const [id, bytes] of exported.bytes) {
    assert.ok(imported.bytes.get(id).equals(bytes), `picture ${id} arrived unchanged`)
    assert.equal(createHash('sha256').update(imported.bytes.get(id)).digest('hex'), id)
  }
  for (const image of imported.images) assert.ok(image.filePath.startsWith(fresh.home), image.filePath)
  // The gallery shows them at once.
  assert.deepEqual((await state('s().tasks.map((t) => t.id)')).sort(), exported.tasks.map((t) => t.id))
  await closeSettings()
  await page.textVisible('两只猫 in the snow', SLOW)

  // The same archive again: nothing new, every task already there.
  const pictureFolder = join(fresh.home, 'Pictures', 'Brushloom Studio')
  const filesBefore = readdirSync(pictureFolder).sort()
  await openDataTab()
  before = dialogs.windows()
  await page.click('导入历史…')
  const again = await dialogs.opened(before)
  await dialogs.open(again, archivePath)
  await dialogs.closed(again)
  await toast(`已导入 0 个任务、0 张图片，跳过 ${taskCount} 个已有任务`)
  const twice = await storedHistory()
  assert.deepEqual(twice.tasks, exported.tasks)
  assert.deepEqual(twice.images, imported.images)
  assert.deepEqual(readdirSync(pictureFolder).sort(), filesBefore)
  assert.equal(await state('s().tasks.length'), taskCount)
  await closeSettings()
})

test('by keyboard: export starts, the panel shows its progress, cancel stops it and no file is left', async () => {
  // Pictures large enough that the export is still writing when the cancel arrives: each stored
  // file is stretched (sparse, so it costs no disk) to just under the archive's limit per picture.
  const { images } = await storedHistory()
  assert.ok(images.length > 0, 'the first test left a history')
  for (const image of images) truncateSync(image.filePath, 511 * 1024 * 1024)
  const target = join(outbox, 'cancelled.zip')
  rmSync(archivePath, { force: true })

  await openDataTab()
  // From the tab to the export button with Tab only.
  await app.execute(`document.getElementById('settings-tab-data').focus()`)
  const focusedText = () => app.execute('return document.activeElement && document.activeElement.textContent.trim()')
  await waitFor(async () => {
    if ((await focusedText()) === '导出历史…') return true
    await page.press(KEYS.tab)
    return false
  }, { what: 'Tab to reach 导出历史…', timeout: 20000 })
  const before = dialogs.windows()
  await page.press(KEYS.enter)
  const chooser = await dialogs.opened(before)
  await dialogs.save(chooser, target)
  await dialogs.closed(chooser)

  // The progress bar tells how far the export is, and the cancel button is where the focus went.
  const bar = await waitFor(() => app.execute(`const bar = document.querySelector('[role="progressbar"]')
    return bar && { name: bar.getAttribute('aria-label'), min: bar.getAttribute('aria-valuemin'), max: bar.getAttribute('aria-valuemax'), now: bar.getAttribute('aria-valuenow') }`),
  { what: 'the progress bar' })
  assert.match(bar.name, /^正在(准备)?导出\.\.\.$/)
  assert.equal(bar.min, '0')
  assert.equal(bar.max, '100')
  assert.ok(Number(bar.now) >= 0 && Number(bar.now) <= 100, JSON.stringify(bar))
  await waitFor(async () => (await focusedText()) === '取消', { what: 'the focus on 取消' })
  await page.press(KEYS.enter)
  await toast('已取消导出')
  assert.deepEqual(readdirSync(outbox), [], 'no archive and no partial file')
  // The focus is back on the button that started it.
  await waitFor(async () => (await focusedText()) === '导出历史…', { what: 'the focus back on 导出历史…' })
})
