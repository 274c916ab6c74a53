// How the window looks and reads where it counts for a first-time user: the page knows how it is
// painted; painted in software (no GPU, no backdrop blur) the settings card over a full gallery
// shows none of the text behind it, light and dark; dates read the zh-CN way and Latin text uses
// the Noto face whatever the process locale says; number fields have no engine spinners.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, waitFor } from './harness.mjs'
import { screenshotDir } from './ui.mjs'

let xvfb
after(() => xvfb?.stop())

const state = (app, expression) => app.execute(`const s = window.__BRUSHLOOM_AUTOMATION__.store.getState(); return ${expression}`)
const painted = (app, ms = 400) =>
  app.executeAsync(`const done = arguments[0]
    document.fonts.ready.then(() => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => done())), ${ms}))`)

// The X screen's pixels in a box of the window (RGB rows). WebDriver's own screenshot is not
// used: it may never return while WebKit paints without composited layers.
async function grab(app, { x, y, width, height }) {
  const origin = await app.execute('return [window.screenX, window.screenY]')
  const crop = `${width}x${height}+${Math.round(x + origin[0])}+${Math.round(y + origin[1])}`
  return execFileSync('import', ['-display', xvfb.display, '-window', 'root', '-crop', crop, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 })
}

function savePng(name) {
  mkdirSync(screenshotDir, { recursive: true })
  const file = join(screenshotDir, `${name}.png`)
  execFileSync('import', ['-display', xvfb.display, '-window', 'root', '-crop', '1280x820+0+0', file])
  return file
}

// A history whose cards are full of text, written through the host and restored by a reload.
async function seedTextHistory(app, count) {
  const seeded = await app.executeAsync(`const done = arguments[0]
  ;(async () => {
    const host = window.__BRUSHLOOM_HOST__
    const now = Date.now()
    const params = { size: 'auto', quality: 'auto', output_format: 'png', output_compression: null, moderation: 'auto', n: 1, geminiVariant: 'flash', geminiAspectRatio: '1:1', geminiResolution: '2k' }
    for (let index = 0; index < ${count}; index += 1) {
      await host.invoke('put_task', { task: {
        id: 'look-' + String(index).padStart(2, '0'),
        prompt: '雨夜霓虹街头的橘猫 cinematic neon street cat, 35mm, shallow depth of field ' + index,
        params, apiProvider: 'backend', apiProviderType: 'openai', apiProfileId: 'default-backend', apiProfileName: '默认配置',
        apiModel: 'gpt-image-2', inputImageIds: [], maskTargetImageId: null, maskImageId: null, outputImages: [],
        status: 'error', error: 'upstream 502 Bad Gateway', createdAt: now - index * 1000, finishedAt: now - index * 1000 + 5000,
        elapsed: 5000, isFavorite: false, falRecoverable: false, customRecoverable: false,
      } })
    }
    done(null)
  })().catch((e) => done(String(e)))`)
  assert.equal(seeded, null)
  await app.execute('location.reload()')
  await app.waitForBridge()
  await waitFor(() => state(app, `s.tasks.length === ${count}`), { what: 'the restored history' })
}

test('the page reports how the host paints it', async () => {
  xvfb ??= await startXvfb()
  for (const [setting, mode] of [['on', 'composited'], ['off', 'software']]) {
    const user = makeUserHome()
    const app = await launchApp({ display: xvfb.display, user, extraEnv: { BRUSHLOOM_HARDWARE_ACCELERATION: setting } })
    try {
      assert.equal(await app.execute('return document.documentElement.dataset.painting'), mode)
      // and the page styles from it: the header is opaque only in software
      const header = await app.execute('return getComputedStyle(document.querySelector("header")).backgroundColor')
      assert.equal(/\/ 0\.|rgba\(/.test(header), mode === 'composited', header)
    } finally {
      await app.quit()
      user.remove()
    }
  }
})

for (const scheme of ['light', 'dark']) {
  test(`painted in software, ${scheme}: no text behind shows through the settings card; dates, fonts and number fields`, async () => {
    xvfb ??= await startXvfb()
    const user = makeUserHome()
    // A process locale other than Chinese: the page must not follow it.
    const extraEnv = { BRUSHLOOM_HARDWARE_ACCELERATION: 'off', LANG: 'en_US.UTF-8', LC_ALL: 'en_US.UTF-8', LANGUAGE: 'en_US' }
    if (scheme === 'dark') extraEnv.GTK_THEME = 'Adwaita:dark'
    const app = await launchApp({ display: xvfb.display, user, extraEnv })
    try {
      assert.equal(await app.execute('return matchMedia("(prefers-color-scheme: dark)").matches'), scheme === 'dark')
      await seedTextHistory(app, 24)
      await app.settle()

      // Dates: the field shows 2026/12/16. Its text lives in the engine's own shadow tree, so it
      // is compared, by pixels, with text fields of the same look showing each order.
      const boxes = await app.execute(`
        const date = document.querySelector('input[type=date]')
        const tray = document.createElement('div')
        tray.id = 'date-tray'
        tray.style.cssText = 'position:fixed;left:20px;top:300px;z-index:9999;display:flex;flex-direction:column;gap:12px;padding:12px;background:var(--bl-canvas)'
        const shown = date.cloneNode()
        shown.value = '2026-12-16'
        tray.append(shown)
        for (const text of ['2026/12/16', '12/16/2026']) {
          const field = document.createElement('input')
          field.className = date.className
          field.style.width = getComputedStyle(date).width
          field.value = text
          tray.append(field)
        }
        document.body.append(tray)
        return [...tray.children].map((e) => { const r = e.getBoundingClientRect(); return { x: r.left + 6, y: r.top + 6, width: Math.floor(r.width * 0.6), height: Math.floor(r.height - 12) } })`)
      await painted(app)
      const [date, zh, us] = await Promise.all(boxes.map((box) => grab(app, box)))
      const distance = (a, b) => {
        // the inner field may sit a pixel or two off the text field's text: best of small shifts
        const { width, height } = boxes[0]
        let best = Infinity
        for (let dx = -3; dx <= 3; dx += 1) {
          for (let dy = -2; dy <= 2; dy += 1) {
            let sum = 0
            for (let y = 2; y < height - 2; y += 1) {
              for (let x = 3; x < width - 3; x += 1) {
                for (let c = 0; c < 3; c += 1) sum += Math.abs(a[(y * width + x) * 3 + c] - b[((y + dy) * width + x + dx) * 3 + c])
              }
            }
            best = Math.min(best, sum)
          }
        }
        return best
      }
      const [toZh, toUs] = [distance(date, zh), distance(date, us)]
      assert.ok(toZh < toUs * 0.6, `the date field reads like 2026/12/16 (distance ${toZh}) rather than 12/16/2026 (${toUs})`)
      await app.execute(`document.getElementById('date-tray').remove()`)
      assert.equal(await app.execute('return navigator.language'), 'zh-CN')

      // Latin letters come from the Noto CJK face (its own Latin), not from DejaVu Sans.
      const widths = await app.execute(`
        const measure = (family) => { const c = document.createElement('canvas').getContext('2d'); c.font = '14px ' + family; return c.measureText('Brushloom Studio settings 2026').width }
        return { page: measure(getComputedStyle(document.body).fontFamily), noto: measure('"Noto Sans CJK SC"'), dejavu: measure('"DejaVu Sans"') }`)
      assert.notEqual(widths.noto, widths.dejavu)
      assert.equal(widths.page, widths.noto, JSON.stringify(widths))

      // Every number field, in the composer and the settings, without the engine's spinners.
      await state(app, 's.setShowSettings(true)')
      await waitFor(() => app.execute(`return [...document.querySelectorAll('[role=dialog] span')].some((e) => e.textContent === '已连接')`), { what: 'the service' })
      const appearances = await app.execute(`return [...document.querySelectorAll('input[type=number]')].map((e) => getComputedStyle(e).appearance)`)
      assert.ok(appearances.length >= 3, JSON.stringify(appearances))
      assert.deepEqual(new Set(appearances), new Set(['textfield']))

      // The settings card over the gallery, then over nothing: the same pixels.
      await app.execute('document.activeElement?.blur()')
      await painted(app, 600)
      const card = await app.execute(`const r = document.querySelector('[role=dialog]').getBoundingClientRect()
        // inside its rounded corners, and short of the panel's scroll bar, which fades on its own
        return { x: Math.ceil(r.left) + 8, y: Math.ceil(r.top) + 8, width: Math.floor(r.width) - 32, height: Math.floor(r.height) - 16 }`)
      const overGallery = await grab(app, card)
      savePng(`software-settings-over-gallery-${scheme}`)
      await app.execute(`const style = document.createElement('style'); style.id = 'no-gallery'
        style.textContent = 'main, header:not([role=dialog] *), [data-input-bar] { visibility: hidden !important }'; document.head.append(style)`)
      await painted(app)
      const overNothing = await grab(app, card)
      // Text seen through a panel of 86 % opacity moves its pixels by 30 levels and more; a few
      // levels come from antialiasing that differs between frames.
      let differing = 0
      for (let i = 0; i < overGallery.length; i += 3) {
        if (Math.max(...[0, 1, 2].map((c) => Math.abs(overGallery[i + c] - overNothing[i + c]))) > 16) differing += 1
      }
      assert.equal(differing, 0, `${differing} pixels of the card change with what is behind it`)
      // and the card really is over the gallery's text: the gallery's own pixels differ
      const beside = { x: 4, y: card.y, width: card.x - 8, height: 200 }
      await app.execute(`document.getElementById('no-gallery').remove()`)
      await painted(app)
      const galleryBeside = await grab(app, beside)
      await app.execute(`const style = document.createElement('style'); style.id = 'no-gallery'
        style.textContent = 'main, header:not([role=dialog] *), [data-input-bar] { visibility: hidden !important }'; document.head.append(style)`)
      await painted(app)
      assert.notDeepEqual(galleryBeside, await grab(app, beside))
    } finally {
      await app.quit()
      user.remove()
    }
  })
}
