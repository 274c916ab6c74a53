// Pictures travel as bytes: a generated output comes from the service by its address and reaches
// the host as a request body, a dropped file goes to the host as it is, and the store address
// takes only the app's own page with its token, and only pictures.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startApp, stopApp, waitFor, repoRoot, inPage } from './harness.mjs'
import { noisePng } from './pngs.mjs'
import { startFakeProvider, openaiImages } from './fakeProvider.mjs'

// About 26 MB: noise hardly compresses. 3:2, like the provider's 1536×1024, at a larger size.
const OUTPUT_PNG = noisePng(3600, 2400)

let running, provider
const app = () => running.app

function pictureFiles() {
  const folder = join(running.user.home, 'Pictures', 'Brushloom Studio')
  return existsSync(folder) ? readdirSync(folder).sort() : []
}

before(async () => {
  assert.ok(existsSync(join(repoRoot, 'backend', 'dist', 'server.js')), 'build the service first (backend: npm run build)')
  provider = await startFakeProvider(() => ({ json: openaiImages([OUTPUT_PNG]) }))
  running = await startApp()
  await app().settle()
  await inPage(
    app(),
    `const [providerUrl] = args
     await h.startPersistence()
     const profile = await h.createProviderProfile(s().settings.backendBaseUrl, {
       name: '本机假服务商', type: 'openai', baseUrl: providerUrl, model: 'gpt-image-2', mode: 'normal', apiKey: 'sk-e2e-bytes' })
     s().setSettings({ profiles: [h.profileFromService(profile)], activeProfileId: profile.id })`,
    [provider.openaiUrl],
  )
})

after(async () => {
  await stopApp(running)
  await provider?.close()
})

test('a generated 25 MB output shows its size and thumbnail at once, and its file holds the bytes the provider sent', async () => {
  const taskId = await inPage(app(), `s().setPrompt('一大张噪点'); await h.submitTask(); return s().tasks[0].id`)
  const task = await waitFor(
    async () => {
      const view = await inPage(app(), `const t = s().tasks.find((task) => task.id === args[0]); return { status: t.status, error: t.error, outputImages: t.outputImages }`, [taskId])
      return view.status !== 'running' && view
    },
    { timeout: 60000, what: 'the task to end' },
  )
  assert.equal(task.status, 'done', task.error)
  const [outputId] = task.outputImages
  assert.equal(outputId, createHash('sha256').update(OUTPUT_PNG).digest('hex'))

  // The record has the picture's size from the moment it was stored.
  const row = await app().invoke('get_image', { id: outputId })
  assert.equal(row.ok, true, row.error)
  assert.equal(row.value.width, 3600)
  assert.equal(row.value.height, 2400)
  assert.ok(readFileSync(row.value.filePath).equals(OUTPUT_PNG), 'the stored file is the provider’s picture')

  // Without a restart, the card shows the size chips and the thumbnail.
  const card = await waitFor(
    () =>
      app().execute(
        `const img = document.querySelector('img[data-image-id="' + arguments[0] + '"]')
         if (!img || !img.complete || img.naturalWidth === 0) return null
         const corner = img.parentElement.querySelector('[data-picture-corner]')
         return { chips: [...corner.children].map((chip) => chip.textContent), src: img.src, width: img.naturalWidth }`,
        [outputId],
      ),
    { timeout: 30000, what: 'the card’s thumbnail' },
  )
  assert.deepEqual(card.chips, ['3:2', '3600×2400'])
  assert.match(card.src, /^brushloom:\/\/localhost\/__thumbnails__\//)
  assert.ok(card.width <= 384, `a thumbnail, not the picture: ${card.width}`)
})

test('a dropped JPEG is stored byte for byte and the reference holds its address', async () => {
  // A real JPEG made by the web view, sent back here to compare with what lands on disk.
  const jpegBase64 = await inPage(
    app(),
    `const canvas = document.createElement('canvas')
     canvas.width = 640; canvas.height = 427
     const context = canvas.getContext('2d')
     for (let x = 0; x < 640; x += 16) { context.fillStyle = 'hsl(' + x + ', 70%, 50%)'; context.fillRect(x, 0, 16, 427) }
     const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.9))
     const bytes = new Uint8Array(await blob.arrayBuffer())
     let text = ''
     for (const byte of bytes) text += String.fromCharCode(byte)
     return btoa(text)`,
  )
  const jpeg = Buffer.from(jpegBase64, 'base64')
  const before = await inPage(app(), `return s().inputImages.length`)
  await app().execute(
    `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0))
     const data = new DataTransfer()
     data.items.add(new File([bytes], 'photo.jpg', { type: 'image/jpeg' }))
     for (const type of ['dragenter', 'dragover', 'drop']) {
       document.body.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }))
     }`,
    [jpegBase64],
  )
  const added = await waitFor(() => inPage(app(), `return s().inputImages.length > args[0] && s().inputImages.at(-1)`, [before]), {
    what: 'the dropped picture in the composer',
  })
  const id = createHash('sha256').update(jpeg).digest('hex')
  assert.equal(added.id, id)
  assert.equal(added.dataUrl, `brushloom://localhost/__images__/${id}`)
  const row = await app().invoke('get_image', { id })
  assert.equal(row.ok, true, row.error)
  assert.deepEqual([row.value.mimeType, row.value.width, row.value.height, row.value.source], ['image/jpeg', 640, 427, 'upload'])
  assert.ok(readFileSync(row.value.filePath).equals(jpeg), 'the stored file is the dropped file')
})

test('the store address refuses what is not a picture, and callers without the page token', async () => {
  const filesBefore = pictureFiles()
  const idsBefore = (await app().invoke('get_all_image_ids', {})).value
  const answers = await inPage(
    app(),
    `const host = window.__BRUSHLOOM_HOST__
     const refused = (promise) => promise.then((value) => ({ stored: value }), (error) => ({ error: String(error) }))
     const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0])
     const direct = (query) => fetch('brushloom://localhost/__store__/image?' + query, { method: 'POST', body: new Blob([png]) })
       .then(async (response) => ({ status: response.status, body: await response.text() }))
     return {
       text: await refused(host.invoke('store_image_bytes', { body: new Blob(['just some words']), source: 'upload' })),
       svg: await refused(host.invoke('store_image_bytes', { body: new Blob(['<svg xmlns="http://www.w3.org/2000/svg"/>'], { type: 'image/svg+xml' }), source: 'upload' })),
       notBlob: await refused(host.invoke('store_image_bytes', { body: 'iVBORw0KGgo=', source: 'upload' })),
       noToken: await direct('size=' + png.length + '&source=upload'),
       wrongToken: await direct('token=' + 'f'.repeat(64) + '&size=' + png.length + '&source=upload'),
       get: await fetch('brushloom://localhost/__store__/image').then((response) => response.status),
     }`,
  )
  assert.deepEqual(answers.text, { error: 'unsupported image: not a PNG, JPEG, WebP or GIF' })
  assert.deepEqual(answers.svg, { error: 'unsupported image: not a PNG, JPEG, WebP or GIF' })
  assert.deepEqual(answers.notBlob, { error: 'invalid args for command `store_image_bytes`: `body` must be a Blob' })
  assert.deepEqual(answers.noToken, { status: 403, body: '"forbidden"' })
  assert.deepEqual(answers.wrongToken, { status: 403, body: '"forbidden"' })
  assert.equal(answers.get, 403)
  assert.deepEqual(pictureFiles(), filesBefore, 'no file was left behind')
  assert.deepEqual((await app().invoke('get_all_image_ids', {})).value, idsBefore, 'no row was written')
})
