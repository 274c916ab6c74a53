// The mask editor, the image viewer and the image context menu in the real window: a mask is
// painted with real pointer actions over a large JPEG, saved, sent with an edit to a fake
// provider and checked pixel by pixel there; the outputs are browsed and zoomed in the viewer;
// an image is copied to the desktop clipboard and downloaded from its context menu, opened by a
// right click made through the X server.
// Reference images are attached and the editor is opened through the store actions the composer's
// reference strip calls; painting, zooming, browsing and choosing from the menu go through
// WebDriver actions.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, waitFor, inPage as inAppPage, repoRoot } from './harness.mjs'
import { maskCanvasToClient } from './maskCanvas.mjs'
import { noisePng } from './pngs.mjs'
import { ui } from './ui.mjs'
import { startFakeProvider, openaiImages } from './fakeProvider.mjs'

const DARK = process.env.BRUSHLOOM_E2E_DARK === '1'
const BRUSH = 64
// Strokes in mask pixels (1920 × 1440): two horizontal lines.
const STROKES = [
  [[300, 400], [1500, 400]],
  [[400, 1000], [1400, 1000]],
]
const INSIDE = [[900, 400], [310, 400], [1490, 400], [900, 1000], [900, 1000 + BRUSH / 2 - 6]]
const OUTSIDE = [[900, 700], [100, 100], [1800, 400], [900, 1000 + BRUSH / 2 + 6], [200, 1000]]

let provider

function pngSize(bytes) {
  assert.deepEqual([...bytes.subarray(1, 4)], [0x50, 0x4e, 0x47], 'a PNG')
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)]
}

// ---- page helpers ---------------------------------------------------------------------------------

const inPage = (body, args) => inAppPage(app, body, args)

const pause = (duration) => ({ type: 'pause', duration })
const move = (x, y, duration = 0) => ({ type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y), duration })

// W3C actions (pointer, wheel, key sources, tick by tick), released afterwards.
async function perform(sources, { release = true } = {}) {
  await app.command('POST', '/actions', { actions: sources })
  if (release) {
    await app.command('DELETE', '/actions')
    wheelOffset = 0
  }
}

// WebKitWebDriver keeps a wheel source's scroll as an offset: each scroll action emits the
// difference from the last one, a pause or a release scrolls back to 0. So steps are sent as a
// running total and never released while they matter.
let wheelOffset = 0
function wheelTicks(x, y, deltas) {
  return deltas.map((delta) => {
    wheelOffset += delta
    return { type: 'scroll', origin: 'viewport', x: Math.round(x), y: Math.round(y), deltaX: 0, deltaY: wheelOffset }
  })
}

async function mouse(actions) {
  await perform([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }])
}

async function click(selector) {
  const [x, y] = await centreOf(selector)
  await mouse([move(x, y), { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }])
}

async function centreOf(selector) {
  return inPage(
    `const element = document.querySelector(args[0])
     if (!element) throw new Error('no element ' + args[0])
     const r = element.getBoundingClientRect()
     return [r.left + r.width / 2, r.top + r.height / 2]`,
    [selector],
  )
}

const canvasToClient = (points) => maskCanvasToClient(app, points)

// Alpha values of a PNG (base64) at the given pixels, decoded by the page.
async function alphaAt(base64, points) {
  return inPage(
    `const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0))
     const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' })
     const canvas = document.createElement('canvas')
     canvas.width = bitmap.width
     canvas.height = bitmap.height
     const context = canvas.getContext('2d', { willReadFrequently: true })
     context.drawImage(bitmap, 0, 0)
     return args[1].map(([x, y]) => context.getImageData(x, y, 1, 1).data[3])`,
    [base64, points],
  )
}

async function maskCanvasAlpha(points) {
  return inPage(
    `const canvas = document.querySelector('[data-mask-canvas]')
     const context = canvas.getContext('2d', { willReadFrequently: true })
     return args[0].map(([x, y]) => context.getImageData(x, y, 1, 1).data[3])`,
    [points],
  )
}

// Screenshots go to a temporary folder (see ui.mjs) to look at; run again with
// BRUSHLOOM_E2E_DARK=1 for the dark ones.
async function openEditor(id) {
  await inPage(`s().setMaskEditorImageId(args[0])`, [id])
  await waitFor(
    () => inPage(`return !document.body.textContent.includes('正在载入图片...') && document.querySelector('[data-mask-canvas]')?.width === 1920`),
    { what: 'the editor to load' },
  )
  await settleFrames()
}

async function shot(name) {
  await ui(app).screenshot(`mask-viewer-${DARK ? 'dark' : 'light'}-${name}`)
}

async function settleFrames() {
  await app.executeAsync(`const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 250)))`)
}

// A JPEG drawn by the page: a sky, a hill and a sun, 4000 × 3000.
const MAKE_JPEG = `const canvas = document.createElement('canvas')
  canvas.width = 4000
  canvas.height = 3000
  const c = canvas.getContext('2d')
  const sky = c.createLinearGradient(0, 0, 0, 3000)
  sky.addColorStop(0, '#7dd3fc')
  sky.addColorStop(1, '#fb923c')
  c.fillStyle = sky
  c.fillRect(0, 0, 4000, 3000)
  c.fillStyle = '#3f6212'
  c.beginPath(); c.moveTo(0, 3000); c.lineTo(1400, 1300); c.lineTo(2800, 3000); c.fill()
  c.fillStyle = '#fde68a'
  c.beginPath(); c.arc(3000, 900, 360, 0, Math.PI * 2); c.fill()
  return canvas.toDataURL('image/jpeg', 0.9)`

let xvfb, user, app
let editedId, savedMaskId, outputIds

before(async () => {
  assert.ok(existsSync(join(repoRoot, 'backend', 'dist', 'server.js')), 'build the service first (backend: npm run build)')
  // Three distinct outputs, made by the page below once it runs.
  xvfb = await startXvfb()
  user = makeUserHome()
  app = await launchApp({
    display: xvfb.display,
    user,
    extraEnv: { ...(DARK ? { GTK_THEME: 'Adwaita:dark' } : {}), ...(process.env.APP_CWD ? { APP_CWD: process.env.APP_CWD } : {}) },
  })
  await app.settle()
  const outputs = await inPage(
    `return ['#ef4444', '#22c55e', '#3b82f6'].map((colour, index) => {
       const canvas = document.createElement('canvas')
       canvas.width = 640 + index * 16
       canvas.height = 480
       const c = canvas.getContext('2d')
       c.fillStyle = colour
       c.fillRect(0, 0, canvas.width, canvas.height)
       c.fillStyle = '#fff'
       c.font = '120px sans-serif'
       c.fillText(String(index + 1), 280, 280)
       return canvas.toDataURL('image/png').split(',')[1]
     })`,
  )
  // The provider answers every edit with three small PNGs.
  provider = await startFakeProvider(() => ({ json: openaiImages(outputs) }))
  // On a loaded machine the service's first start can outlast the host's 8 s wait; a later
  // call finds it running.
  await inPage(
    `let profile
     for (let attempt = 1; !profile; attempt++) {
       try {
         profile = await h.createProviderProfile(s().settings.backendBaseUrl, {
           name: '本机假服务商', type: 'openai', baseUrl: args[0], model: 'gpt-image-2', mode: 'normal', apiKey: 'sk-e2e-mask' })
       } catch (error) {
         if (attempt >= 3) throw error
       }
     }
     s().setSettings({ profiles: [h.profileFromService(profile)], activeProfileId: profile.id })`,
    [provider.openaiUrl],
  )
})

after(async () => {
  await app?.quit()
  await xvfb?.stop()
  await provider?.close()
  user?.remove()
})

// The data of every chunk of one type in a PNG, joined.
function pngChunks(png, type) {
  const parts = []
  for (let at = 8; at + 8 <= png.length; ) {
    const length = png.readUInt32BE(at)
    if (png.toString('latin1', at + 4, at + 8) === type) parts.push(png.subarray(at + 8, at + 8 + length))
    at += 12 + length
  }
  return Buffer.concat(parts)
}

test('a mask painted over a 4000×3000 JPEG goes to the provider at 1920×1440 with alpha 0 exactly under the strokes', async () => {
  const opened = await inPage(
    `const dataUrl = (() => { ${MAKE_JPEG} })()
     const id = await h.storeImage(dataUrl, 'upload', s().settings.localImageDirectory)
     s().addInputImage({ id, dataUrl })
     s().setPrompt('把涂抹的地方变成湖面')
     s().setMaskEditorImageId(id)
     return id`,
  )
  const toast = await waitFor(
    () => inPage(`return s().toast && s().toast.message`).then((message) => message?.includes('→') && message),
    { what: 'the resize notice' },
  )
  assert.equal(toast, '已为遮罩编辑按官方要求调整图片尺寸：\n4000×3000 → 1920×1440')
  await waitFor(() => inPage(`return !document.body.textContent.includes('正在载入图片...') && document.querySelector('[data-mask-canvas]').width === 1920`), {
    what: 'the editor to load',
  })
  await settleFrames()

  // Two strokes with real pointer actions.
  for (const [from, to] of STROKES) {
    const [[x0, y0], [x1, y1]] = await canvasToClient([from, to])
    await mouse([move(x0, y0), { type: 'pointerDown', button: 0 }, move((x0 + x1) / 2, (y0 + y1) / 2, 80), move(x1, y1, 80), { type: 'pointerUp', button: 0 }])
  }
  // The cursor over the image for the picture.
  const [[hx, hy]] = await canvasToClient([[1200, 700]])
  await mouse([move(hx, hy)])
  await settleFrames()
  await shot('mask-painting')
  assert.deepEqual(await maskCanvasAlpha(INSIDE), INSIDE.map(() => 0))

  await click('[aria-label="撤销"]')
  assert.deepEqual(await maskCanvasAlpha([[900, 400], [900, 1000]]), [0, 255])
  await click('[aria-label="重做"]')
  assert.deepEqual(await maskCanvasAlpha([[900, 400], [900, 1000]]), [0, 0])

  // Alt-wheel zoom, for the picture; then back.
  const [vx, vy] = await centreOf('[data-mask-viewport]')
  // Alt held over one wheel step: three separate action calls, so no padding tick scrolls back.
  const key = (type) => ({ type: 'key', id: 'keys', actions: [{ type, value: '\uE00A' }] })
  await perform([key('keyDown')], { release: false })
  await perform([{ type: 'wheel', id: 'wheel', actions: wheelTicks(vx - 100, vy, [-300]) }], { release: false })
  await perform([key('keyUp')], { release: false })
  await settleFrames()
  const zoomed = await inPage(`return document.querySelector('[data-mask-layer]').style.transform`)
  assert.match(zoomed, /^matrix\(1\.8\d*, 0, 0, 1\.8/)
  await shot('mask-zoomed')
  await click('[aria-label="重置视图"]')

  await click('[data-mask-save]')
  // The toast is read as soon as the editor closed: it clears itself after 3 s.
  const savedToast = await waitFor(
    () => inPage(`return s().maskEditorImageId === null && s().maskDraft !== null && String(s().toast && s().toast.message)`),
    { what: 'the save' },
  )
  assert.equal(savedToast, '遮罩已保存')
  const saved = await inPage(
    `const draft = s().maskDraft
     const first = s().inputImages[0]
     const image = await new Promise((resolve) => { const i = new Image(); i.onload = () => resolve(i); i.src = first.dataUrl })
     const mask = await (await fetch(draft.maskDataUrl)).arrayBuffer()
     return { target: draft.targetImageId, firstId: first.id, count: s().inputImages.length, held: first.dataUrl,
              maskHeld: draft.maskDataUrl, maskImageId: draft.maskImageId, maskBytes: mask.byteLength,
              size: [image.naturalWidth, image.naturalHeight] }`,
  )
  assert.equal(saved.target, saved.firstId)
  assert.notEqual(saved.firstId, opened)
  assert.equal(saved.count, 1)
  // Both were stored from their PNG bytes; the composer and the draft hold addresses, no data URL.
  assert.equal(saved.held, `brushloom://localhost/__images__/${encodeURIComponent(saved.firstId)}`)
  assert.equal(saved.maskHeld, `brushloom://localhost/__images__/${encodeURIComponent(saved.maskImageId)}`)
  const [storedPicture, storedMask] = await Promise.all([saved.firstId, saved.maskImageId].map((id) => app.invoke('get_image', { id })))
  assert.equal(storedPicture.value.mimeType, 'image/png')
  assert.equal(storedMask.value.mimeType, 'image/png')
  assert.equal(storedMask.value.source, 'mask')
  assert.equal(readFileSync(storedMask.value.filePath).length, saved.maskBytes)
  assert.deepEqual(saved.size, [1920, 1440])
  editedId = saved.firstId
  savedMaskId = saved.maskImageId
  // The reference tile shows the mask preview in place of the picture, with its badge.
  const tile = await inPage(`const tile = document.querySelector('[data-input-image-index="0"]')
    const picture = tile?.querySelector('img')
    return tile && { text: tile.textContent, showsPreview: !!picture && picture.getAttribute('src') !== s().inputImages[0].dataUrl }`)
  assert.ok(tile, 'the first reference tile')
  assert.match(tile.text, /遮罩/)
  assert.equal(tile.showsPreview, true)

  // Reopened, the editor shows the saved strokes; cancelling keeps the draft.
  await openEditor(editedId)
  assert.deepEqual(await maskCanvasAlpha(INSIDE), INSIDE.map(() => 0))
  assert.deepEqual(await maskCanvasAlpha(OUTSIDE), OUTSIDE.map(() => 255))
  await click('[aria-label="取消"]')
  assert.equal(await inPage(`return s().maskEditorImageId === null && s().maskDraft.targetImageId`), editedId)

  // A second reference, a JPEG that goes up as the file it is.
  const secondId = await inPage(
    `const canvas = document.createElement('canvas')
     canvas.width = 600
     canvas.height = 400
     const c = canvas.getContext('2d')
     c.fillStyle = '#0ea5e9'
     c.fillRect(0, 0, 600, 400)
     const dataUrl = canvas.toDataURL('image/jpeg', 0.8)
     const id = await h.storeImage(dataUrl, 'upload', s().settings.localImageDirectory)
     s().addInputImage({ id, dataUrl })
     return id`,
  )

  // Submit: the provider gets the prepared PNG first, the second reference and the mask.
  const taskId = await inPage(`s().setParams({ n: 3 }); await h.submitTask(); return s().tasks[0] && s().tasks[0].id`)
  assert.ok(taskId, 'a task was created')
  const task = await waitFor(
    () => inPage(`const t = s().tasks.find((task) => task.id === args[0]); return t && t.status !== 'running' && t`, [taskId]),
    { timeout: 30000, what: 'the task to end' },
  )
  assert.equal(task.status, 'done', task.error)
  assert.equal(task.maskTargetImageId, editedId)
  assert.deepEqual(task.inputImageIds, [editedId, secondId])
  outputIds = task.outputImages
  const edit = provider.requests.find((request) => request.url === '/v1/images/edits')
  assert.ok(edit, `provider calls: ${provider.urls()}`)
  const parts = edit.files()
  assert.deepEqual(parts.map((part) => [part.name, part.type]), [['image[]', 'image/png'], ['image[]', 'image/jpeg'], ['mask', 'image/png']])
  assert.deepEqual(pngSize(parts[0].bytes), [1920, 1440])
  const stored = await app.invoke('get_image', { id: editedId })
  assert.deepEqual(parts[0].bytes, readFileSync(stored.value.filePath))
  const second = await app.invoke('get_image', { id: secondId })
  assert.deepEqual(parts[1].bytes, readFileSync(second.value.filePath))
  const mask = await app.invoke('get_image', { id: task.maskImageId })
  assert.deepEqual(parts[2].bytes, readFileSync(mask.value.filePath))
  // The run sent the mask stored at the save, byte for byte: nothing encoded it again.
  assert.equal(task.maskImageId, savedMaskId)
  assert.deepEqual(pngSize(parts[2].bytes), [1920, 1440])
  const maskBase64 = parts[2].bytes.toString('base64')
  assert.deepEqual(await alphaAt(maskBase64, INSIDE), INSIDE.map(() => 0))
  assert.deepEqual(await alphaAt(maskBase64, OUTSIDE), OUTSIDE.map(() => 255))
})

test('a new draft on the edited image: saved strokes come back, 移除遮罩 removes the draft', async () => {
  assert.ok(editedId, 'needs the first test')
  // The finished edit used up the draft.
  assert.equal(await inPage(`return s().maskDraft`), null)
  await openEditor(editedId)
  const [[x0, y0], [x1, y1]] = await canvasToClient([[200, 200], [1700, 1200]])
  await mouse([move(x0, y0), { type: 'pointerDown', button: 0 }, move(x1, y1, 120), { type: 'pointerUp', button: 0 }])
  await click('[data-mask-save]')
  await waitFor(() => inPage(`return s().maskEditorImageId === null && s().maskDraft !== null`), { what: 'the save' })
  // The prepared PNG is already at its editing size: the image keeps its id.
  assert.equal(await inPage(`return s().maskDraft.targetImageId`), editedId)

  await openEditor(editedId)
  assert.deepEqual(await maskCanvasAlpha([[200, 200], [950, 700], [1700, 1200]]), [0, 0, 0])
  assert.deepEqual(await maskCanvasAlpha([[1700, 200], [200, 1200]]), [255, 255])
  await click('[data-mask-remove]')
  await waitFor(() => inPage(`return !!document.querySelector('[role="alertdialog"]')`), { what: 'the confirm dialog' })
  await settleFrames()
  await shot('mask-remove-dialog')
  const confirm = await inPage(
    `const buttons = [...document.querySelectorAll('[role="alertdialog"] button')]
     const index = buttons.findIndex((button) => button.textContent.trim() === '确认')
     if (index >= 0) buttons[index].setAttribute('data-e2e-confirm', '')
     return index`,
  )
  assert.ok(confirm >= 0)
  await click('[data-e2e-confirm]')
  const after = await inPage(`return { draft: s().maskDraft, editor: s().maskEditorImageId, toast: s().toast && s().toast.message }`)
  assert.deepEqual(after, { draft: null, editor: null, toast: '已移除遮罩' })
})

test('the viewer zooms with the wheel, browses with wrap-around and closes with Escape', async () => {
  assert.equal(outputIds?.length, 3, 'needs the outputs of the first test')
  // The edited reference: the task's mask lies over it.
  await inPage(`s().setLightboxImageId(args[0])`, [editedId])
  await waitFor(() => inPage(`return !!document.querySelector('[data-mask-overlay]')`), { what: 'the mask overlay' })
  await settleFrames()
  await shot('viewer-mask-overlay')
  await inPage(`s().setLightboxImageId(args[0], args)`, outputIds)
  await waitFor(() => inPage(`return document.querySelector('[data-lightbox-root] img[data-image-id]')?.complete === true`), { what: 'the viewer' })
  await settleFrames()
  assert.equal(await inPage(`return document.querySelector('[data-viewer-counter]').textContent`), '1 / 3')
  assert.equal(
    await inPage(`return document.querySelector('[data-lightbox-root] img[data-image-id]').getAttribute('src')`),
    `brushloom://localhost/__images__/${encodeURIComponent(outputIds[0])}`,
  )
  await shot('viewer-counter')

  const [x, y] = await centreOf('[data-lightbox-root] img[data-image-id]')
  await perform([{ type: 'wheel', id: 'wheel', actions: wheelTicks(x + 60, y, [-100, -100, -100]) }], { release: false })
  const seen = []
  await waitFor(
    () =>
      inPage(`return [document.querySelector('[data-zoom-indicator]')?.textContent, document.querySelector('[data-viewer-content]').style.transform]`).then(
        ([text, transform]) => {
          seen.push(`${text} ${transform}`)
          return text === '152%'
        },
      ),
    { what: 'the zoom indicator to read 152%', timeout: 3000 },
  ).catch((error) => {
    throw new Error(`${error.message}; seen: ${[...new Set(seen)].join(' | ')}`)
  })
  await settleFrames()
  await shot('viewer-zoomed')
  // Back to whole (double click), then browse.
  await mouse([move(x, y), { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }])
  await waitFor(() => inPage(`return document.querySelector('[data-viewer-content]').style.transform`).then((t) => t.endsWith('scale(1)')), {
    what: 'the view to return to whole',
  })

  const shown = []
  for (let step = 0; step < 3; step += 1) {
    await perform([{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: '\uE014' }, { type: 'keyUp', value: '\uE014' }] }])
    shown.push(await waitFor(() => inPage(`return s().lightboxImageId`).then((id) => id !== (shown.at(-1) ?? outputIds[0]) && id), { what: 'the next image' }))
  }
  assert.deepEqual(shown, [outputIds[1], outputIds[2], outputIds[0]])
  await waitFor(() => inPage(`return document.querySelector('[data-lightbox-root] img[data-image-id]')?.getAttribute('data-image-id')`).then((id) => id === outputIds[0]), {
    what: 'the first image again',
  })
  await perform([{ type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: '\uE00C' }, { type: 'keyUp', value: '\uE00C' }] }])
  await waitFor(() => inPage(`return s().lightboxImageId === null && !document.querySelector('[data-lightbox-root]')`), { what: 'the viewer to close' })
})

test('right-click 复制 puts a PNG of the same size on the desktop clipboard; 下载 saves into Downloads', async () => {
  assert.equal(outputIds?.length, 3, 'needs the outputs of the first test')
  await inPage(`s().setLightboxImageId(args[0], args)`, outputIds)
  await waitFor(() => inPage(`return document.querySelector('[data-lightbox-root] img[data-image-id]')?.complete === true`), { what: 'the viewer' })
  const size = await inPage(`const i = document.querySelector('[data-lightbox-root] img[data-image-id]'); return [i.naturalWidth, i.naturalHeight]`)
  const [x, y] = await centreOf('[data-lightbox-root] img[data-image-id]')
  // A right click through the X server, as a mouse makes it: the driver's synthetic release of the
  // right button arrives as a left-button release and click, which no mouse produces.
  const [screenX, screenY] = await inPage(
    `return [window.screenX + args[0], window.screenY + window.outerHeight - window.innerHeight + args[1]]`, [x, y])
  const rightClick = () => execFileSync('xdotool', ['mousemove', String(Math.round(screenX)), String(Math.round(screenY)), 'sleep', '0.1', 'click', '3'], {
    env: { ...process.env, DISPLAY: xvfb.display },
    timeout: 10000,
  })

  rightClick()
  await waitFor(() => inPage(`return !!document.querySelector('[role="menu"]')`), { what: 'the context menu' })
  await settleFrames()
  await shot('viewer-context-menu')
  await click('[role="menu"] button:nth-child(1)')
  await waitFor(() => inPage(`return s().toast && s().toast.message`).then((message) => message === '图片已复制' || message === '复制失败'), {
    what: 'the copy to end',
  })
  assert.equal(await inPage(`return s().toast.message`), '图片已复制')
  const clipboard = execFileSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], {
    env: { ...process.env, DISPLAY: xvfb.display },
    timeout: 10000,
  })
  assert.deepEqual(pngSize(clipboard), size)
  // Choosing from the menu leaves the viewer open.
  assert.notEqual(await inPage(`return s().lightboxImageId`), null)

  rightClick()
  await waitFor(() => inPage(`return !!document.querySelector('[role="menu"]')`), { what: 'the context menu' })
  await click('[role="menu"] button:nth-child(2)')
  const downloads = join(user.home, 'Downloads')
  const files = await waitFor(() => {
    const names = readdirSync(downloads).filter((name) => /^image-\d+\.png$/.test(name))
    return names.length > 0 && names.every((name) => readFileSync(join(downloads, name)).length > 0) && names
  }, { what: 'the download', timeout: 20000 })
  assert.equal(files.length, 1)
  assert.deepEqual(pngSize(readFileSync(join(downloads, files[0]))), size)
  const shownFile = await app.invoke('get_image', { id: await inPage(`return s().lightboxImageId`) })
  // The download carries the prompt in its metadata; the picture data is the stored file's, byte for byte.
  const saved = readFileSync(join(downloads, files[0]))
  const storedBytes = readFileSync(shownFile.value.filePath)
  assert.ok(pngChunks(saved, 'IDAT').equals(pngChunks(storedBytes, 'IDAT')), 'the stored picture data')
  assert.ok(pngChunks(saved, 'iTXt').includes('XML:com.adobe.xmp'), 'an XMP packet')
  assert.ok(pngChunks(saved, 'iTXt').includes('Brushloom Studio'), 'the creator tool')
  // The host writes the file itself and names it.
  assert.equal(await inPage(`return s().toast.message`), `已下载 ${files[0]}`)
})

test('the viewer shows a 24 MB PNG by address, decoded before it appears', async () => {
  const png = noisePng(2900, 2900)
  assert.ok(png.length > 24_000_000)
  const stored = await app.invoke('store_image_from_data_url', {
    request: { dataUrl: `data:image/png;base64,${png.toString('base64')}`, source: 'upload' },
  })
  assert.ok(stored.ok, stored.error)
  const id = stored.value.id
  // The viewer opens only once the picture is decoded: the image is complete when it appears.
  const opened = await inPage(
    `s().setLightboxImageId(null)
     while (document.querySelector('[data-lightbox-root]')) await new Promise((resolve) => requestAnimationFrame(resolve))
     s().setLightboxImageId(args[0])
     for (;;) {
       const image = document.querySelector('[data-lightbox-root] img[data-image-id]')
       if (image) return { complete: image.complete, width: image.naturalWidth, height: image.naturalHeight, src: image.getAttribute('src') }
       await new Promise((resolve) => requestAnimationFrame(resolve))
     }`,
    [id],
  )
  assert.deepEqual(opened, { complete: true, width: 2900, height: 2900, src: `brushloom://localhost/__images__/${encodeURIComponent(id)}` })
  await settleFrames()
  await shot('viewer-24mb')

  await inPage(`s().setLightboxImageId(null)`)
})
