// axe-core, loaded from the page's development packages, runs in the real window on every screen a
// person meets: the empty app, settings on each tab (and with the profile list open), a gallery of mixed task states with a
// selection, the detail view of a done and of a failed task, the viewer, the mask editor and the
// size picker — once in light and once in dark. Any critical or serious violation, and the landmark
// and heading rules below, fail, listed by screen, rule and element. Counts per screen are printed
// either way; screenshots of each screen go to the temporary screenshot folder.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, waitFor, inPage, repoRoot, saveProfiles } from './harness.mjs'
import { ui } from './ui.mjs'

const axeSource = readFileSync(join(repoRoot, 'web', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8')
const BLOCKING = new Set(['critical', 'serious'])
// Minor by axe's measure, but every screen passes them, so a regression fails too: one heading of
// the first level, headings in order, all content inside landmarks, one page banner.
const ALSO_BLOCKING = new Set(['page-has-heading-one', 'heading-order', 'region', 'landmark-no-duplicate-banner', 'landmark-unique'])
const blocks = (v) => BLOCKING.has(v.impact) || ALSO_BLOCKING.has(v.id)

let xvfb
before(async () => {
  xvfb = await startXvfb()
})
after(() => xvfb?.stop())

// Runs axe on the whole document as it is now; returns every violation with its nodes.
async function audit(app) {
  const loaded = await app.execute(`if (!window.axe) { ${axeSource}\n }
    return typeof window.axe === 'object' && window.axe.version`)
  assert.match(String(loaded), /^4\./, 'axe-core 4.x in the page')
  const answer = await app.executeAsync(`const done = arguments[0]
    window.axe.run(document, { resultTypes: ['violations'] }).then(
      (result) => done({ ok: true, violations: result.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary, html: n.html.slice(0, 160) })),
      })) }),
      (error) => done({ ok: false, error: String(error) }))`)
  assert.ok(answer.ok, answer.error)
  return answer.violations
}

async function frames(app, ms = 400) {
  await app.executeAsync(`const done = arguments[0]
    document.fonts.ready.then(() => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => done())), ${ms}))`)
}

// History with every look a card can have: done with one and with several outputs, a mask edit,
// failed, reconnecting, interrupted (running when the page loaded) and a favourite.
const SEED = `const host = window.__BRUSHLOOM_HOST__
  const image = async (colour, width, height) => {
    const canvas = document.createElement('canvas')
    canvas.width = width
    canvas.height = height
    const context = canvas.getContext('2d')
    context.fillStyle = colour
    context.fillRect(0, 0, width, height)
    return host.invoke('store_image_from_data_url', { request: { dataUrl: canvas.toDataURL('image/png'), source: 'generated' } })
  }
  const params = { size: '1536x1024', quality: 'high', output_format: 'png', output_compression: null, moderation: 'auto', n: 1, geminiVariant: 'flash', geminiAspectRatio: '1:1', geminiResolution: '2k' }
  const a = await image('#0ea5e9', 96, 64)
  const b = await image('#f97316', 64, 96)
  const c = await image('#84cc16', 80, 80)
  const mask = await image('#000000', 96, 64)
  const now = Date.now()
  const base = { apiProvider: 'backend', apiProviderType: 'openai', apiProfileId: 'default-backend', apiProfileName: '默认配置',
    apiModel: 'gpt-image-2', inputImageIds: [], maskTargetImageId: null, maskImageId: null, falRecoverable: false, customRecoverable: false, isFavorite: false }
  const tasks = [
    { ...base, id: 'done-many', prompt: 'a lighthouse on a cliff at dawn, three takes', params: { ...params, n: 3 }, actualParams: { ...params, n: 3, size: '1024x1024' },
      outputImages: [a.id, b.id, c.id], status: 'done', error: null, createdAt: now - 1000, finishedAt: now - 500, elapsed: 42000, isFavorite: true },
    { ...base, id: 'done-mask', prompt: '把天空换成晚霞', params, actualParams: params, inputImageIds: [a.id], maskTargetImageId: a.id, maskImageId: mask.id,
      outputImages: [b.id], status: 'done', error: null, createdAt: now - 2000, finishedAt: now - 1500, elapsed: 31000 },
    { ...base, id: 'failed', prompt: 'a failing request', params, outputImages: [], status: 'error', error: 'upstream 502 Bad Gateway',
      createdAt: now - 3000, finishedAt: now - 2500, elapsed: 5000 },
    { ...base, id: 'reconnecting', prompt: 'waiting for the provider', params, apiProviderType: 'fal', outputImages: [], status: 'error', error: '连接中断',
      falRecoverable: true, createdAt: now - 4000, finishedAt: now - 3500, elapsed: 5000 },
    { ...base, id: 'interrupted', prompt: '', params, outputImages: [], status: 'running', error: null, createdAt: now - 5000, finishedAt: null, elapsed: null },
  ]
  for (const task of tasks) await host.invoke('put_task', { task })
  return { outputs: [a.id, b.id, c.id] }`

// The screens of one colour scheme, each audited where it stands.
async function auditScreens(scheme) {
  const user = makeUserHome()
  const extraEnv = scheme === 'dark' ? { GTK_THEME: 'Adwaita:dark' } : {}
  const results = []
  let app = await launchApp({ display: xvfb.display, user, extraEnv })
  const check = async (screen) => {
    await frames(app)
    await ui(app).screenshot(`axe-${scheme}-${screen}`)
    results.push({ screen, violations: await audit(app) })
  }
  try {
    await app.settle()
    assert.equal(await app.execute('return matchMedia("(prefers-color-scheme: dark)").matches'), scheme === 'dark')
    const page = ui(app)
    await check('empty app')

    // One saved profile, so the API tab shows the profile list (never contacted).
    await saveProfiles(app, [{ name: '中转', type: 'openai', baseUrl: 'http://127.0.0.1:9/v1', model: 'gpt-image-2', mode: 'normal', apiKey: 'sk-e2e-axe' }])
    await page.click('设置')
    await page.css('[role="dialog"]')
    for (const tab of ['通用', 'API', '数据']) {
      await page.click(tab)
      await check(`settings ${tab}`)
      if (tab !== 'API') continue
      // The profile list open: each option carries its delete action.
      const profiles = await page.css('[role="combobox"][aria-label="当前配置"]')
      await page.click(profiles)
      await page.css('[role="listbox"] [data-option-action="删除"]')
      await check('settings API, profile list open')
      await page.click(profiles)
      await waitFor(() => app.execute(`return !document.querySelector('[role="listbox"]')`), { what: 'the profile list to close' })
    }
    await inPage(app, `s().setShowSettings(false)`)

    const seeded = await inPage(app, SEED)
    await app.execute('location.reload()')
    await app.waitForBridge()
    await app.settle()
    await waitFor(() => inPage(app, `return s().tasks.length === 5`), { what: 'the restored history' })
    await waitFor(() => app.execute(`return [...document.querySelectorAll('.task-card-wrapper img[data-image-id]')].length === 2`), { what: 'thumbnails' })
    await inPage(app, `s().toggleTaskSelection('done-many'); s().toggleTaskSelection('failed')`)
    await check('gallery with a selection')
    await inPage(app, `s().clearSelection()`)

    await inPage(app, `s().setDetailTaskId('done-many')`)
    await waitFor(() => app.execute(`return document.querySelector('[data-picture-half] img')?.complete === true`), { what: 'the detail picture' })
    await check('detail of a done task')
    await inPage(app, `s().setDetailTaskId('failed')`)
    await check('detail of a failed task')
    await inPage(app, `s().setDetailTaskId(null)`)

    await inPage(app, `s().setLightboxImageId(args[0][0], args[0])`, [seeded.outputs])
    await waitFor(() => app.execute(`return document.querySelector('[data-lightbox-root] img[data-image-id]')?.complete === true`), { what: 'the viewer' })
    await check('viewer')
    await inPage(app, `s().setLightboxImageId(null)`)

    await inPage(app, `s().setMaskEditorImageId(args[0])`, [seeded.outputs[0]])
    await waitFor(() => app.execute(`return !!document.querySelector('[data-mask-canvas]') && !document.body.textContent.includes('正在载入图片...')`), { what: 'the mask editor' })
    await check('mask editor')
    await inPage(app, `s().setMaskEditorImageId(null)`)

    await waitFor(() => app.execute(`return !document.querySelector('[data-mask-canvas]')`), { what: 'the mask editor to close' })
    await app.execute(`document.querySelector('#param-size').click()`)
    await page.control('按比例')
    await check('size picker')
  } finally {
    await app.quit()
    user.remove()
  }
  return results
}

function report(scheme, results) {
  const lines = []
  for (const { screen, violations } of results) {
    const blocking = violations.filter(blocks)
    const others = violations.length - blocking.length
    console.log(`axe ${scheme} · ${screen}: ${blocking.length} blocking, ${others} other (${violations.map((v) => `${v.id}:${v.impact}`).join(', ') || 'none'})`)
    // AXE_DETAIL=1 also names the elements behind the minor findings.
    if (process.env.AXE_DETAIL) {
      for (const v of violations) for (const node of v.nodes) console.log(`    ${v.id}: ${node.target} · ${node.html}`)
    }
    for (const v of blocking) {
      lines.push(`${scheme} · ${screen} · ${v.id} (${v.impact}): ${v.help}`)
      for (const node of v.nodes.slice(0, 6)) lines.push(`    ${node.target}\n      ${node.summary.replace(/\n/g, '\n      ')}`)
      if (v.nodes.length > 6) lines.push(`    … and ${v.nodes.length - 6} more`)
    }
  }
  return lines
}

for (const scheme of ['light', 'dark']) {
  test(`axe finds no critical, serious or landmark/heading violation on any screen (${scheme})`, async () => {
    const results = await auditScreens(scheme)
    assert.equal(results.length, 11, 'every screen audited')
    const lines = report(scheme, results)
    assert.equal(lines.length, 0, `axe violations:\n${lines.join('\n')}`)
  })
}
