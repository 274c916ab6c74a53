import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startApp, stopApp, processAlive } from './harness.mjs'
import { solidPng } from './pngs.mjs'

let xvfb, user, app

before(async () => ({ xvfb, user, app } = await startApp()))
after(() => stopApp({ xvfb, user, app }))

// A real PNG drawn by the page itself.
async function pagePng() {
  return app.execute(`const canvas = document.createElement('canvas')
    canvas.width = 3
    canvas.height = 2
    const context = canvas.getContext('2d')
    context.fillStyle = '#c0ffee'
    context.fillRect(0, 0, 3, 2)
    context.fillStyle = '#ff0000'
    context.fillRect(1, 0, 1, 1)
    return canvas.toDataURL('image/png')`)
}

// The page sweeps unreferenced images stored before its start-up, once it is idle; images
// dated after that (as a submission's are) are left alone, so the sweep cannot race these tests.
const LATER = 4102444800000
const defaultFolder = () => join(user.home, 'Pictures', 'Brushloom Studio')

test('an image stored from the page is written, read back, listed and deleted', async () => {
  const dataUrl = await pagePng()
  const bytes = Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64')
  const id = createHash('sha256').update(bytes).digest('hex')
  const request = { dataUrl, source: 'upload', taskId: 'e2e task #1', index: 1, createdAt: LATER + 123, width: 3, height: 2 }

  const stored = await app.invoke('store_image_from_data_url', { request })
  assert.equal(stored.ok, true, stored.error)
  const filePath = join(defaultFolder(), `${LATER + 123}_e2e-task_02_${id.slice(0, 12)}.png`)
  assert.deepEqual(stored.value, {
    id, filePath, source: 'upload', width: 3, height: 2, mimeType: 'image/png', createdAt: LATER + 123,
  })
  assert.deepEqual(readFileSync(filePath), bytes)
  assert.deepEqual(readdirSync(defaultFolder()), [`${LATER + 123}_e2e-task_02_${id.slice(0, 12)}.png`])

  // The record's members arrive in record order (WebDriver would not keep it, so look in the page).
  const keys = await app.executeAsync(`const [id, done] = arguments
    window.__BRUSHLOOM_HOST__.invoke('get_image', { id }).then((image) => done(Object.keys(image).join(',')))`, [id])
  assert.equal(keys, 'id,filePath,source,width,height,mimeType,createdAt')

  assert.deepEqual(await app.invoke('read_image_data_url', { filePath }), { ok: true, value: dataUrl })
  assert.deepEqual(await app.invoke('get_all_images', {}), { ok: true, value: [stored.value] })
  assert.deepEqual(await app.invoke('get_all_image_ids', {}), { ok: true, value: [id] })

  // The same content stored again under the other name keeps its first time, size and file.
  const again = await app.invoke('put_image_from_data_url', { request: { dataUrl, source: 'mask', createdAt: LATER + 999 } })
  assert.equal(again.ok, true, again.error)
  assert.equal(again.value.filePath, filePath)
  assert.deepEqual(readdirSync(defaultFolder()), [`${LATER + 123}_e2e-task_02_${id.slice(0, 12)}.png`])
  const row = await app.invoke('get_image', { id })
  assert.deepEqual(row.value, { ...stored.value, source: 'mask' })

  assert.deepEqual(await app.invoke('delete_image', { id }), { ok: true, value: null })
  assert.equal(existsSync(filePath), false)
  assert.deepEqual(readdirSync(defaultFolder()), [])
  assert.deepEqual(await app.invoke('get_all_images', {}), { ok: true, value: [] })
  assert.deepEqual(await app.invoke('get_image', { id }), { ok: true, value: null })
})

test('the start-up sweep removes an image no task names and keeps those a stored task names', async () => {
  const past = Date.now() - 60_000
  const stored = []
  for (const [index, colour] of [[1, [10, 20, 30]], [2, [40, 50, 60]], [3, [70, 80, 90]]]) {
    const dataUrl = `data:image/png;base64,${solidPng(2, 2, colour).toString('base64')}`
    const answer = await app.invoke('store_image_from_data_url', { request: { dataUrl, source: 'generated', createdAt: past + index } })
    assert.equal(answer.ok, true)
    stored.push(answer.value)
  }
  const [output, mask, orphan] = stored
  const task = { id: 'sweep-kept', prompt: 'kept', status: 'done', createdAt: past, inputImageIds: [], maskImageId: mask.id, outputImages: [output.id] }
  assert.equal((await app.invoke('put_task', { task })).ok, true)
  const unreferenced = await app.invoke('get_unreferenced_images', {})
  assert.deepEqual(unreferenced.value.filter((image) => stored.some((s) => s.id === image.id)), [orphan])

  await app.execute('location.reload()')
  await app.waitForBridge()
  assert.equal(await app.executeAsync(`const done = arguments[0]
    const timer = setTimeout(() => done(false), 30000)
    window.__BRUSHLOOM_AUTOMATION__.startupOrphanSweep().then(() => { clearTimeout(timer); done(true) })`), true)
  const left = (await app.invoke('get_all_images', {})).value.map((image) => image.id)
  assert.ok(left.includes(output.id) && left.includes(mask.id))
  assert.equal(left.includes(orphan.id), false)
  assert.equal(existsSync(orphan.filePath), false)
  assert.equal(existsSync(output.filePath), true)
  assert.equal((await app.invoke('delete_task', { id: 'sweep-kept' })).ok, true)
})

test('the page reads back only files that image records name', async () => {
  const secret = join(user.home, 'secret.png')
  writeFileSync(secret, 'not for the page')
  for (const filePath of [secret, join(user.dataDir, 'data.sqlite'), '/proc/self/environ']) {
    assert.deepEqual(await app.invoke('read_image_data_url', { filePath }), {
      ok: false, errorType: 'string', error: `image not found: ${filePath}`,
    })
  }
})

test('the chosen folder is used and bad input rejects with plain strings', async () => {
  const chosen = join(user.home, 'chosen images')
  assert.deepEqual(await app.invoke('set_image_directory', { directory: chosen }), { ok: true, value: null })
  assert.deepEqual(await app.invoke('get_default_image_directory', {}), { ok: true, value: defaultFolder() })
  const stored = await app.invoke('store_image_from_data_url', {
    request: { dataUrl: 'data:IMAGE/WEBP;base64,YWJj', source: 'generated', imageId: '../../escape', createdAt: LATER + 5 },
  })
  assert.equal(stored.ok, true, stored.error)
  assert.deepEqual(stored.value, {
    id: '../../escape', filePath: join(chosen, `${LATER + 5}_task_01_escape.webp`), source: 'generated',
    width: null, height: null, mimeType: 'image/webp', createdAt: LATER + 5,
  })
  assert.equal(readFileSync(join(chosen, `${LATER + 5}_task_01_escape.webp`), 'utf8'), 'abc')
  const read = await app.invoke('read_image_data_url', { filePath: stored.value.filePath })
  assert.equal(read.value, 'data:image/webp;base64,YWJj')

  const cases = [
    [{ dataUrl: 'data:image/png;base64,YWJ', source: 'upload' }, 'base64 error: Invalid padding'],
    [{ dataUrl: 'data:image/svg+xml;base64,YWJj', source: 'upload' }, 'unsupported image data URL'],
    [{ dataUrl: 'data:image/png;base64,YWJj', source: 'upload', index: 1.5 },
      'invalid args `request` for command `store_image_from_data_url`: invalid type: floating point `1.5`, expected u32'],
    [{ dataUrl: 'data:image/png;base64,YWJj', source: 'upload', index: -1 },
      'invalid args `request` for command `store_image_from_data_url`: invalid value: integer `-1`, expected u32'],
    [{ source: 'upload' }, 'invalid args `request` for command `store_image_from_data_url`: missing field `dataUrl`'],
  ]
  for (const [request, error] of cases) {
    assert.deepEqual(await app.invoke('store_image_from_data_url', { request }), { ok: false, errorType: 'string', error })
  }
  const missing = join(user.home, 'missing.png')
  assert.deepEqual(await app.invoke('read_image_data_url', { filePath: missing }), {
    ok: false, errorType: 'string', error: `image not found: ${missing}`,
  })
  assert.deepEqual(await app.invoke('clear_images', {}), { ok: true, value: null })
  assert.equal(existsSync(stored.value.filePath), false)
})

// 3 × 2 lossless WebP: #c0ffee with one #ff0000 pixel at (1, 0). GdkPixbuf cannot read WebP here.
const WEBP = 'UklGRiIAAABXRUJQVlA4TBUAAAAvAkAAAA8w/w/+H/f5Dy284CCi/yEA'

test('the page puts decoded pixels on the clipboard, WebP included', async () => {
  // The page's own copy path: decode in the web view, hand RGBA pixels to the host.
  const copied = await app.executeAsync(`const [base64, done] = arguments
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
    window.__BRUSHLOOM_AUTOMATION__.copyImage(new Blob([bytes], { type: 'image/webp' })).then(
      () => done({ ok: true }),
      (error) => done({ ok: false, error: String(error) }))`, [WEBP])
  assert.deepEqual(copied, { ok: true })
  const env = { ...process.env, DISPLAY: xvfb.display }
  const png = execFileSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], { env, timeout: 10000 })
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [3, 2])
  const pixels = execFileSync('convert', ['png:-', '-depth', '8', 'txt:-'], { input: png }).toString()
  assert.match(pixels, /^0,0: \(192,255,238/m)
  assert.match(pixels, /^1,0: \(255,0,0/m)

  assert.deepEqual(await app.invoke('plugin:clipboard|write_image', { rgba: 'AAAA', width: 1, height: 1 }), {
    ok: false, errorType: 'string', error: 'the image pixels do not match its size',
  })
})

test('a huge declared size is refused before anything is decoded or allocated', async () => {
  assert.deepEqual(await app.invoke('plugin:clipboard|write_image', { rgba: 'AAAAAA==', width: 45000, height: 45000 }), {
    ok: false, errorType: 'string',
    error: 'image too large for the clipboard: 45000x45000 pixels (at most 16384 a side and 134217728 in all)',
  })
  assert.ok(processAlive(app.pid))
})

test('a 24 MiB image stores and reads back through the bridge', async (t) => {
  const figures = await app.executeAsync(`const done = arguments[0]
    ;(async () => {
      const size = 24 * 1024 * 1024
      const bytes = new Uint8Array(size)
      for (let at = 0; at < size; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536))
      const dataUrl = await new Promise((resolve, reject) => {
        const reader = new FileReader()
        reader.onload = () => resolve(reader.result)
        reader.onerror = () => reject(reader.error)
        reader.readAsDataURL(new Blob([bytes], { type: 'image/png' }))
      })
      const host = window.__BRUSHLOOM_HOST__
      const store = [], read = []
      let same = true, record
      for (let run = 0; run < 3; run++) {
        let started = performance.now()
        record = await host.invoke('store_image_from_data_url', { request: { dataUrl, source: 'upload', createdAt: ${LATER} + run } })
        store.push(performance.now() - started)
        started = performance.now()
        const back = await host.invoke('read_image_data_url', { filePath: record.filePath })
        read.push(performance.now() - started)
        same = same && back === dataUrl
      }
      const median = (xs) => [...xs].sort((a, b) => a - b)[1]
      done({ store: median(store), read: median(read), same, record, length: dataUrl.length })
    })().catch((e) => done({ error: String(e) }))`)
  assert.equal(figures.error, undefined, figures.error)
  assert.equal(figures.same, true)
  assert.equal(readFileSync(figures.record.filePath).length, 24 * 1024 * 1024)
  t.diagnostic(`24 MiB image through the bridge, median of 3: store ${figures.store.toFixed(0)} ms, ` +
    `read ${figures.read.toFixed(0)} ms (data URL ${(figures.length / 1048576).toFixed(1)} MiB)`)
})
