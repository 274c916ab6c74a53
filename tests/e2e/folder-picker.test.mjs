// The native folder chooser: opened by the page, the window keeps answering while it is open,
// and cancelling it answers null. Driven with xdotool on the Xvfb display (choosing a folder by
// keyboard needs a window manager this display does not have; the host tests cover that answer).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { waitFor, startApp, stopApp } from './harness.mjs'

let xvfb, user, app

before(async () => ({ xvfb, user, app } = await startApp()))
after(() => stopApp({ xvfb, user, app }))

const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8' })

function visibleWindows() {
  try {
    return xdotool('search', '--onlyvisible', '--pid', String(app.pid), '--name', '.').split('\n').filter(Boolean)
  } catch {
    return []
  }
}

// Starts the pick without waiting for it; the answer is collected later.
async function startPick() {
  const before = new Set(visibleWindows())
  await app.execute(`window.__pickAnswer = undefined
    window.__BRUSHLOOM_HOST__.invoke('pick_image_directory').then(
      (value) => { window.__pickAnswer = { ok: true, value } },
      (error) => { window.__pickAnswer = { ok: false, error } })`)
  // The chooser has no title of its own, so it is told apart as the window that was not there before.
  return waitFor(() => visibleWindows().find((id) => !before.has(id)), { what: 'the folder chooser', timeout: 15000 })
}

const pickAnswer = () => waitFor(() => app.execute('return window.__pickAnswer ?? null'), { what: 'the pick answer' })

test('cancelling the chooser answers null, stores nothing, and the window answers meanwhile', async () => {
  const chooser = await startPick()
  // The chooser is open: other commands are still served.
  assert.deepEqual(await app.invoke('get_settings', { key: 'imageDirectory' }), { ok: true, value: null })
  xdotool('windowfocus', '--sync', chooser)
  xdotool('key', 'Escape')
  assert.deepEqual(await pickAnswer(), { ok: true, value: null })
  assert.deepEqual(await app.invoke('get_settings', { key: 'imageDirectory' }), { ok: true, value: null })
})
