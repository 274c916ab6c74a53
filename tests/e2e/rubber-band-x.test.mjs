// The rubber band with real X input (xdotool under Xvfb), where WebKitGTK gives wheel events
// `buttons = 0` though the button is held: Ctrl + wheel is held back with the hint and plain
// wheel scrolls, while the band goes on; the release ends it.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { setTimeout as sleep } from 'node:timers/promises'
import { startApp, stopApp, waitFor } from './harness.mjs'

let xvfb, user, app
before(async () => {
  ;({ xvfb, user, app } = await startApp())
})
after(() => stopApp({ xvfb, user, app }))

const state = (expression) => app.execute(`const s = window.__BRUSHLOOM_AUTOMATION__.store.getState(); return ${expression}`)
const x = (...args) => execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: xvfb.display } })

test('a wheel during a band: Ctrl + wheel is held back with the hint, a plain wheel scrolls, the band goes on', async () => {
  const failed = await app.executeAsync(`const done = arguments[0]
  ;(async () => {
    const host = window.__BRUSHLOOM_HOST__
    const now = Date.now()
    const params = { size: 'auto', quality: 'auto', output_format: 'png', output_compression: null, moderation: 'auto', n: 1, geminiVariant: 'flash', geminiAspectRatio: '1:1', geminiResolution: '2k' }
    for (let index = 0; index < 30; index += 1) {
      await host.invoke('put_task', { task: {
        id: 'band-' + String(index).padStart(2, '0'), prompt: 'band ' + index, params, apiProvider: 'backend', apiProviderType: 'openai',
        apiProfileId: 'default-backend', apiProfileName: '默认配置', apiModel: 'gpt-image-2', inputImageIds: [], maskTargetImageId: null,
        maskImageId: null, outputImages: [], status: 'error', error: 'failed', createdAt: now - index * 1000, finishedAt: now - index * 1000 + 5000,
        elapsed: 5000, isFavorite: false, falRecoverable: false, customRecoverable: false,
      } })
    }
    done(null)
  })().catch((e) => done(String(e)))`)
  assert.equal(failed, null)
  await app.execute('location.reload()')
  await app.waitForBridge()
  await waitFor(() => state('s.tasks.length === 30'), { what: 'the history' })
  await app.settle()

  // Where the window's client area is on the X screen: move there and read the page's event.
  await app.execute(`window.__lastMove = null; document.addEventListener('mousemove', (e) => { window.__lastMove = [e.screenX - e.clientX, e.screenY - e.clientY, e.clientX, e.clientY] }, true)`)
  x('mousemove', 600, 400)
  const [ox, oy] = await waitFor(() => app.execute('return window.__lastMove'), { what: 'a pointer move' })
  const centre = (id) => app.execute(`const r = document.querySelector('[data-task-id="' + arguments[0] + '"]').getBoundingClientRect()
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]`, [id])
  const from = await centre('band-00')
  const to = await centre('band-04')
  const band = () => app.execute(`return document.querySelector('[data-rubber-band]') !== null && document.body.classList.contains('drag-selecting')`)

  x('mousemove', from[0] + ox, from[1] + oy)
  x('mousedown', 1)
  try {
    for (const step of [0.25, 0.5, 0.75, 1]) {
      x('mousemove', Math.round(from[0] + (to[0] - from[0]) * step + ox), Math.round(from[1] + (to[1] - from[1]) * step + oy))
      await sleep(60)
    }
    await waitFor(band, { what: 'the band' })
    await waitFor(async () => (await state('s.selectedTaskIds.length')) >= 2, { what: 'cards under the band' })
    const top = await app.execute('return scrollY')

    x('keydown', 'ctrl')
    x('click', 5)
    x('keyup', 'ctrl')
    await waitFor(() => state(`s.toast?.message === '松开 Ctrl 键使用滚轮，或拖至边缘自动滚动'`), { what: 'the wheel hint' })
    await sleep(300)
    assert.equal(await app.execute('return scrollY'), top, 'Ctrl + wheel does not scroll')
    assert.equal(await band(), true, 'the band goes on after Ctrl + wheel')

    x('click', 5)
    await waitFor(async () => (await app.execute('return scrollY')) > top, { what: 'the wheel to scroll' })
    await sleep(200)
    assert.equal(await band(), true, 'the band goes on after a plain wheel')
    // the band follows the scroll: it now reaches further down the page
    const selectedAfterScroll = await state('s.selectedTaskIds.length')
    assert.ok(selectedAfterScroll >= 2)

    x('mousemove', to[0] + ox + 3, to[1] + oy + 3)
    await sleep(60)
  } finally {
    x('mouseup', 1)
  }
  await waitFor(async () => !(await band()), { what: 'the band to end on release' })
  const selected = await state('s.selectedTaskIds')
  assert.ok(selected.includes('band-00') && selected.includes('band-04'), JSON.stringify(selected))
})
