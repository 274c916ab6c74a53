// What the window benchmarks share: starting the app in the painting mode this machine gives a
// user (the host's own choice, not the composited mode the end-to-end tests force), saying which
// mode that was, and the small statistics every figure is printed with.
import { spawn } from 'node:child_process'
import { existsSync, readFileSync, statSync } from 'node:fs'
import { loadavg } from 'node:os'
import { dirname, join } from 'node:path'
import { appBinary, launchApp, makeUserHome, startXvfb } from '../tests/e2e/harness.mjs'

// Any value but "on" or "off" leaves the choice to the host, as when the variable is unset.
export const DEFAULT_PAINTING = { BRUSHLOOM_HARDWARE_ACCELERATION: 'auto' }

const MODE_LINE = /(GPU compositing|software painting): (.*)$/

function logFiles(user) {
  return [
    join(dirname(appBinary), 'brushloom-studio.log'),
    join(user.stateDir, 'brushloom-studio.log'),
    join(user.dataDir, 'brushloom-studio.log'),
  ]
}

// Starts the app as `launchApp` does, in the host's default painting mode, and returns it with
// `painting`: the mode the host chose and why, as its runtime log recorded it at this start.
export async function launchDefaultPainting(options) {
  const before = new Map(logFiles(options.user).map((file) => [file, existsSync(file) ? statSync(file).size : 0]))
  const app = await launchApp({ ...options, extraEnv: { ...DEFAULT_PAINTING, ...options.extraEnv } })
  let painting = 'unknown (no runtime log line)'
  for (const [file, offset] of before) {
    if (!existsSync(file)) continue
    const added = readFileSync(file).subarray(offset).toString('utf8').split('\n')
    const line = added.reverse().find((text) => MODE_LINE.test(text))
    if (line) {
      const [, mode, reason] = MODE_LINE.exec(line)
      painting = `${mode} (${reason})`
      break
    }
  }
  app.painting = painting
  return app
}

export function describeRun(app) {
  const [one, five] = loadavg()
  return `painting mode: ${app.painting}; load average ${one.toFixed(2)} (1 min), ${five.toFixed(2)} (5 min)`
}

// A fresh display and user with the app started in its default painting mode, the mode printed,
// the window settled and page scripts allowed `scriptTimeoutMs` (WebDriver's default is 30 s).
// `close` quits the app and removes the display and the user.
export async function openBenchWindow(scriptTimeoutMs) {
  const xvfb = await startXvfb()
  const user = makeUserHome()
  const app = await launchDefaultPainting({ display: xvfb.display, user })
  const close = async () => {
    await app.quit()
    await xvfb.stop()
    user.remove()
  }
  try {
    console.log(describeRun(app))
    await app.settle()
    await app.command('POST', '/timeouts', { script: scriptTimeoutMs })
  } catch (error) {
    await close()
    throw error
  }
  return { app, close }
}

// For bisecting what a frame costs: `css` replaces the style sheet added by the call before.
export async function setBenchStyle(app, css) {
  await app.execute(`document.getElementById('bench-variant')?.remove()
    const style = document.createElement('style'); style.id = 'bench-variant'; style.textContent = arguments[0]; document.head.append(style)`, [css])
}

// `perf record -g` of process `pid` into `file` until the returned stop() resolves.
export function recordPerf(pid, file, hertz = 499) {
  const child = spawn('perf', ['record', '-g', '-F', String(hertz), '-o', file, '-p', String(pid)], { stdio: 'ignore' })
  return () => new Promise((resolve) => {
    child.on('exit', resolve)
    child.kill('SIGINT')
  })
}

export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))]
}

export const median = (values) => percentile(values, 0.5)

export const ratio = (value, reference) => `${(value / reference).toFixed(2)}×`
