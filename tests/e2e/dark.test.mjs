// The page follows the desktop's dark preference: a dark GTK theme, and the settings portal's
// colour scheme (a fake portal on a private session bus at $XDG_RUNTIME_DIR/bus, where GLib looks
// for it), both at start and when it changes. Screenshots of the dark frame and settings go to a
// temporary folder.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, waitFor, repoRoot } from './harness.mjs'
import { ui } from './ui.mjs'

const isDark = (app) => app.execute('return matchMedia("(prefers-color-scheme: dark)").matches')

let xvfb
let buildDir
let portalBinary

before(async () => {
  xvfb = await startXvfb()
  buildDir = mkdtempSync(join(tmpdir(), 'brushloom-portal-'))
  portalBinary = join(buildDir, 'fake-portal')
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gio-2.0', 'gio-unix-2.0'], { encoding: 'utf8' }).trim().split(/\s+/)
  execFileSync('cc', ['-o', portalBinary, join(repoRoot, 'tests/e2e/fixtures/fake-portal.c'), ...flags])
})

after(async () => {
  await xvfb?.stop()
  rmSync(buildDir, { recursive: true, force: true })
})

test('a dark GTK theme makes the page dark; frame and settings look right in it', async () => {
  const user = makeUserHome()
  const app = await launchApp({ display: xvfb.display, user, extraEnv: { GTK_THEME: 'Adwaita:dark' } })
  try {
    await app.settle()
    assert.equal(await isDark(app), true)
    const page = ui(app)
    const colours = await app.execute(`return [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color]`)
    assert.deepEqual(colours, ['rgb(3, 7, 18)', 'rgb(243, 244, 246)'])
    await page.painted()
    await page.screenshot('frame-dark')
    await page.click('设置')
    await page.css('[role="dialog"]')
    for (const [tab, name] of [['API', 'api'], ['通用', 'general'], ['数据', 'data']]) {
      await page.click(tab)
      await page.painted()
      await page.screenshot(`settings-${name}-dark`)
    }
  } finally {
    await app.quit()
    user.remove()
  }
})

test('the settings portal colour scheme is followed at start and when it changes', async () => {
  const user = makeUserHome()
  const address = `unix:path=${join(user.env.XDG_RUNTIME_DIR, 'bus')}`
  const bus = spawn('dbus-daemon', ['--session', `--address=${address}`, '--nofork', '--print-address'], { stdio: ['ignore', 'pipe', 'ignore'] })
  let portal
  let app
  try {
    await new Promise((resolve, reject) => {
      bus.stdout.once('data', resolve)
      bus.once('exit', (code) => reject(new Error(`dbus-daemon exited (${code})`)))
    })
    portal = spawn(portalBinary, [address, '1'], { stdio: ['ignore', 'pipe', 'inherit'] })
    await new Promise((resolve, reject) => {
      portal.stdout.once('data', resolve)
      portal.once('exit', (code) => reject(new Error(`fake portal exited (${code})`)))
    })
    app = await launchApp({ display: xvfb.display, user })
    await app.settle()
    await waitFor(() => isDark(app), { what: 'dark from the portal at start' })
    portal.kill('SIGUSR1')
    await waitFor(async () => !(await isDark(app)), { what: 'light after the portal changed to no preference' })
    portal.kill('SIGUSR1')
    await waitFor(() => isDark(app), { what: 'dark again' })
  } finally {
    await app?.quit()
    portal?.kill()
    bus.kill()
    user.remove()
  }
})

test('without a portal or dark theme the page stays light', async () => {
  const user = makeUserHome()
  const app = await launchApp({ display: xvfb.display, user })
  try {
    await app.settle()
    assert.equal(await isDark(app), false)
  } finally {
    await app.quit()
    user.remove()
  }
})
