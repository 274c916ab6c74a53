// The keyboard paths in the real window, light and dark: the settings dialog opened from the gear
// by keyboard holds Tab and Shift+Tab inside and hands focus back to the gear on Escape; the
// gallery is one Tab stop with arrow keys between cards, Enter opens the detail view (focus
// inside), Escape gives focus back to the card, Space selects it. Screenshots of the focused
// states go to the temporary screenshot folder.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startXvfb, makeUserHome, launchApp, waitFor, inPage } from './harness.mjs'
import { ui, KEYS } from './ui.mjs'

const ARROW = { left: '\uE012', up: '\uE013', right: '\uE014', down: '\uE015' }
const SHIFT = '\uE008'

let xvfb
before(async () => {
  xvfb = await startXvfb()
})
after(() => xvfb?.stop())

async function keys(app, ...sequence) {
  const actions = []
  for (const key of sequence) {
    if (Array.isArray(key)) {
      // A chord: all down in order, then up in reverse.
      for (const k of key) actions.push({ type: 'keyDown', value: k })
      for (const k of [...key].reverse()) actions.push({ type: 'keyUp', value: k })
    } else {
      actions.push({ type: 'keyDown', value: key }, { type: 'keyUp', value: key })
    }
  }
  await app.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] })
  await app.command('DELETE', '/actions')
}

// What has focus: a card's task id, else the control's label, alternative text or text, and whether it sits in a dialog.
const focused = (app) =>
  app.execute(`const e = document.activeElement
    if (!e || e === document.body) return { name: null, inDialog: false }
    return { name: e.dataset.taskId ?? e.getAttribute('aria-label') ?? e.getAttribute('alt') ?? e.textContent.trim(), inDialog: !!e.closest('[role="dialog"]'), focusVisible: e.matches(':focus-visible') }`)

async function shot(app, scheme, name) {
  await ui(app).painted()
  await ui(app).screenshot(`keyboard-${scheme}-${name}`)
}

// One card per call: a loaded machine takes its time over each stored picture.
const SEED_ONE = `const host = window.__BRUSHLOOM_HOST__
  const index = args[0]
  const canvas = document.createElement('canvas')
  canvas.width = 64
  canvas.height = 48
  const context = canvas.getContext('2d')
  const params = { size: 'auto', quality: 'auto', output_format: 'png', output_compression: null, moderation: 'auto', n: 1, geminiVariant: 'flash', geminiAspectRatio: '1:1', geminiResolution: '2k' }
  const now = Date.now()
  {
    context.fillStyle = 'hsl(' + index * 40 + ' 70% 50%)'
    context.fillRect(0, 0, 64, 48)
    const image = await host.invoke('store_image_from_data_url', { request: { dataUrl: canvas.toDataURL('image/png'), source: 'generated' } })
    await host.invoke('put_task', { task: { id: 'k' + index, prompt: 'keyboard card ' + index, params, actualParams: params,
      apiProvider: 'backend', apiProviderType: 'openai', apiProfileId: 'default-backend', apiProfileName: '默认配置', apiModel: 'gpt-image-2',
      inputImageIds: [], maskTargetImageId: null, maskImageId: null, outputImages: [image.id], status: 'done', error: null,
      createdAt: now - index * 1000, finishedAt: now - index * 1000 + 500, elapsed: 500, isFavorite: false, falRecoverable: false, customRecoverable: false } })
  }`

for (const scheme of ['light', 'dark']) {
  test(`settings and the gallery by keyboard (${scheme})`, async () => {
    const user = makeUserHome()
    const app = await launchApp({ display: xvfb.display, user, extraEnv: scheme === 'dark' ? { GTK_THEME: 'Adwaita:dark' } : {} })
    try {
      await app.settle()
      for (let index = 0; index < 8; index += 1) await inPage(app, SEED_ONE, [index])
      await app.execute('location.reload()')
      await app.waitForBridge()
      await app.settle()
      await waitFor(() => app.execute(`return document.querySelectorAll('[role="gridcell"]').length === 8`), { what: 'eight cards' })
      await app.execute('document.activeElement?.blur(); window.focus()')

      // Tab from the top of the page reaches the gear before anything under the header.
      for (let i = 0; i < 4 && (await focused(app)).name !== '设置'; i += 1) await keys(app, KEYS.tab)
      assert.equal((await focused(app)).name, '设置')
      await shot(app, scheme, 'gear')
      await keys(app, KEYS.enter)
      await waitFor(() => app.execute(`return !!document.querySelector('[role="dialog"][aria-labelledby="settings-title"]')`), { what: 'settings' })
      const first = await focused(app)
      assert.deepEqual([first.name, first.inDialog], ['关闭', true])
      await shot(app, scheme, 'settings-open')
      // Every Tab and Shift+Tab stays in the dialog; a full round comes back to the close button.
      const count = await app.execute(`return [...document.querySelectorAll('[role="dialog"] button, [role="dialog"] input, [role="dialog"] [tabindex="0"]')]
        .filter((e) => !e.disabled && e.tabIndex >= 0 && e.checkVisibility()).length`)
      const seen = []
      for (let i = 0; i < count; i += 1) {
        await keys(app, KEYS.tab)
        const now = await focused(app)
        assert.equal(now.inDialog, true, `Tab ${i + 1} left the dialog for ${now.name}`)
        seen.push(now.name)
      }
      assert.equal(seen.at(-1), '关闭', `a round of ${count} Tabs: ${seen.join(', ')}`)
      await keys(app, [SHIFT, KEYS.tab])
      const back = await focused(app)
      assert.equal(back.inDialog, true, `Shift+Tab from the first control left the dialog for ${back.name}`)
      assert.equal(back.name, seen.at(-2))
      await keys(app, KEYS.tab)
      assert.equal((await focused(app)).name, '关闭')
      // The tabs: the chosen one (API at first) is the Tab stop; Down moves to the next tab and chooses it.
      await keys(app, KEYS.tab)
      assert.equal((await focused(app)).name, 'API')
      await keys(app, ARROW.down)
      assert.equal((await focused(app)).name, '数据')
      assert.equal(await app.execute(`return document.querySelector('#settings-tab-data').getAttribute('aria-selected')`), 'true')
      await shot(app, scheme, 'settings-tabs')
      await keys(app, KEYS.escape)
      await waitFor(() => app.execute(`return !document.querySelector('[aria-labelledby="settings-title"]')`), { what: 'settings to close' })
      await waitFor(async () => (await focused(app)).name === '设置', { what: 'focus back on the gear' })

      // Into the grid: one Tab stop, on the first card.
      for (let i = 0; i < 40 && (await focused(app)).name !== 'k0'; i += 1) await keys(app, KEYS.tab)
      assert.equal((await focused(app)).name, 'k0')
      await keys(app, ARROW.right, ARROW.down)
      const card = await focused(app)
      assert.deepEqual([card.name, card.focusVisible], ['k4', true])
      await shot(app, scheme, 'card')
      await keys(app, KEYS.enter)
      await waitFor(() => inPage(app, `return s().detailTaskId === 'k4'`), { what: 'the detail view' })
      await waitFor(async () => (await focused(app)).inDialog, { what: 'focus in the detail view' })
      // The picture opens the viewer by keyboard; Escape closes it and focus is back on the picture.
      for (let i = 0; i < 30 && (await focused(app)).name !== '查看大图'; i += 1) await keys(app, KEYS.tab)
      assert.equal((await focused(app)).name, '查看大图')
      await shot(app, scheme, 'detail-picture')
      await keys(app, KEYS.enter)
      await waitFor(() => inPage(app, `return s().lightboxImageId !== null && !!document.querySelector('[data-lightbox-root]')`), { what: 'the viewer' })
      await keys(app, KEYS.escape)
      await waitFor(async () => (await focused(app)).name === '查看大图', { what: 'focus back on the picture' })
      await keys(app, KEYS.escape)
      await waitFor(() => inPage(app, `return s().detailTaskId === null`), { what: 'the detail view to close' })
      await waitFor(async () => (await focused(app)).name === 'k4', { what: 'focus back on the card' })
      await keys(app, ' ', ARROW.left, ' ')
      assert.deepEqual(await inPage(app, `return s().selectedTaskIds`), ['k4', 'k3'])
      await shot(app, scheme, 'selected')
      await keys(app, KEYS.escape)
      assert.deepEqual(await inPage(app, `return s().selectedTaskIds`), [])
    } finally {
      await app.quit()
      user.remove()
    }
  })
}
