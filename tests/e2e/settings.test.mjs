// The frame and the settings dialog as a person uses them: the real window, the real service and
// SQLite, only the image provider faked on loopback. Profiles are created, edited, switched to
// Gemini and deleted through the dialog; a job proves the service kept the key; Escape closes the
// top layer first; data clearing empties history and settings; a restart brings the profiles back;
// the typed key shows up nowhere but the service's own store. Screenshots go to a temporary folder.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, waitFor, processAlive, repoRoot, appBinary, inPage } from './harness.mjs'
import { ui, KEYS } from './ui.mjs'
import { startFakeProvider, openaiImages } from './fakeProvider.mjs'

const API_KEY = 'sk-e2e-settings-0123456789abcdef'
const SECOND_KEY = 'sk-e2e-second-fedcba9876543210'
const PNG_1X1 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='

let provider
let providerUrl
let xvfb, user, app, page

// The provider answers only the first key; any other gets a 401.
const answerFirstKey = (request) =>
  request.auth === `Bearer ${API_KEY}` ? { json: openaiImages([PNG_1X1]) } : { status: 401, json: { error: { message: 'bad key' } } }

const run = (body, args) => inPage(app, body, args)
const state = (expression) => run(`return ${expression}`)
const serviceProfiles = () => run('return await h.listProviderProfiles(s().settings.backendBaseUrl)')

// Every toast shown since the last wait, so a toast that a later one replaced within a poll is still seen.
async function recordToasts() {
  await run(`window.__toasts = []; h.store.subscribe((now, before) => {
    if (now.toast && now.toast !== before.toast) window.__toasts.push(now.toast.message)
  })`)
}

async function toast(message) {
  let seen = []
  await waitFor(async () => {
    seen = await run('const t = window.__toasts; return t.includes(args[0]) ? t.splice(0) : t.slice()', [message])
    return seen.includes(message)
  }, { what: `toast ${message}` }).catch((error) => {
    throw new Error(`${error.message}; toasts shown: ${JSON.stringify(seen)}`)
  })
}

// One job through the active profile; answers the task's status and error.
async function runJob(prompt) {
  const taskId = await run(`s().setPrompt(args[0]); await h.submitTask(); return s().tasks[0] && s().tasks[0].id`, [prompt])
  return waitFor(async () => {
    const task = await run(`const t = s().tasks.find((x) => x.id === args[0]); return t && { status: t.status, error: t.error }`, [taskId])
    return task && task.status !== 'running' && task
  }, { timeout: 30000, what: 'the job to end' })
}

async function openSettings() {
  await page.click('设置')
  await page.css('[role="dialog"][aria-labelledby="settings-title"]')
  // The dialog keeps its tab while the page lives; the service status shows on "API".
  await page.click('API')
  await waitFor(async () => (await state('document.body.textContent.includes("已连接")')) === true, { what: 'the profiles to load' }).catch(
    async (error) => {
      throw new Error(`${error.message}: ${await app.execute('return document.querySelector("[role=dialog]").innerText')}`)
    },
  )
}

async function start() {
  app = await launchApp({ display: xvfb.display, user })
  page = ui(app)
  await app.settle()
  await recordToasts()
}

before(async () => {
  assert.ok(existsSync(join(repoRoot, 'backend', 'dist', 'server.js')), 'build the service first (backend: npm run build)')
  provider = await startFakeProvider(answerFirstKey)
  providerUrl = provider.openaiUrl
  xvfb = await startXvfb()
  user = makeUserHome()
  await start()
})

after(async () => {
  await app?.quit()
  await xvfb?.stop()
  await provider?.close()
  user?.remove()
})

test('the frame renders: header with title and gear, then the marked main region with the empty history', async () => {
  const frame = await app.execute(`
    const header = document.querySelector('header')
    const main = document.querySelector('main')
    return {
      title: header.textContent.trim(),
      headerFixed: getComputedStyle(header).position,
      noDrag: header.hasAttribute('data-no-drag-select'),
      main: main.hasAttribute('data-home-main') && main.hasAttribute('data-drag-select-surface'),
      emptyHistory: main.textContent.includes('输入提示词开始生成图片'),
      mainBelowHeader: main.getBoundingClientRect().top >= header.getBoundingClientRect().bottom - 1,
      font: getComputedStyle(document.body).fontFamily,
      dark: matchMedia('(prefers-color-scheme: dark)').matches,
    }`)
  assert.deepEqual(
    { ...frame, font: undefined },
    { title: 'Brushloom Studio', headerFixed: 'fixed', noDrag: true, main: true, emptyHistory: true, mainBelowHeader: true, font: undefined, dark: false },
  )
  assert.match(frame.font, /Noto Sans SC/)
  await page.painted()
  await page.screenshot('frame-light')
})

test('an empty list, a refused key-less save, then a profile created on a custom loopback address', async () => {
  await openSettings()
  await page.textVisible('暂无服务商配置。')
  await page.textVisible('创建配置')
  await page.painted()
  await page.screenshot('settings-api-empty-light')

  await page.click('保存')
  await page.textVisible('创建配置时必须填写 API Key。')
  assert.equal((await serviceProfiles()).length, 0)

  await page.choose('服务商', '自定义地址')
  const address = await page.field('服务地址')
  await page.type(address, 'http://images.example.com/v1')
  await page.textVisible('http 只能用于本机或局域网地址；其他地址请使用 https，以免 API Key 以明文经过互联网。')
  await page.clear(address)
  await page.type(address, `${providerUrl}/`)
  const name = await page.field('名称')
  await page.clear(name)
  await page.type(name, '本机服务')
  await page.type(await page.field('API Key'), API_KEY)
  await page.painted()
  await page.screenshot('settings-api-custom-light')
  await page.click('保存')
  await toast('配置已创建')

  const [profile] = await serviceProfiles()
  assert.deepEqual(
    { name: profile.name, baseUrl: profile.baseUrl, type: profile.type, model: profile.model, hasApiKey: profile.hasApiKey },
    { name: '本机服务', baseUrl: providerUrl, type: 'openai', model: 'gpt-image-2', hasApiKey: true },
  )
  assert.equal(await state('s().settings.activeProfileId'), profile.id)
  assert.equal(await app.execute(`return document.querySelector('input[type=password]').value`), '')
  await page.textVisible(`本机服务 · openai · ${providerUrl} · 普通`)
})

test('editing without retyping the key keeps it: a job still authenticates', async () => {
  const name = await page.field('名称')
  await page.clear(name)
  await page.type(name, '本机服务 A')
  await page.click('保存')
  await toast('配置已更新')
  await page.click('关闭')
  const task = await runJob('一只猫')
  assert.equal(task.status, 'done', task.error)
  assert.equal(provider.requests.at(-1).auth, `Bearer ${API_KEY}`)
})

test('switching to Gemini hides the model fields and saves the fixed model', async () => {
  await openSettings()
  await page.choose('类型', 'gemini')
  await page.textVisible('模型模式', { timeout: 1 }).then(
    () => assert.fail('model fields still shown'),
    () => undefined,
  )
  await page.click('保存')
  await toast('配置已更新')
  const [profile] = await serviceProfiles()
  assert.equal(profile.type, 'gemini')
  assert.equal(profile.model, 'gemini-3.1-flash-image')
  assert.equal(profile.mode, 'normal')
  assert.equal(profile.hasApiKey, true)
})

test('a second profile; deleting the active one makes the remaining one active', async () => {
  const firstId = (await serviceProfiles())[0].id
  await page.click('新建')
  await page.textVisible('创建配置')
  await page.type(await page.field('API Key'), SECOND_KEY)
  await page.click('保存')
  await toast('配置已创建')
  const second = (await serviceProfiles()).find((p) => p.id !== firstId)
  assert.equal(second.name, 'OpenAI')
  assert.equal(await state('s().settings.activeProfileId'), second.id)

  await page.click('删除配置')
  await page.textVisible('确定删除服务商配置')
  await page.painted()
  await page.screenshot('settings-delete-confirm-light')
  await page.click('确认删除')
  await toast('配置已删除')
  assert.deepEqual((await serviceProfiles()).map((p) => p.id), [firstId])
  assert.equal(await state('s().settings.activeProfileId'), firstId)
  await page.textVisible('编辑配置')
})

test('Escape closes the confirm dialog over the settings first, then the settings', async () => {
  await page.click('数据')
  await page.painted()
  await page.screenshot('settings-data-light')
  await page.click('清空所选数据')
  await page.css('[role="alertdialog"]')
  await page.press(KEYS.escape)
  await waitFor(async () => (await app.execute(`return document.querySelector('[role="alertdialog"]') === null`)), { what: 'the confirm dialog to close' })
  assert.equal(await app.execute(`return document.querySelector('[role="dialog"]') !== null && document.body.style.overflow`), 'hidden')
  await page.press(KEYS.escape)
  await waitFor(async () => (await app.execute(`return document.querySelector('[role="dialog"]') === null`)), { what: 'the settings to close' })
  assert.equal(await app.execute('return document.body.style.overflow'), '')
})

test('the general tab, and the profiles and active profile after a restart', async () => {
  await openSettings()
  await page.click('通用')
  await page.textVisible('本地图片保存目录')
  await page.painted()
  await page.screenshot('settings-general-light')
  await page.click('按 Enter 直接提交')
  const before = await state('{ profiles: s().settings.profiles.map((p) => [p.id, p.name, p.hasApiKey]), active: s().settings.activeProfileId, enter: s().settings.enterSubmit }')
  assert.equal(before.enter, true)
  await waitFor(async () => (await app.invoke('get_settings', { key: 'settings' })).value?.enterSubmit === true, { what: 'the settings to be written' })

  const pid = app.pid
  await app.closeWindow()
  await waitFor(() => !processAlive(pid), { what: 'the app to exit' })
  await app.quit()
  await start()
  await openSettings()
  const after = await state('{ profiles: s().settings.profiles.map((p) => [p.id, p.name, p.hasApiKey]), active: s().settings.activeProfileId, enter: s().settings.enterSubmit }')
  assert.deepEqual(after, before)
  await page.textVisible('编辑配置')
})

test('the typed keys appear nowhere: runtime log, settings documents, localStorage, command answers', async () => {
  // The runtime log sits beside the executable when that folder is the user's own, else in the
  // state folder (or the data folder when the state folder cannot take it).
  const logs = [join(dirname(appBinary), 'brushloom-studio.log'), join(user.stateDir, 'brushloom-studio.log'),
    join(user.dataDir, 'brushloom-studio.log')].filter(existsSync)
  assert.ok(logs.length > 0, 'a runtime log was written')
  const log = logs.map((file) => readFileSync(file, 'utf8')).join('\n')
  const answers = JSON.stringify([
    await app.invoke('get_settings', { key: 'settings' }),
    await app.invoke('get_settings', { key: 'appState' }),
    await app.invoke('get_all_tasks', {}),
    await app.invoke('ensure_backend_service', {}),
    await serviceProfiles(),
  ])
  const storage = await app.execute('return JSON.stringify(Object.assign({}, localStorage)) + JSON.stringify(Object.assign({}, sessionStorage))')
  const pageState = await state('JSON.stringify(s())')
  for (const key of [API_KEY, SECOND_KEY]) {
    for (const [where, text] of [['log', log], ['answers', answers], ['storage', storage], ['store', pageState]]) {
      assert.equal(text.includes(key), false, `${where} holds a key`)
      assert.equal(text.includes(key.slice(0, 16)), false, `${where} holds part of a key`)
    }
  }
})

test('clearing data with both choices empties the history and the settings', async () => {
  assert.ok((await app.invoke('get_all_tasks', {})).value.length > 0)
  await page.click('数据')
  await page.click('清空所选数据')
  await page.click('确认删除')
  await toast('所选数据已清空')
  assert.deepEqual((await app.invoke('get_all_tasks', {})).value, [])
  assert.equal(await state('s().tasks.length'), 0)
  assert.equal(await state('s().settings.profiles.length'), 0)
  await waitFor(async () => {
    const stored = (await app.invoke('get_settings', { key: 'settings' })).value
    return stored === null || (Array.isArray(stored.profiles) && stored.profiles.length === 0)
  }, { what: 'the settings document to be cleared' })
})
