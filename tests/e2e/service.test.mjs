// The local generation service as the page reaches it: launched by the host on demand, profile and
// job calls from the page's origin, a provider on loopback, and the child gone with the window.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readFileSync, existsSync } from 'node:fs'
import { join, dirname } from 'node:path'
import { startApp, stopApp, waitFor, processAlive, repoRoot, appBinary } from './harness.mjs'
import { startFakeProvider, openaiImages } from './fakeProvider.mjs'

// A 1×1 PNG: the smallest real image a provider can answer with.
const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='

let xvfb, user, app, provider

before(async () => {
  assert.ok(existsSync(join(repoRoot, 'backend', 'dist', 'server.js')), 'build the service first (backend: npm run build)')
  provider = await startFakeProvider(() => ({ json: openaiImages([PNG_1X1], () => ({ revised_prompt: 'a tiny red dot' })) }))
  ;({ xvfb, user, app } = await startApp())
})

after(async () => {
  await stopApp({ xvfb, user, app })
  await provider?.close()
})

function serviceChildren(pid) {
  try {
    return execFileSync('pgrep', ['-P', String(pid), '-f', 'server'], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number)
  } catch {
    return []
  }
}

let baseUrl, token

const ensure = () => app.executeAsync(`const done = arguments[0]
  window.__BRUSHLOOM_HOST__.invoke('ensure_backend_service').then(done, (e) => done({ error: e }))`)

test('ensure_backend_service launches the service once and answers its address and token', async () => {
  const [first, second] = await app.executeAsync(`const done = arguments[0]
    const host = window.__BRUSHLOOM_HOST__
    Promise.all([host.invoke('ensure_backend_service'), host.invoke('ensure_backend_service')]).then(done, (e) => done(['error', e]))`)
  assert.match(first.baseUrl, /^http:\/\/127\.0\.0\.1:\d+$/)
  assert.match(first.token, /^[0-9a-f]{64}$/)
  assert.deepEqual(second, first)
  ;({ baseUrl, token } = first)
  assert.equal(serviceChildren(app.pid).length, 1)
})

test('the token reaches the service in its environment only, and the service wants it', async () => {
  const [child] = serviceChildren(app.pid)
  const environment = readFileSync(`/proc/${child}/environ`, 'utf8').split('\0')
  assert.ok(environment.includes(`BLS_SERVICE_TOKEN=${token}`))
  assert.equal(environment.some((entry) => entry.startsWith('BLS_DEV_ORIGIN=')), false)
  assert.equal(readFileSync(`/proc/${child}/cmdline`, 'utf8').includes(token), false)
  const statuses = await app.executeAsync(
    `const [baseUrl, token, done] = arguments
     Promise.all([{}, { 'x-brushloom-token': 'guess' }, { 'x-brushloom-token': token }].map((headers) =>
       fetch(baseUrl + '/api/health', { headers, cache: 'no-store' }).then((r) => r.status))).then(done, (e) => done(String(e)))`,
    [baseUrl, token],
  )
  assert.deepEqual(statuses, [401, 401, 200])
})

test('a profile created from the page never comes back with its key', async () => {
  const answer = await app.executeAsync(
    `const [baseUrl, token, providerUrl, done] = arguments
     const call = (path, init) => fetch(baseUrl + path, { cache: 'no-store', headers: { 'content-type': 'application/json', 'x-brushloom-token': token }, ...init })
       .then(async (r) => ({ status: r.status, body: await r.json() }))
     ;(async () => {
       const created = await call('/api/provider-profiles', { method: 'POST', body: JSON.stringify({
         name: '测试', type: 'openai', baseUrl: providerUrl, model: 'gpt-image-1', mode: 'normal', apiKey: 'sk-e2e-secret' }) })
       const listed = await call('/api/provider-profiles')
       return { created, listed }
     })().then(done, (e) => done({ error: String(e) }))`,
    [baseUrl, token, provider.openaiUrl],
  )
  assert.equal(answer.error, undefined, answer.error)
  assert.ok(answer.created.status < 300)
  const profile = answer.created.body.profile
  assert.equal(profile.hasApiKey, true)
  assert.equal(JSON.stringify(answer).includes('sk-e2e-secret'), false)
  assert.deepEqual(answer.listed.body.profiles.map((p) => p.id), [profile.id])
  app.profileId = profile.id
})

test('a job submitted from the page succeeds with the provider image', async () => {
  const job = await app.executeAsync(
    `const [baseUrl, token, profileId, done] = arguments
     const headers = { 'x-brushloom-token': token }
     ;(async () => {
       const form = new FormData()
       for (const [k, v] of [['profileId', profileId], ['maxRetries', '0'], ['prompt', '一个红点'], ['n', '1'],
                             ['size', '1024x1024'], ['quality', 'low'], ['output_format', 'png'], ['moderation', 'auto']]) form.append(k, v)
       const submitted = await (await fetch(baseUrl + '/api/images/generate', { method: 'POST', body: form, headers, cache: 'no-store' })).json()
       const jobUrl = baseUrl + '/api/images/jobs/' + encodeURIComponent(submitted.jobId)
       for (;;) {
         const state = await (await fetch(jobUrl, { headers, cache: 'no-store' })).json()
         if (state.status === 'succeeded' || state.status === 'failed') {
           // Each image by its address, as bytes; and the answer with Base64 when asked for.
           const image = state.result?.images?.[0]
           const response = image && (await fetch(baseUrl + image.url, { headers, cache: 'no-store' }))
           let text = ''
           if (response) for (const byte of new Uint8Array(await response.arrayBuffer())) text += String.fromCharCode(byte)
           const withBase64 = await (await fetch(jobUrl + '?images=base64', { headers, cache: 'no-store' })).json()
           return { ...state, fetched: response && { type: response.headers.get('content-type'), base64: btoa(text) }, withBase64 }
         }
         await new Promise((r) => setTimeout(r, 100))
       }
     })().then(done, (e) => done({ error: String(e) }))`,
    [baseUrl, token, app.profileId],
  )
  assert.equal(job.status, 'succeeded', JSON.stringify(job))
  const size = Buffer.from(PNG_1X1, 'base64').length
  assert.deepEqual(job.result.images, [
    { mediaType: 'image/png', url: `/api/images/jobs/${encodeURIComponent(job.id)}/images/0`, size },
  ])
  assert.deepEqual(job.fetched, { type: 'image/png', base64: PNG_1X1 })
  assert.deepEqual(job.withBase64.result.images, [{ base64: PNG_1X1, mediaType: 'image/png' }])
  assert.deepEqual(job.result.revisedPrompts, ['a tiny red dot'])
  const call = provider.requests.find((r) => r.url === '/v1/images/generations')
  assert.ok(call, 'the provider was called')
  assert.equal(call.auth, 'Bearer sk-e2e-secret')
  assert.deepEqual(call.json().prompt, '一个红点')
})

test('the service child and its output are logged beside the executable', async () => {
  const log = readFileSync(join(dirname(appBinary), 'brushloom-studio.log'), 'utf8')
  assert.match(log, /backend_start node=\S+ server=\S+server\.js/)
  assert.match(log, /backend_stdout BLS_BACKEND_URL=http:\/\/127\.0\.0\.1:\d+/)
  assert.equal(log.includes('sk-e2e-secret'), false)
  assert.equal(log.includes(token), false)
})

test('a stopped service is killed and replaced before its address is handed out again', async () => {
  const [stopped] = serviceChildren(app.pid)
  process.kill(stopped, 'SIGSTOP')
  const answer = await ensure()
  assert.equal(answer.error, undefined, answer.error)
  assert.equal(answer.token, token)
  await waitFor(() => !processAlive(stopped), { what: 'the stopped child to end', timeout: 5000 })
  const children = serviceChildren(app.pid)
  assert.equal(children.length, 1)
  assert.notEqual(children[0], stopped)
  const status = await app.executeAsync(`const [info, done] = arguments
    fetch(info.baseUrl + '/api/health', { headers: { 'x-brushloom-token': info.token }, cache: 'no-store' })
      .then((r) => done(r.status), (e) => done(String(e)))`, [answer])
  assert.equal(status, 200)
})

test('closing the window ends the service child with the app', async () => {
  const [child] = serviceChildren(app.pid)
  assert.ok(child)
  const pid = app.pid
  await app.closeWindow()
  await waitFor(() => !processAlive(pid), { what: 'the app to exit' })
  await waitFor(() => !processAlive(child), { what: 'the service child to end', timeout: 5000 })
})
