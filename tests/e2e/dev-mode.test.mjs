// Development mode: with BRUSHLOOM_DEV_URL the window loads the page from a development server on
// loopback (here the built page served on a random port), and that page gets the host bridge, its
// commands answer, and the service lets that origin in.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { extname, join, normalize } from 'node:path'
import { startApp, stopApp, repoRoot } from './harness.mjs'

const dist = join(repoRoot, 'web', 'dist')
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.webmanifest': 'application/manifest+json' }

let server, devUrl, started

before(async () => {
  assert.ok(existsSync(join(dist, 'index.html')), 'build the page first (web: npm run build)')
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '')
    let file = join(dist, path)
    if (!file.startsWith(dist) || !existsSync(file) || path.endsWith('/')) file = join(dist, 'index.html')
    res.setHeader('content-type', TYPES[extname(file)] ?? 'application/octet-stream')
    res.end(readFileSync(file))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  devUrl = `http://127.0.0.1:${server.address().port}`
  started = await startApp({ extraEnv: { BRUSHLOOM_DEV_URL: `${devUrl}/` } })
})

after(async () => {
  await stopApp(started)
  server?.close()
})

test('the development page gets the bridge and its commands answer', async () => {
  const { app } = started
  assert.equal(await app.url(), `${devUrl}/`)
  assert.equal(await app.execute('return window.location.origin'), devUrl)
  assert.deepEqual(await app.invoke('put_settings', { key: 'dev', value: { ok: true } }), { ok: true, value: null })
  assert.deepEqual(await app.invoke('get_settings', { key: 'dev' }), { ok: true, value: { ok: true } })
})

test('the service is told the development origin and lets it call', async () => {
  const { app } = started
  const info = await app.executeAsync(`const done = arguments[0]
    window.__BRUSHLOOM_HOST__.invoke('ensure_backend_service').then(done, (e) => done({ error: e }))`)
  assert.equal(info.error, undefined, info.error)
  const [child] = execFileSync('pgrep', ['-P', String(app.pid), '-f', 'server'], { encoding: 'utf8' }).split('\n').filter(Boolean)
  const environment = readFileSync(`/proc/${child}/environ`, 'utf8').split('\0')
  assert.ok(environment.includes(`BLS_DEV_ORIGIN=${devUrl}`), environment.filter((e) => e.startsWith('BLS_')).join(' '))
  const status = await app.executeAsync(`const [info, done] = arguments
    fetch(info.baseUrl + '/api/health', { headers: { 'x-brushloom-token': info.token }, cache: 'no-store' })
      .then((r) => done(r.status), (e) => done(String(e)))`, [info])
  assert.equal(status, 200)
})
