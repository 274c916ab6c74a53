// Cold start of the real app under Xvfb, to a painted frame with the restored settings (the page
// marks it two animation frames after the restore), with an empty history and with 10,000 stored
// tasks, beside the first paint of an empty page in the same shell (the window pointed at a bare
// page on loopback). Each launch is a fresh process; the figures are medians of RUNS launches.
// Run after building: node bench/cold_start.mjs
import { execFileSync } from 'node:child_process'
import { readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, waitFor } from '../tests/e2e/harness.mjs'

const RUNS = Number(process.env.RUNS ?? 5)
const TASKS = Number(process.env.TASKS ?? 10000)

// Wall-clock start of a process, from /proc (clock ticks since boot).
function processStartEpochMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  const ticks = Number(fields[19])
  const bootSeconds = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1])
  const hz = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }))
  return bootSeconds * 1000 + (ticks * 1000) / hz
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function measure({ display, user, mark, extraEnv }) {
  // A foreign page gets no bridge; do not wait for one.
  const app = await launchApp({ display, user, extraEnv, waitForBridge: !extraEnv })
  try {
    const started = processStartEpochMs(app.pid)
    const timing = await waitFor(
      () => app.execute(
        `const entry = performance.getEntriesByName(arguments[0])[0]
         return entry ? { origin: performance.timeOrigin, at: entry.startTime, tasks: window.__BRUSHLOOM_AUTOMATION__?.store.getState().tasks.length ?? null } : null`,
        [mark],
      ),
      { timeout: 60000, interval: 50, what: mark },
    )
    // How much of the restore is the history crossing the bridge: one more get_all_tasks, timed.
    const bridgeMs = extraEnv
      ? null
      : await app.executeAsync(`const done = arguments[0]; const t = performance.now()
          window.__BRUSHLOOM_HOST__.invoke('get_all_tasks', {}).then(() => done(performance.now() - t), () => done(null))`)
    return { fromProcess: timing.origin + timing.at - started, fromNavigation: timing.at, tasks: timing.tasks, bridgeMs }
  } finally {
    await app.quit()
  }
}

function taskJson(index, now) {
  return JSON.stringify({
    id: `bench-${index}`,
    prompt: `第 ${index} 张：黄昏的灯塔，海浪与飞鸟，电影感构图`,
    params: { size: '1024x1024', quality: 'high', output_format: 'png', output_compression: null, moderation: 'auto', n: 1 },
    apiProvider: 'backend', apiProviderType: 'openai', apiProfileId: 'p1', apiProfileName: '主力', apiModel: 'gpt-image-2',
    inputImageIds: [], maskTargetImageId: null, maskImageId: null,
    outputImages: [`${index.toString(16).padStart(64, '0')}`],
    status: 'done', error: null, createdAt: now - index * 60000, finishedAt: now - index * 60000 + 20000, elapsed: 20000,
  })
}

// Starts the app once so it lays out its data folder and database, then fills the task table.
async function seed(display, user, count) {
  const app = await launchApp({ display, user })
  await app.settle()
  await app.quit()
  if (count === 0) return
  const now = Date.now()
  const rows = []
  for (let i = 0; i < count; i += 1) {
    const json = taskJson(i, now).replaceAll("'", "''")
    rows.push(`('bench-${i}', '${json}', ${now - i * 60000}, ${now - i * 60000 + 20000}, 'done')`)
  }
  const sqlFile = join(user.home, 'seed.sql')
  writeFileSync(sqlFile, `BEGIN;\nINSERT INTO tasks (id, task_json, created_at, finished_at, status) VALUES\n${rows.join(',\n')};\nCOMMIT;\n`)
  execFileSync('sqlite3', [join(user.dataDir, 'data.sqlite'), `.read ${sqlFile}`])
}

const emptyPage = createServer((req, res) => {
  res.setHeader('content-type', 'text/html; charset=utf-8')
  res.end(`<!doctype html><html><body><script>
    requestAnimationFrame(() => requestAnimationFrame(() => performance.mark('empty-painted')))
  </script></body></html>`)
})
await new Promise((resolve) => emptyPage.listen(0, '127.0.0.1', resolve))
const emptyUrl = `http://127.0.0.1:${emptyPage.address().port}/`

const xvfb = await startXvfb()
const users = { empty: makeUserHome(), full: makeUserHome(), blank: makeUserHome() }
try {
  await seed(xvfb.display, users.empty, 0)
  await seed(xvfb.display, users.full, TASKS)
  const results = { blank: [], empty: [], full: [] }
  for (let run = 0; run < RUNS; run += 1) {
    results.blank.push(await measure({ display: xvfb.display, user: users.blank, mark: 'empty-painted', extraEnv: { BRUSHLOOM_DEV_URL: emptyUrl } }))
    results.empty.push(await measure({ display: xvfb.display, user: users.empty, mark: 'brushloom:restored-painted' }))
    results.full.push(await measure({ display: xvfb.display, user: users.full, mark: 'brushloom:restored-painted' }))
  }
  if (results.full.some((r) => r.tasks !== TASKS)) throw new Error(`restored ${results.full.map((r) => r.tasks)} tasks, expected ${TASKS}`)
  const line = (label, list) =>
    console.log(`${label.padEnd(44)} process start → painted ${median(list.map((r) => r.fromProcess)).toFixed(0).padStart(5)} ms   navigation start → painted ${median(list.map((r) => r.fromNavigation)).toFixed(0).padStart(5)} ms`)
  console.log(`median of ${RUNS} launches each; load average at the end: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`)
  line('empty page in the same shell (first paint)', results.blank)
  line('app, empty history (restored, painted)', results.empty)
  line(`app, ${TASKS} stored tasks (restored, painted)`, results.full)
  console.log(`get_all_tasks alone, ${TASKS} tasks: ${median(results.full.map((r) => r.bridgeMs)).toFixed(0)} ms; empty history: ${median(results.empty.map((r) => r.bridgeMs)).toFixed(0)} ms`)
} finally {
  await xvfb.stop()
  for (const user of Object.values(users)) user.remove()
  emptyPage.close()
}
