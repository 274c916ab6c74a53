import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { waitFor, processAlive, startApp, stopApp, launchApp, makeUserHome } from './harness.mjs'

let xvfb, user, app

before(async () => ({ xvfb, user, app } = await startApp()))
after(() => stopApp({ xvfb, user, app }))

test('the packaged page loads in the window', async () => {
  assert.equal(await app.title(), 'Brushloom Studio')
  assert.equal(await app.url(), 'brushloom://localhost/')
  const page = await app.execute(`return {
    lang: document.documentElement.lang,
    root: document.getElementById('root') !== null,
    manifest: document.querySelector('link[rel="manifest"]')?.getAttribute('href'),
    origin: window.location.origin,
  }`)
  assert.deepEqual(page, { lang: 'zh-CN', root: true, manifest: './manifest.webmanifest', origin: 'brushloom://localhost' })
  await app.settle()
  const shot = await app.screenshot('spine-main-window')
  assert.ok(existsSync(shot))
})

test('the page runs under a content-security policy that WebDriver still drives', async () => {
  const policy = await app.executeAsync(`const done = arguments[0]
    fetch('/').then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)))`)
  for (const directive of ["script-src 'self'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data: blob:",
    "object-src 'none'", "frame-ancestors 'none'", "base-uri 'self'"]) {
    assert.ok(policy.split('; ').includes(directive), `${directive} in ${policy}`)
  }
  assert.match(policy, /connect-src 'self' data: blob: http:\/\/127\.0\.0\.1:\* http:\/\/localhost:\* http:\/\/\[::1\]:\*/)
  const blocked = await app.executeAsync(`const done = arguments[0]
    const seen = []
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective))
    window.__inline = false
    const script = document.createElement('script')
    script.textContent = 'window.__inline = true'
    document.head.append(script)
    let evaluated = false
    try { evaluated = eval('true') } catch {}
    const object = document.createElement('object')
    object.data = 'data:text/html,<p>x</p>'
    document.body.append(object)
    fetch('https://example.com/').then(() => 'fetched', () => 'refused').then((outcome) =>
      setTimeout(() => { object.remove(); done({ inline: window.__inline, evaluated, outcome, seen }) }, 200))`)
  assert.equal(blocked.inline, false)
  assert.equal(blocked.evaluated, false)
  assert.equal(blocked.outcome, 'refused')
  assert.ok(blocked.seen.some((d) => d.startsWith('script-src')), JSON.stringify(blocked.seen))
  assert.ok(blocked.seen.some((d) => d.startsWith('connect-src')), JSON.stringify(blocked.seen))
  // The page's own pieces still work: its bundle ran, images from data: and blob: addresses load.
  const loaded = await app.executeAsync(`const done = arguments[0]
    const canvas = document.createElement('canvas'); canvas.width = canvas.height = 2
    const load = (src) => new Promise((resolve) => { const image = new Image(); image.onload = () => resolve(true); image.onerror = () => resolve(false); image.src = src })
    canvas.toBlob(async (blob) => done([await load(canvas.toDataURL()), await load(URL.createObjectURL(blob))]))`)
  assert.deepEqual(loaded, [true, true])
})

test('packaged assets are served with their media types and the index fallback', async () => {
  const answers = await app.executeAsync(`const done = arguments[0]
    Promise.all(['/manifest.webmanifest', '/pwa-icon.svg', '/sw.js', '/no/such/page'].map(async (path) => {
      const response = await fetch(path)
      const text = await response.text()
      return [path, response.status, response.headers.get('content-type'), text.slice(0, 15)]
    })).then(done, (e) => done(String(e)))`)
  assert.deepEqual(answers, [
    ['/manifest.webmanifest', 200, 'application/manifest+json', '{\n  "name": "Br'],
    ['/pwa-icon.svg', 200, 'image/svg+xml', '<svg xmlns="htt'],
    ['/sw.js', 200, 'text/javascript', '// Offline work'],
    ['/no/such/page', 200, 'text/html', '<!doctype html>'],
  ])
})

test('tasks round-trip through the real bridge and the database file', async () => {
  const task = { id: 'e2e-1', status: 'done', prompt: '一只猫', createdAt: 1760000000000, params: { size: '1024x1024', n: 1 } }
  assert.deepEqual(await app.invoke('put_task', { task }), { ok: true, value: null })
  assert.ok(existsSync(join(user.dataDir, 'data.sqlite')))
  const listed = await app.invoke('get_all_tasks', {})
  assert.equal(listed.ok, true)
  assert.deepEqual(listed.value, [task])
  // WebDriver does not keep member order, so look at it inside the page.
  const keys = await app.executeAsync(`const done = arguments[0]
    window.__BRUSHLOOM_HOST__.invoke('get_all_tasks').then((tasks) => done(Object.keys(tasks[0]).join(',')))`)
  assert.equal(keys, 'createdAt,id,params,prompt,status')
  assert.deepEqual(await app.invoke('delete_task', { id: 'e2e-1' }), { ok: true, value: null })
  assert.deepEqual(await app.invoke('get_all_tasks'), { ok: true, value: [] })
})

test('settings round-trip and a missing key reads as null', async () => {
  assert.deepEqual(await app.invoke('put_settings', { key: 'settings', value: { b: 1, a: [true] } }), { ok: true, value: null })
  assert.deepEqual(await app.invoke('get_settings', { key: 'settings' }), { ok: true, value: { a: [true], b: 1 } })
  assert.deepEqual(await app.invoke('get_settings', { key: 'never' }), { ok: true, value: null })
})

test('argument errors and unknown commands reject with a plain string', async () => {
  const missing = await app.invoke('delete_task', {})
  assert.deepEqual(missing, {
    ok: false,
    errorType: 'string',
    error: 'invalid args `id` for command `delete_task`: command delete_task missing required key id',
  })
  const wrongType = await app.invoke('delete_task', { id: 5 })
  assert.equal(wrongType.errorType, 'string')
  assert.match(wrongType.error, /^invalid args `id` for command `delete_task`: invalid type: integer `5`/)
  assert.deepEqual(await app.invoke('no_such_command', {}), {
    ok: false,
    errorType: 'string',
    error: 'command no_such_command not found',
  })
  const badTask = await app.invoke('put_task', { task: { prompt: 'no id' } })
  assert.deepEqual(badTask, { ok: false, errorType: 'string', error: 'path unavailable: task.id missing' })
})

test('the bridge refuses messages without the page token', async () => {
  const answers = await app.executeAsync(`const done = arguments[0]
    const handler = window.webkit.messageHandlers.brushloomHost
    Promise.all([
      handler.postMessage({ token: 'guess', command: 'get_all_tasks', args: '{}' }),
      handler.postMessage({ command: 'get_all_tasks', args: '{}' }),
      handler.postMessage('get_all_tasks'),
    ].map((p) => p.then((v) => 'answered ' + v, (e) => 'refused ' + String(e && e.message || e)))).then(done)`)
  assert.deepEqual(answers, ['refused forbidden', 'refused forbidden', 'refused forbidden'])
})

test('the scheme endpoint for large arguments refuses requests without the page token', async () => {
  const statuses = await app.executeAsync(`const done = arguments[0]
    Promise.all([
      fetch('brushloom://localhost/__bridge__/get_all_tasks', { method: 'POST', body: '{}' }),
      fetch('brushloom://localhost/__bridge__/get_all_tasks?token=guess', { method: 'POST', body: '{}' }),
    ]).then((answers) => done(answers.map((r) => r.status)), (e) => done(String(e)))`)
  assert.deepEqual(statuses, [403, 403])
})

test('a call with more than a megabyte of arguments reaches the host', async () => {
  const value = 'x'.repeat(3 * 1024 * 1024)
  const stored = await app.executeAsync(`const [value, done] = arguments
    const host = window.__BRUSHLOOM_HOST__
    host.invoke('put_settings', { key: 'large', value })
      .then(() => host.invoke('get_settings', { key: 'large' }))
      .then((back) => done(back === value), (e) => done(String(e)))`, [value])
  assert.equal(stored, true)
  const refused = await app.invoke('delete_task', { id: 5, padding: value })
  assert.equal(refused.errorType, 'string')
  assert.match(refused.error, /^invalid args `id` for command `delete_task`/)
})

test('the window stays on the app origin', async () => {
  await app.execute(`window.location.href = 'https://example.com/'`)
  await new Promise((r) => setTimeout(r, 500))
  assert.equal(await app.url(), 'brushloom://localhost/')
  await app.execute(`const a = document.createElement('a'); a.href = 'file:///etc/passwd'; document.body.append(a); a.click(); a.remove()`)
  await new Promise((r) => setTimeout(r, 500))
  assert.equal(await app.url(), 'brushloom://localhost/')
  await app.waitForBridge()
})

test('navigations to data:, blob: and blank addresses are refused and save nothing', async () => {
  const downloads = join(user.home, 'Downloads')
  const before = readdirSync(downloads)
  const attempts = [
    // A blank page has no response to check: the window would empty and lose the bridge.
    `window.location.href = 'about:blank'`,
    `window.location.replace('about:blank')`,
    `window.open('about:blank', '_self')`,
    `window.location.href = 'about:srcdoc'`,
    `window.location.href = 'data:application/octet-stream;base64,ZHJvcHBlZA=='`,
    `window.location.href = URL.createObjectURL(new Blob(['dropped'], { type: 'application/octet-stream' }))`,
    `window.location.href = URL.createObjectURL(new Blob(['<p>dropped</p>'], { type: 'text/html' }))`,
    `const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['dropped'], { type: 'application/x-thing' }))
     document.body.append(a); a.click(); a.remove()`,
    `const frame = document.createElement('iframe'); frame.src = 'data:application/octet-stream;base64,ZHJvcHBlZA=='
     document.body.append(frame); setTimeout(() => frame.remove(), 800)`,
  ]
  for (const attempt of attempts) {
    await app.execute(attempt)
    await new Promise((r) => setTimeout(r, 1000))
    assert.equal(await app.url(), 'brushloom://localhost/', attempt)
    // The same page, not a reloaded one: its root is rendered and the bridge still answers.
    assert.equal(await app.execute(`return document.getElementById('root')?.childElementCount > 0`), true, attempt)
    assert.equal((await app.invoke('get_settings', { key: 'no such key' })).ok, true, attempt)
  }
  assert.deepEqual(readdirSync(downloads), before)
  await app.waitForBridge()
})

test('the data folder and the database are readable by their owner only', async () => {
  assert.equal(statSync(user.dataDir).mode & 0o777, 0o700)
  assert.equal(statSync(join(user.dataDir, 'data.sqlite')).mode & 0o777, 0o600)
})

test('link downloads land in the Downloads folder under unique names', async () => {
  const download = `const [name, text] = arguments
    const a = document.createElement('a')
    a.href = URL.createObjectURL(new Blob([text], { type: 'image/png' }))
    a.download = name
    document.body.append(a)
    a.click()
    a.remove()`
  await app.execute(download, ['批量.png', 'first'])
  const first = join(user.home, 'Downloads', '批量.png')
  await waitFor(() => existsSync(first) && readFileSync(first, 'utf8') === 'first', { what: 'the first download' })
  await app.execute(download, ['批量.png', 'second'])
  const second = join(user.home, 'Downloads', '批量 (1).png')
  await waitFor(() => existsSync(second) && readFileSync(second, 'utf8') === 'second', { what: 'the second download' })
  assert.equal(readFileSync(first, 'utf8'), 'first')
  assert.equal(await app.url(), 'brushloom://localhost/')
})

// Without composited layers WebKit never draws a backdrop filter, but still pays for it on every
// frame; the shell drops them there and only there.
test('backdrop filters stay with composited layers and are dropped when painting in software', async () => {
  const filtered = `return [...document.querySelectorAll('*')].filter((e) => {
    const style = getComputedStyle(e)
    return style.backdropFilter && style.backdropFilter !== 'none' || style.webkitBackdropFilter && style.webkitBackdropFilter !== 'none'
  }).length`
  assert.ok((await app.execute(filtered)) > 0, 'the header keeps its backdrop filter with composited layers')
  const softwareUser = makeUserHome()
  const software = await launchApp({ display: xvfb.display, user: softwareUser, extraEnv: { BRUSHLOOM_HARDWARE_ACCELERATION: 'off' } })
  try {
    await software.settle()
    assert.ok(await software.execute(`return document.querySelectorAll('header, [class*="backdrop-blur"]').length > 0`))
    assert.equal(await software.execute(filtered), 0)
  } finally {
    await software.quit()
    softwareUser.remove()
  }
})

test('closing the window ends the process', async () => {
  const pid = app.pid
  await app.closeWindow()
  await waitFor(() => !processAlive(pid), { what: 'the app to exit', timeout: 15000 })
})
