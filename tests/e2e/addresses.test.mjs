// Stored images and their thumbnails by address, from the real page: bytes and media types,
// thumbnails made once and kept across a restart, 404s that break nothing, and clean-up when
// tasks or all images go.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { execFileSync } from 'node:child_process'
import { existsSync, readdirSync, rmSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { startApp, stopApp, launchApp, waitFor } from './harness.mjs'
import { noisePng, solidPng } from './pngs.mjs'

let xvfb, user, app

before(async () => ({ xvfb, user, app } = await startApp()))
after(() => stopApp({ xvfb, user, app }))

// The page sweeps unreferenced images stored before its start-up; these are dated later.
const LATER = 4102444800000
const thumbnailFolder = () => join(user.dataDir, 'thumbnails')
const thumbnailFiles = () => (existsSync(thumbnailFolder()) ? readdirSync(thumbnailFolder()).sort() : [])
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')
const sql = (query) =>
  // The app may be writing: wait for its lock as the app's own connections do.
  execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', join(user.dataDir, 'data.sqlite'), query], { encoding: 'utf8' }).trim()
const thumbnailRows = () => JSON.parse(sql('SELECT id, file_path, width, height, thumbnail_version, created_at FROM image_thumbnails ORDER BY id') || '[]')

async function store(bytes, { mime = 'image/png', imageId, createdAt = LATER } = {}) {
  const dataUrl = `data:${mime};base64,${Buffer.from(bytes).toString('base64')}`
  const stored = await app.invoke('store_image_from_data_url', { request: { dataUrl, source: 'generated', imageId, createdAt } })
  assert.equal(stored.ok, true, stored.error)
  return stored.value
}

// Fetches an address from the page: status, headers and a digest of the body.
async function pageFetch(path, method = 'GET') {
  return app.executeAsync(`const [path, method, done] = arguments
    fetch('brushloom://localhost/' + path, { method }).then(async (response) => {
      const body = new Uint8Array(await response.arrayBuffer())
      const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', body))].map((b) => b.toString(16).padStart(2, '0')).join('')
      done({ status: response.status, type: response.headers.get('content-type'), cache: response.headers.get('cache-control'),
             cors: response.headers.get('access-control-allow-origin'), size: body.length, digest })
    }, (error) => done({ error: String(error) }))`, [path, method])
}

// Shows an address in an <img> and answers its decoded size, or null when it does not load.
async function pageImage(path) {
  return app.executeAsync(`const [path, done] = arguments
    const img = new Image()
    img.src = 'brushloom://localhost/' + path
    img.decode().then(() => done({ width: img.naturalWidth, height: img.naturalHeight }), () => done(null))`, [path])
}

const imagePath = (id) => `__images__/${encodeURIComponent(id)}`
const thumbnailPath = (id) => `__thumbnails__/${encodeURIComponent(id)}`

test('an image by address is the stored file, its thumbnail a small WebP, an unknown id a 404', async () => {
  const png = noisePng(1600, 900)
  const stored = await store(png)
  const jpeg = await app.execute(`const canvas = document.createElement('canvas')
    canvas.width = 500
    canvas.height = 1000
    const context = canvas.getContext('2d')
    context.fillStyle = '#2563eb'
    context.fillRect(0, 0, 500, 1000)
    return canvas.toDataURL('image/jpeg', 0.9)`)
  const jpegBytes = Buffer.from(jpeg.slice(jpeg.indexOf(',') + 1), 'base64')
  // An id the page chose, with a slash and non-ASCII text: it travels escaped and selects a row.
  const named = await store(jpegBytes, { mime: 'image/jpeg', imageId: 'ref/图 1' })

  for (const [image, bytes, type] of [[stored, png, 'image/png'], [named, jpegBytes, 'image/jpeg']]) {
    const answer = await pageFetch(imagePath(image.id))
    assert.deepEqual(answer, {
      status: 200, type, cache: 'public, max-age=31536000, immutable', cors: null, size: bytes.length, digest: sha256(bytes),
    })
  }

  const thumbnail = await pageFetch(thumbnailPath(stored.id))
  assert.equal(thumbnail.status, 200)
  assert.equal(thumbnail.type, 'image/webp')
  assert.equal(thumbnail.cache, 'public, max-age=31536000, immutable')
  assert.ok(thumbnail.size < png.length / 20, `a thumbnail of ${thumbnail.size} bytes`)
  assert.deepEqual(await pageImage(thumbnailPath(stored.id)), { width: 384, height: 216 })
  assert.deepEqual(await pageImage(thumbnailPath(named.id)), { width: 192, height: 384 })
  assert.deepEqual(await pageImage(imagePath(stored.id)), { width: 1600, height: 900 })

  for (const path of [imagePath('no such id'), thumbnailPath('no such id'), '__images__/', '__thumbnails__/a%2']) {
    const answer = await pageFetch(path)
    assert.equal(answer.status, 404, path)
    assert.equal(answer.cache, 'no-store', path)
  }
  assert.equal(await pageImage(thumbnailPath('no such id')), null)
})

// The policy and the type guard of an answer: every answer of the app scheme is bound by the
// page's own policy, so a picture or an error opened on its own is as fenced in as the page.
async function guardsOf(path, method = 'GET') {
  return app.executeAsync(`const [path, method, done] = arguments
    fetch('brushloom://localhost/' + path, { method, body: method === 'POST' ? '{}' : undefined }).then(
      (response) => done({ status: response.status, policy: response.headers.get('content-security-policy'),
                           nosniff: response.headers.get('x-content-type-options') }),
      (error) => done({ error: String(error) }))`, [path, method])
}

test('every answer of the app scheme carries the page\'s content-security policy and nosniff', async () => {
  const page = await guardsOf('')
  assert.equal(page.status, 200)
  assert.match(page.policy ?? '', /script-src 'self'/)
  const stored = await store(solidPng(320, 240, [30, 90, 200]))
  const cases = [
    [imagePath(stored.id), 'GET', 200],
    [imagePath(stored.id), 'HEAD', 200],
    [thumbnailPath(stored.id), 'GET', 200],
    [imagePath('no such id'), 'GET', 404],
    [thumbnailPath('no such id'), 'GET', 404],
    [imagePath(stored.id), 'POST', 405],
    ['index.html', 'PUT', 405],
    ['__bridge__/get_all_tasks', 'POST', 403],
    ['__bridge__/get_all_tasks?token=guess', 'POST', 403],
    ['__bridge__/get_all_tasks', 'GET', 403],
  ]
  for (const [path, method, status] of cases) {
    assert.deepEqual(await guardsOf(path, method), { status, policy: page.policy, nosniff: 'nosniff' }, `${method} /${path}`)
  }
  // The bridge's own answers to calls too large for a message (an answer and an error), seen as
  // the bridge reads them.
  const bridged = await app.executeAsync(`const done = arguments[0]
    const seen = []
    const json = Response.prototype.json
    Response.prototype.json = function () {
      if (this.url.includes('/__bridge__/')) seen.push({ status: this.status, policy: this.headers.get('content-security-policy'),
                                                         nosniff: this.headers.get('x-content-type-options') })
      return json.call(this)
    }
    const padding = 'x'.repeat(2 * 1024 * 1024)
    const host = window.__BRUSHLOOM_HOST__
    host.invoke('put_settings', { key: 'csp-large', value: padding })
      .then(() => host.invoke('delete_task', { id: 5, padding }))
      .catch(() => {})
      .finally(() => { Response.prototype.json = json; done(seen) })`)
  assert.deepEqual(bridged, [
    { status: 200, policy: page.policy, nosniff: 'nosniff' },
    { status: 400, policy: page.policy, nosniff: 'nosniff' },
  ])
})

// A composer reference only asks whether its picture is there.
test('a HEAD answers without the content, and a later GET still has all of it', async () => {
  const png = noisePng(640, 480)
  const stored = await store(png)
  const head = await pageFetch(imagePath(stored.id), 'HEAD')
  assert.equal(head.status, 200)
  assert.equal(head.type, 'image/png')
  assert.equal(head.size, 0)
  assert.deepEqual(await pageFetch(imagePath(stored.id)), {
    status: 200, type: 'image/png', cache: 'public, max-age=31536000, immutable', cors: null, size: png.length, digest: sha256(png),
  })
  assert.equal((await pageFetch(imagePath('no such id'), 'HEAD')).status, 404)
})

test('a row whose file was removed answers 404 and the app carries on', async () => {
  const stored = await store(solidPng(300, 200, [200, 40, 40]))
  // Its thumbnail is made ahead at store time; once made, it no longer needs the picture's file.
  await waitFor(() => thumbnailRows().some((row) => row.id === stored.id), { what: 'the thumbnail made ahead' })
  rmSync(stored.filePath)
  assert.equal((await pageFetch(imagePath(stored.id))).status, 404)
  assert.equal((await pageFetch(thumbnailPath(stored.id))).status, 200)
  // A row whose file is gone before any thumbnail was made: neither address answers, and no
  // thumbnail row is written for it.
  const gone = 'f'.repeat(64)
  sql(`INSERT INTO images SELECT '${gone}', file_path || '.gone', source, width, height, mime_type, created_at FROM images WHERE id = '${stored.id}'`)
  assert.equal((await pageFetch(imagePath(gone))).status, 404)
  assert.equal((await pageFetch(thumbnailPath(gone))).status, 404)
  assert.equal(await pageImage(thumbnailPath(gone)), null)
  assert.equal(thumbnailRows().some((row) => row.id === gone), false)
  // The bridge and the packaged page still answer.
  assert.equal((await app.invoke('get_image', { id: stored.id })).value.id, stored.id)
  assert.equal((await pageFetch('index.html')).status, 200)
})

test('thumbnails are made once, in parallel requests, and come from the cache after a restart', async () => {
  const stored = await store(noisePng(1200, 900))
  const answers = await app.executeAsync(`const [path, done] = arguments
    Promise.all(Array.from({ length: 6 }, () => fetch('brushloom://localhost/' + path).then((r) => r.status))).then(done)`,
    [thumbnailPath(stored.id)])
  assert.deepEqual(answers, [200, 200, 200, 200, 200, 200])
  const row = thumbnailRows().find((r) => r.id === stored.id)
  assert.deepEqual({ width: row.width, height: row.height, version: row.thumbnail_version }, { width: 384, height: 288, version: 1 })
  const before = statSync(row.file_path)
  const filesBefore = thumbnailFiles()
  assert.ok(filesBefore.every((name) => name.endsWith('.webp')), filesBefore.join(', '))

  await app.quit()
  app = await launchApp({ display: xvfb.display, user })
  await app.settle()
  assert.deepEqual(await pageImage(thumbnailPath(stored.id)), { width: 384, height: 288 })
  assert.deepEqual(thumbnailRows().find((r) => r.id === stored.id), row)
  const after = statSync(row.file_path)
  assert.equal(after.ino, before.ino)
  assert.equal(after.mtimeMs, before.mtimeMs)
  assert.deepEqual(thumbnailFiles(), filesBefore)
})

test('deleting a task takes its own images and thumbnails; an image another task shows stays', async () => {
  const own = await store(solidPng(640, 480, [20, 160, 60]), { createdAt: LATER + 1 })
  const shared = await store(solidPng(480, 640, [60, 20, 160]), { createdAt: LATER + 2 })
  const now = Date.now()
  const params = { size: 'auto', quality: 'auto', output_format: 'png', output_compression: null, moderation: 'auto', n: 2 }
  const task = (id, outputs, createdAt) => ({
    id, prompt: id, params, apiProvider: 'backend', apiProviderType: 'openai', apiProfileId: 'default-backend',
    apiProfileName: '默认配置', apiModel: 'gpt-image-2', inputImageIds: [], maskTargetImageId: null, maskImageId: null,
    outputImages: outputs, status: 'done', error: null, createdAt, finishedAt: createdAt + 1000, elapsed: 1000,
    isFavorite: false, falRecoverable: false, customRecoverable: false,
  })
  for (const record of [task('addr-own', [own.id, shared.id], now - 1000), task('addr-other', [shared.id], now - 2000)]) {
    assert.equal((await app.invoke('put_task', { task: record })).ok, true)
  }
  for (const image of [own, shared]) assert.equal((await pageFetch(thumbnailPath(image.id))).status, 200)
  const rows = thumbnailRows()
  const fileOf = (id) => rows.find((row) => row.id === id).file_path
  assert.ok(existsSync(fileOf(own.id)) && existsSync(fileOf(shared.id)))

  await app.execute('location.reload()')
  await app.waitForBridge()
  await app.settle()
  await waitFor(() => app.execute(`return window.__BRUSHLOOM_AUTOMATION__.store.getState().tasks.some((t) => t.id === 'addr-own')`),
    { what: 'the restored tasks', timeout: 30000 })
  await app.execute(`window.__BRUSHLOOM_AUTOMATION__.store.getState().setSelectedTaskIds(['addr-own'])`)
  // Under load the selection bar and the dialog may take a few frames to appear.
  await waitFor(() => app.execute(`const button = document.querySelector('button[aria-label="删除选中"], button[title="删除选中"]')
    button?.click()
    return !!button`), { what: 'the delete-selected button', timeout: 30000 })
  await waitFor(() => app.execute(`const confirm = [...document.querySelectorAll('[role="alertdialog"] button')].find((e) => e.textContent.trim() === '确认删除')
    confirm?.click()
    return !!confirm`), { what: 'the delete confirmation', timeout: 30000 })
  await waitFor(async () => !(await app.invoke('get_all_images', {})).value.some((image) => image.id === own.id),
    { what: 'the image deleted', timeout: 30000 })

  assert.equal(existsSync(fileOf(own.id)), false)
  assert.equal(thumbnailRows().some((row) => row.id === own.id), false)
  assert.equal(existsSync(fileOf(shared.id)), true)
  assert.equal(thumbnailRows().some((row) => row.id === shared.id), true)
  assert.equal((await pageFetch(thumbnailPath(own.id))).status, 404)
  assert.equal((await pageFetch(thumbnailPath(shared.id))).status, 200)
})

test('clearing the images leaves no thumbnail file or row', async () => {
  const stored = await store(solidPng(500, 500, [10, 10, 10]), { createdAt: LATER + 3 })
  assert.equal((await pageFetch(thumbnailPath(stored.id))).status, 200)
  assert.ok(thumbnailFiles().length > 0)
  assert.deepEqual(await app.invoke('clear_images', {}), { ok: true, value: null })
  assert.deepEqual(thumbnailFiles(), [])
  assert.deepEqual(thumbnailRows(), [])
  assert.equal((await pageFetch(thumbnailPath(stored.id))).status, 404)
})
