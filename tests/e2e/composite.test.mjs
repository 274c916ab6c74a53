// Masked edits keep every pixel outside the mask, in the real window: a mask is painted with real
// pointer actions, the edit goes to a fake provider (OpenAI-type and Gemini-type) that answers a
// solid magenta picture at another size of the same shape, and the stored output is checked pixel
// by pixel against the original; the detail view's switch shows the provider's own image; with
// the setting off the provider's image is the output.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { startApp, stopApp, waitFor, inPage as inAppPage, repoRoot, saveProfiles } from './harness.mjs'
import { DECODE_PIXELS, maskCanvasToClient } from './maskCanvas.mjs'
import { solidPng } from './pngs.mjs'
import { ui } from './ui.mjs'
import { startFakeProvider, openaiImages, geminiImage } from './fakeProvider.mjs'

const WIDTH = 640
const HEIGHT = 480
const MAGENTA = [255, 0, 255]
// Half the provider's answer is scaled back up to the picture's size.
const ANSWER = solidPng(WIDTH / 2, HEIGHT / 2, MAGENTA).toString('base64')

// The fake provider speaks the OpenAI images API and Gemini's generateContent.
let provider
const answerMagenta = (request) => ({ json: request.url.includes(':generateContent') ? geminiImage(ANSWER) : openaiImages([ANSWER]) })

let session, app, targetId, maskDataUrl
const profileIds = {}
const inPage = (body, args) => inAppPage(app, body, args)

async function pointer(actions) {
  await app.command('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] })
  await app.command('DELETE', '/actions')
}

const move = ([x, y], duration = 0) => ({ type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y), duration })

const canvasToClient = (points) => maskCanvasToClient(app, points)

// Compares a stored output with the original through the mask, in the page's own decoder:
// pixels whose whole neighbourhood (radius 3, beyond the feather) the mask keeps must equal the
// original exactly; those it wholly edits must be magenta.
async function compareWithOriginal(outputId, maskId) {
  return inPage(
    `${DECODE_PIXELS}
     const [original, output, mask] = await Promise.all([args[0], args[1], args[2]].map(async (id) => decodePixels(await h.loadImageDataUrl(id))))
     const { width, height } = original
     if (output.width !== width || output.height !== height) return { size: [output.width, output.height] }
     // Summed areas of opaque and of transparent mask pixels.
     const table = (test) => {
       const sums = new Float64Array((width + 1) * (height + 1))
       for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) {
         const i = (y + 1) * (width + 1) + x + 1
         sums[i] = (test(mask.data[(y * width + x) * 4 + 3]) ? 1 : 0) + sums[i - 1] + sums[i - width - 1] - sums[i - width - 2]
       }
       return sums
     }
     const kept = table((a) => a === 255), edited = table((a) => a === 0)
     const all = (sums, x, y, r) => {
       const x0 = Math.max(0, x - r), y0 = Math.max(0, y - r), x1 = Math.min(width, x + r + 1), y1 = Math.min(height, y + r + 1)
       const w = width + 1
       return sums[y1 * w + x1] - sums[y0 * w + x1] - sums[y1 * w + x0] + sums[y0 * w + x0] === (x1 - x0) * (y1 - y0)
     }
     const result = { size: [width, height], outside: 0, outsideDifferent: 0, inside: 0, insideOff: 0, worstInside: 0 }
     for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) {
       const i = (y * width + x) * 4
       if (all(kept, x, y, 3)) {
         result.outside++
         if ([0, 1, 2, 3].some((b) => output.data[i + b] !== original.data[i + b])) result.outsideDifferent++
       } else if (all(edited, x, y, 3)) {
         result.inside++
         const off = Math.max(...[255, 0, 255].map((v, b) => Math.abs(output.data[i + b] - v)))
         result.worstInside = Math.max(result.worstInside, off)
         if (off > 3) result.insideOff++
       }
     }
     return result`,
    [targetId, outputId, maskId],
  )
}

// The size of a stored image as decoded, and whether it is solid magenta.
async function magentaImage(imageId) {
  return inPage(
    `${DECODE_PIXELS}
     const { width, height, data } = await decodePixels(await h.loadImageDataUrl(args[0]))
     let solid = true
     for (let i = 0; i < data.length && solid; i += 4) solid = data[i] === 255 && data[i + 1] === 0 && data[i + 2] === 255
     return { size: [width, height], solid }`,
    [imageId],
  )
}

// Submits the saved mask on a profile and waits for the task to end.
async function submitMaskedEdit(profileId) {
  const taskId = await inPage(
    `s().setSettings({ activeProfileId: args[0] })
     s().setMaskDraft({ targetImageId: args[1], maskDataUrl: args[2], updatedAt: Date.now() })
     await h.submitTask()
     return s().tasks[0] && s().tasks[0].id`,
    [profileId, targetId, maskDataUrl],
  )
  assert.ok(taskId, 'a task was created')
  const task = await waitFor(
    () => inPage(`const t = s().tasks.find((task) => task.id === args[0]); return t && t.status !== 'running' && t`, [taskId]),
    { timeout: 30000, what: 'the task to end' },
  )
  assert.equal(task.status, 'done', task.error)
  return task
}

before(async () => {
  assert.ok(existsSync(join(repoRoot, 'backend', 'dist', 'server.js')), 'build the service first (backend: npm run build)')
  provider = await startFakeProvider(answerMagenta)
  session = await startApp()
  app = session.app
  await app.settle()
  const [openai, gemini] = await saveProfiles(app, [
    { name: '假 OpenAI', type: 'openai', baseUrl: provider.origin + '/v1', model: 'gpt-image-2', mode: 'normal', apiKey: 'sk-e2e-composite' },
    { name: '假 Gemini', type: 'gemini', baseUrl: provider.origin, model: 'gemini-3.1-flash-image', mode: 'normal', apiKey: 'e2e-gemini-key' },
  ])
  Object.assign(profileIds, { openai, gemini })

  // The picture: a gradient with shapes, so every region differs from magenta.
  targetId = await inPage(
    `const canvas = document.createElement('canvas')
     canvas.width = args[0]
     canvas.height = args[1]
     const c = canvas.getContext('2d')
     const sky = c.createLinearGradient(0, 0, canvas.width, canvas.height)
     sky.addColorStop(0, '#0ea5e9')
     sky.addColorStop(1, '#facc15')
     c.fillStyle = sky
     c.fillRect(0, 0, canvas.width, canvas.height)
     c.fillStyle = '#166534'
     c.fillRect(60, 300, 520, 140)
     const dataUrl = canvas.toDataURL('image/png')
     const id = await h.storeImage(dataUrl, 'upload', s().settings.localImageDirectory)
     s().addInputImage({ id, dataUrl })
     s().setPrompt('把涂抹的地方变成品红色')
     s().setMaskEditorImageId(id)
     return id`,
    [WIDTH, HEIGHT],
  )
  await waitFor(() => inPage(`return document.querySelector('[data-mask-canvas]')?.width === args[0]`, [WIDTH]), {
    what: 'the mask editor',
  })
  await app.executeAsync(`const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 250)))`)
  // One long stroke across the middle, with real pointer actions.
  const [from, middle, to] = await canvasToClient([[120, 200], [320, 220], [520, 240]])
  await pointer([move(from), { type: 'pointerDown', button: 0 }, move(middle, 120), move(to, 120), { type: 'pointerUp', button: 0 }])
  await ui(app).click(await ui(app).css('[data-mask-save]'))
  maskDataUrl = await waitFor(() => inPage(`return s().maskEditorImageId === null && s().maskDraft && s().maskDraft.maskDataUrl`), {
    what: 'the saved mask',
  })
  // The painted picture is already a PNG of its editing size: it keeps its id.
  assert.equal(await inPage(`return s().maskDraft.targetImageId`), targetId)
})

after(async () => {
  await stopApp(session)
  await provider?.close()
})

for (const type of ['openai', 'gemini']) {
  test(`${type}: the stored output is the original outside the painted region and magenta inside`, async () => {
    const sent = provider.requests.length
    const task = await submitMaskedEdit(profileIds[type])
    assert.ok(
      provider.urls(sent).some((url) => (type === 'gemini' ? url.includes(':generateContent') : url === '/v1/images/edits')),
      `provider calls: ${provider.urls(sent)}`,
    )
    assert.equal(task.outputImages.length, 1)
    assert.equal(task.rawOutputImages?.length, 1, 'the provider image is kept')
    assert.notEqual(task.outputImages[0], task.rawOutputImages[0])
    assert.equal(task.compositeNote, undefined)
    const stored = await app.invoke('get_image', { id: task.outputImages[0] })
    assert.equal(stored.value.mimeType, 'image/png')
    assert.deepEqual([stored.value.width, stored.value.height], [WIDTH, HEIGHT])

    const compared = await compareWithOriginal(task.outputImages[0], task.maskImageId)
    assert.deepEqual(compared.size, [WIDTH, HEIGHT])
    assert.ok(compared.outside > WIDTH * HEIGHT * 0.5, `pixels kept: ${compared.outside}`)
    assert.ok(compared.inside > 2000, `pixels edited: ${compared.inside}`)
    assert.equal(compared.outsideDifferent, 0, 'every kept pixel is the original')
    assert.equal(compared.insideOff, 0, `edited pixels are magenta (worst channel off by ${compared.worstInside})`)
    assert.deepEqual(await magentaImage(task.rawOutputImages[0]), { size: [WIDTH / 2, HEIGHT / 2], solid: true })
  })
}

test('the detail view switches to the provider\'s own image', async () => {
  const task = await inPage(`return s().tasks.find((t) => t.status === 'done' && t.rawOutputImages)`)
  assert.ok(task, 'needs a composited task')
  const page = ui(app)
  await inPage(`s().setDetailTaskId(args[0])`, [task.id])
  const shown = () => inPage(`return document.querySelector('[data-picture-half] img[data-image-id]')?.getAttribute('data-image-id')`)
  await waitFor(async () => (await shown()) === task.outputImages[0], { what: 'the composite in the detail view' })
  await page.click('原始输出')
  await waitFor(async () => (await shown()) === task.rawOutputImages[0], { what: 'the provider image in the detail view' })
  // What is on screen is the magenta picture.
  const centre = await waitFor(
    () =>
      inPage(
        `const img = document.querySelector('[data-picture-half] img[data-image-id]')
         if (!img || !img.complete || img.naturalWidth === 0) return null
         const canvas = document.createElement('canvas')
         canvas.width = img.naturalWidth
         canvas.height = img.naturalHeight
         const context = canvas.getContext('2d')
         context.drawImage(img, 0, 0)
         return [...context.getImageData(img.naturalWidth >> 1, img.naturalHeight >> 1, 1, 1).data.slice(0, 3)]`,
      ),
    { what: 'the shown image to load' },
  )
  assert.deepEqual(centre, MAGENTA)
  await page.painted()
  await page.screenshot('composite-detail-raw')
  assert.equal(await inPage(`return document.querySelector('[data-output-switch] [aria-pressed="true"]')?.textContent`), '原始输出')
  await page.click('遮罩合成')
  await waitFor(async () => (await shown()) === task.outputImages[0], { what: 'the composite again' })
  await inPage(`s().setDetailTaskId(null)`)
})

test('with 遮罩外保持原图 off the provider\'s image is the output', async () => {
  await inPage(`s().setSettings({ keepOriginalOutsideMask: false })`)
  try {
    const task = await submitMaskedEdit(profileIds.openai)
    assert.equal(task.rawOutputImages, undefined)
    assert.equal(task.outputImages.length, 1)
    // The provider's own picture, at its own size.
    assert.deepEqual(await magentaImage(task.outputImages[0]), { size: [WIDTH / 2, HEIGHT / 2], solid: true })
    assert.equal(task.compositeNote, undefined)
  } finally {
    await inPage(`s().setSettings({ keepOriginalOutsideMask: true })`)
  }
})
