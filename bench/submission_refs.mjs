// Speed of a submission with many big references in the real window (Xvfb): sixteen 12-megapixel
// PNGs (4000 × 3000, about 20 MB each, distinct files) as reference images, submit → the local service's answer to
// the upload (it answers after reading the last byte) and → the last byte at the provider the
// service forwards to. Median of RUNS submissions of the same composer.
// Run after building: node bench/submission_refs.mjs   (RUNS=3 COUNT=16 to change the sample;
// BRUSHLOOM_APP=/path/to/brushloom-studio measures another build, e.g. an older one)
import { createServer } from 'node:http'
import { startXvfb, makeUserHome, launchApp, inPage, waitFor, appBinary } from '../tests/e2e/harness.mjs'
import { photoLikePng, solidPng, withTextChunk } from '../tests/e2e/pngs.mjs'

const RUNS = Number(process.env.RUNS ?? 3)
const COUNT = Number(process.env.COUNT ?? 16)
const WIDTH = 4000
const HEIGHT = 3000

const OUTPUT = solidPng(8, 8, [200, 40, 40]).toString('base64')
const arrivals = []
const provider = createServer((req, res) => {
  let bytes = 0
  req.on('data', (chunk) => (bytes += chunk.length))
  req.on('end', () => {
    arrivals.push({ at: Date.now(), bytes })
    res.setHeader('content-type', 'application/json')
    res.end(JSON.stringify({ created: 1, data: [{ b64_json: OUTPUT }] }))
  })
})
await new Promise((resolve) => provider.listen(0, '127.0.0.1', resolve))

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const xvfb = await startXvfb()
const user = makeUserHome()
const app = await launchApp({ display: xvfb.display, user })
try {
  await app.settle()
  await app.command('POST', '/timeouts', { script: 600_000 })
  await inPage(
    app,
    `let profile
     for (let attempt = 1; !profile; attempt++) {
       try {
         profile = await h.createProviderProfile(s().settings.backendBaseUrl, {
           name: '本机假服务商', type: 'openai', baseUrl: args[0], model: 'gpt-image-2', mode: 'normal', apiKey: 'sk-bench' })
       } catch (error) {
         if (attempt >= 3) throw error
       }
     }
     s().setSettings({ profiles: [h.profileFromService(profile)], activeProfileId: profile.id, clearInputAfterSubmit: false })`,
    [`http://127.0.0.1:${provider.address().port}/v1`],
  )

  let total = 0
  const ids = []
  const picture = photoLikePng(WIDTH, HEIGHT)
  for (let index = 0; index < COUNT; index += 1) {
    const png = withTextChunk(picture, `reference ${index + 1}`)
    total += png.length
    const stored = await app.invoke('store_image_from_data_url', {
      request: { dataUrl: `data:image/png;base64,${png.toString('base64')}`, source: 'upload', width: WIDTH, height: HEIGHT },
    })
    if (!stored.ok) throw new Error(stored.error)
    ids.push(stored.value.id)
  }
  // The composer holds its references as it does after a restart.
  await inPage(
    app,
    `const images = []
     for (const id of args[0]) images.push({ id, dataUrl: await h.loadImageDataUrl(id) })
     s().setInputImages(images)
     s().setPrompt('sixteen references')`,
    [ids],
  )

  const answered = []
  const delivered = []
  for (let run = 0; run < RUNS; run += 1) {
    const before = arrivals.length
    const result = await inPage(
      app,
      `const realFetch = window.fetch
       let answeredAt = null
       window.fetch = async (...call) => {
         const response = await realFetch(...call)
         if (String(call[0]).endsWith('/api/images/generate')) answeredAt = Date.now()
         return response
       }
       try {
         const startedAt = Date.now()
         await h.submitTask()
         const id = s().tasks[0].id
         for (;;) {
           const task = s().tasks.find((t) => t.id === id)
           if (task.status !== 'running') return { startedAt, answeredAt, status: task.status, error: task.error }
           await new Promise((r) => setTimeout(r, 20))
         }
       } finally {
         window.fetch = realFetch
       }`,
    )
    if (result.status !== 'done') throw new Error(`run ${run}: ${result.status} ${result.error}`)
    await waitFor(() => arrivals.length > before, { what: 'the provider request' })
    answered.push(result.answeredAt - result.startedAt)
    delivered.push(arrivals[before].at - result.startedAt)
  }
  const version = appBinary.includes('/tmp/') ? ` (${appBinary})` : ''
  console.log(
    `submission with ${COUNT} references of ${(WIDTH * HEIGHT) / 1e6} MP (${(total / 1e6).toFixed(0)} MB of PNG)${version}, median of ${RUNS}: ` +
      `submit → service answered the upload ${median(answered)} ms, → last byte at the provider ${median(delivered)} ms ` +
      `(runs: ${answered.join(', ')} / ${delivered.join(', ')} ms)`,
  )
} finally {
  await app.quit()
  await xvfb.stop()
  provider.close()
  user.remove()
}
