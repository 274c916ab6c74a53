// Drives the real desktop app under Xvfb through WebKitWebDriver, with HOME and XDG_* pointed
// at a temporary folder. Every call goes through the page's real host bridge.
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { setTimeout as sleep } from 'node:timers/promises'

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
export const appBinary = process.env.BRUSHLOOM_APP ?? join(repoRoot, 'build', 'brushloom-studio')
export const artifactsDir = join(repoRoot, 'tests', 'e2e', 'artifacts')

export async function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer()
    server.unref()
    server.on('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolvePort(port))
    })
  })
}

// One Xvfb per test file; its display number comes back on a pipe, so no races over numbers.
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1440x960x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  const display = await new Promise((resolveDisplay, reject) => {
    let text = ''
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk
      if (text.includes('\n')) resolveDisplay(`:${text.trim()}`)
    })
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited early (${code})`)))
  })
  return {
    display,
    async stop() {
      xvfb.kill('SIGTERM')
      await new Promise((r) => (xvfb.exitCode !== null ? r() : xvfb.once('exit', r)))
    },
  }
}

// A fresh user: HOME, data, config, cache, pictures and downloads all inside one temp folder.
export function makeUserHome() {
  const home = mkdtempSync(join(tmpdir(), 'brushloom-e2e-'))
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_RUNTIME_DIR: join(home, 'run'),
  }
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true, mode: 0o700 })
  mkdirSync(join(home, 'Pictures'), { recursive: true })
  mkdirSync(join(home, 'Downloads'), { recursive: true })
  // Tell GLib where the Pictures and Downloads folders are, as a desktop session would.
  writeFileSync(
    join(env.XDG_CONFIG_HOME, 'user-dirs.dirs'),
    'XDG_PICTURES_DIR="$HOME/Pictures"\nXDG_DOWNLOAD_DIR="$HOME/Downloads"\n',
  )
  return {
    home,
    env,
    dataDir: join(env.XDG_DATA_HOME, 'com.vantorel.brushloom-studio'),
    // Where an installed app writes its runtime log.
    stateDir: join(env.XDG_STATE_HOME, 'brushloom-studio'),
    // The web view's helpers may still write their shader cache while they exit.
    remove: () => rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }),
  }
}

class WebDriverError extends Error {}

async function webdriver(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body ? { 'content-type': 'application/json' } : undefined,
    body: body ? JSON.stringify(body) : undefined,
  })
  const payload = await response.json().catch(() => ({}))
  if (!response.ok) {
    const detail = payload?.value?.message ?? JSON.stringify(payload)
    throw new WebDriverError(`${method} ${path} -> ${response.status}: ${detail}`)
  }
  return payload.value
}

function childPids(pid) {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number)
  } catch {
    return []
  }
}

// The app's web content process, or undefined while it has none.
export function webProcessPid(appPid) {
  return childPids(appPid).find((pid) => /^Name:\s*WebKitWebProces/m.test(readFileSync(`/proc/${pid}/status`, 'utf8')))
}

export function processAlive(pid) {
  try {
    process.kill(pid, 0)
    const state = execFileSync('ps', ['-o', 'stat=', '-p', String(pid)], { encoding: 'utf8' }).trim()
    return state !== '' && !state.startsWith('Z')
  } catch {
    return false
  }
}

export async function waitFor(predicate, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout
  for (;;) {
    const value = await predicate()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(interval)
  }
}

// Runs an async function body in the page with `h` (the automation handle) and `s` (the store
// state getter) in scope; returns its value, or throws with its failure.
export async function inPage(app, body, args = []) {
  const answer = await app.executeAsync(
    `const done = arguments[arguments.length - 1]
     const args = Array.from(arguments).slice(0, -1)
     const h = window.__BRUSHLOOM_AUTOMATION__
     const s = () => h.store.getState()
     ;(async () => { ${body} })().then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }))`,
    args,
  )
  if (!answer.ok) throw new Error(`in page: ${answer.error}`)
  return answer.value
}

// Starts the app for one user and returns a handle to drive it.
// `runAs` ({uid, gid}) starts the driver and the app as another user, as a person's session would.
// Saves provider profiles in the local service (with a retry or two: the service may still be
// starting) and makes them the page's profiles, the first one active. Answers their ids in order.
export async function saveProfiles(app, profiles) {
  return inPage(
    app,
    `const create = async (fields) => {
       for (let attempt = 1; ; attempt++) {
         try {
           return await h.createProviderProfile(s().settings.backendBaseUrl, fields)
         } catch (error) {
           if (attempt >= 3) throw error
         }
       }
     }
     const saved = []
     for (const fields of args[0]) saved.push(await create(fields))
     s().setSettings({ profiles: saved.map((profile) => h.profileFromService(profile)), activeProfileId: saved[0].id })
     return saved.map((profile) => profile.id)`,
    [profiles],
  )
}

export async function launchApp({ display, user, extraEnv = {}, args = [], waitForBridge = true, runAs = {} }) {
  if (!existsSync(appBinary)) throw new Error(`app not built: ${appBinary}`)
  const port = await freePort()
  // The web process keeps writing Mesa's shader cache into the test home after the window closes,
  // which races the home's removal; the cache does nothing for a test.
  // The window composites its layers in tests, as it does on a machine with a GPU: without them
  // (this machine has no GPU, so the app paints without them by default) WebKitWebDriver's
  // screenshot sometimes never returns. Benchmarks pass "auto" to measure what users get.
  const env = { ...process.env, MESA_SHADER_CACHE_DISABLE: 'true', BRUSHLOOM_HARDWARE_ACCELERATION: 'on', ...user.env, ...extraEnv, DISPLAY: display }
  delete env.WAYLAND_DISPLAY
  delete env.DBUS_SESSION_BUS_ADDRESS
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, ...runAs, cwd: extraEnv.APP_CWD ?? repoRoot, stdio: process.env.E2E_VERBOSE ? 'inherit' : 'ignore' })
  const base = `http://127.0.0.1:${port}`
  await waitFor(async () => {
    try {
      const status = await fetch(`${base}/status`)
      return status.ok
    } catch {
      return false
    }
  }, { what: 'WebKitWebDriver' })

  const created = await webdriver(base, 'POST', '/session', {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary: appBinary, args: ['--automation', ...args] },
      },
    },
  })
  const session = `/session/${created.sessionId}`
  const appPid = await waitFor(() => childPids(driver.pid)[0], { what: 'app process' })

  const app = {
    pid: appPid,
    user,
    async execute(script, scriptArgs = []) {
      return webdriver(base, 'POST', `${session}/execute/sync`, { script, args: scriptArgs })
    },
    async executeAsync(script, scriptArgs = []) {
      return webdriver(base, 'POST', `${session}/execute/async`, { script, args: scriptArgs })
    },
    // Calls a host command through the page's bridge: {ok: true, value} or {ok: false, error}.
    async invoke(command, commandArgs) {
      return app.executeAsync(
        `const [command, args, done] = arguments
         window.__BRUSHLOOM_HOST__.invoke(command, args).then(
           (value) => done({ ok: true, value }),
           (error) => done({ ok: false, error, errorType: typeof error }))`,
        [command, commandArgs],
      )
    },
    // Any WebDriver command of this session, for element and action helpers (see ui.mjs).
    async command(method, path, body) {
      return webdriver(base, method, `${session}${path}`, body)
    },
    async title() {
      return webdriver(base, 'GET', `${session}/title`)
    },
    async url() {
      return webdriver(base, 'GET', `${session}/url`)
    },
    // Waits until the page has rendered its root and painted with its fonts loaded.
    async settle() {
      await waitFor(() => app.execute(`return document.getElementById('root')?.childElementCount > 0`), {
        what: 'the root view to render',
      })
      await app.executeAsync(`const done = arguments[0]
        document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300))))`)
    },
    async screenshot(name) {
      const png = await webdriver(base, 'GET', `${session}/screenshot`)
      mkdirSync(artifactsDir, { recursive: true })
      const file = join(artifactsDir, `${name}.png`)
      writeFileSync(file, Buffer.from(png, 'base64'))
      return file
    },
    async waitForBridge() {
      // Called right after a reload, the first check can land in the old page as it unloads.
      const bridgeType = () =>
        app.execute('return typeof window.__BRUSHLOOM_HOST__').catch((error) => {
          if (/unload/.test(error.message)) return 'unloading'
          throw error
        })
      await waitFor(async () => (await bridgeType()) === 'object', { what: 'the host bridge' })
    },
    async closeWindow() {
      await webdriver(base, 'DELETE', `${session}/window`).catch(() => {})
    },
    async quit() {
      await webdriver(base, 'DELETE', session).catch(() => {})
      driver.kill('SIGTERM')
      if (processAlive(appPid)) process.kill(appPid, 'SIGTERM')
      await waitFor(() => !processAlive(appPid), { what: 'app exit', timeout: 10000 }).catch(() => {
        if (processAlive(appPid)) process.kill(appPid, 'SIGKILL')
      })
    },
  }
  if (waitForBridge) {
    await app.waitForBridge()
    await waitForStartupSweep(app)
  }
  return app
}

// The page sweeps images no task refers to once it is idle after start. Tests write history
// through the host behind the page's back, so they start once that pass has ended (a page that
// never restores, e.g. one without a host, is not waited for beyond 20 s).
async function waitForStartupSweep(app) {
  await app.executeAsync(`const done = arguments[0]
    const h = window.__BRUSHLOOM_AUTOMATION__
    if (!h) return done(false)
    const timer = setTimeout(() => done(false), 20000)
    h.startupOrphanSweep().then(() => { clearTimeout(timer); done(true) })`)
}

// A fresh user and the app under its own Xvfb: what each test file starts with.
export async function startApp(options = {}) {
  const xvfb = await startXvfb()
  const user = makeUserHome()
  const app = await launchApp({ display: xvfb.display, user, ...options })
  return { xvfb, user, app }
}

export async function stopApp({ xvfb, user, app } = {}) {
  await app?.quit()
  await xvfb?.stop()
  user?.remove()
}
