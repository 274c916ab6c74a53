// What generating cost, in the real window: a fake provider on loopback answers with token usage,
// the local service passes it on, and the page shows the tokens and the cost in the detail view, a
// chip on the done card and the total of what the filters select in the filter bar. A model
// without a price counts apart; pricing it in the settings' General tab shows "≈" for its task and
// changes nothing stored. After a restart in the dark the same figures come back. Screenshots of
// each state go to a temporary folder.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, waitFor, repoRoot, inPage } from './harness.mjs'
import { ui, KEYS } from './ui.mjs'
import { solidPng } from './pngs.mjs'

const OUTPUT_PNG = solidPng(8, 8, [40, 120, 220])

// Usage per model, as an OpenAI-compatible provider reports it.
const USAGE = {
  'gpt-image-1': { input_tokens: 50, input_tokens_details: { text_tokens: 20, image_tokens: 30 }, output_tokens: 4160, total_tokens: 4210 },
  'relay-image-x': { input_tokens: 12, output_tokens: 1056, total_tokens: 1068 },
}
// gpt-image-1 at its default prices: 5 per million text in, 10 image in, 40 image out.
const PRICED_COST = (20 * 5 + 30 * 10 + 4160 * 40) / 1e6 // $0.1668

let provider
function startProvider() {
  provider = createServer((req, res) => {
    const chunks = []
    req.on('data', (chunk) => chunks.push(chunk))
    req.on('end', () => {
      const model = JSON.parse(Buffer.concat(chunks).toString('utf8')).model
      res.setHeader('content-type', 'application/json')
      res.end(JSON.stringify({ created: 1, data: [{ b64_json: OUTPUT_PNG.toString('base64') }], usage: USAGE[model] }))
    })
  })
  return new Promise((resolve) => provider.listen(0, '127.0.0.1', resolve))
}

let xvfb, user, app, page
const providerUrl = () => `http://127.0.0.1:${provider.address().port}/v1`

before(async () => {
  assert.ok(existsSync(join(repoRoot, 'backend', 'dist', 'server.js')), 'build the service first (backend: npm run build)')
  await startProvider()
  xvfb = await startXvfb()
  user = makeUserHome()
  app = await launchApp({ display: xvfb.display, user })
  await inPage(app, 'await h.startPersistence()')
  page = ui(app)
})

after(async () => {
  await app?.quit()
  await xvfb?.stop()
  provider?.close()
  user?.remove()
})

// Generates one picture with a new profile on the fake provider for `model`; the ended task.
async function generate(model, prompt) {
  const taskId = await inPage(
    app,
    `const [providerUrl, model, prompt] = args
     const profile = await h.createProviderProfile(s().settings.backendBaseUrl, {
       name: model, type: 'openai', baseUrl: providerUrl, model, mode: 'normal', apiKey: 'sk-e2e-spend-0123456789' })
     s().setSettings({ profiles: [...s().settings.profiles, h.profileFromService(profile)], activeProfileId: profile.id })
     s().setPrompt(prompt)
     await h.submitTask()
     return s().tasks[0].id`,
    [providerUrl(), model, prompt],
  )
  return waitFor(
    async () => {
      const task = await inPage(app, `const t = s().tasks.find((task) => task.id === args[0]); return t.status === 'running' ? null : t`, [taskId])
      return task
    },
    { timeout: 30000, what: `the ${model} task to end` },
  )
}

const text = (css) => app.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, [css])
const chipOf = (taskId) => text(`[data-task-id="${taskId}"] [data-cost-chip]`)
const totalShown = () => text('[data-spend-total]')
const storedTask = async (taskId) => (await app.invoke('get_all_tasks', {})).value.find((task) => task.id === taskId)

// Replaces what a field holds by typing, as a person would: select all, delete, type.
async function retype(field, value) {
  await page.click(field)
  await app.command('POST', '/actions', {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: KEYS.control },
          { type: 'keyDown', value: 'a' },
          { type: 'keyUp', value: 'a' },
          { type: 'keyUp', value: KEYS.control },
          { type: 'keyDown', value: KEYS.backspace },
          { type: 'keyUp', value: KEYS.backspace },
        ],
      },
    ],
  })
  await app.command('DELETE', '/actions')
  if (value !== '') await page.type(field, value)
}

const priceField = (model, column) => page.css(`input[aria-label="${model} ${column}"]`)

let pricedId, unpricedId

test('a generation answered with usage shows its tokens and cost in the card, the filter bar and the detail view', async () => {
  const task = await generate('gpt-image-1', '灯塔与海浪')
  assert.equal(task.status, 'done', task.error)
  pricedId = task.id
  assert.deepEqual(task.usage, { inputTokens: 50, inputTextTokens: 20, inputImageTokens: 30, outputTokens: 4160, totalTokens: 4210 })
  assert.equal(task.billedModel, 'gpt-image-1')
  assert.ok(Math.abs(task.costUsd - PRICED_COST) < 1e-9, String(task.costUsd))

  await waitFor(async () => (await chipOf(pricedId)) === '$0.167', { what: 'the card chip' })
  await waitFor(async () => (await totalShown()) === '合计 $0.167 · 1 个任务', { what: 'the filter bar total' })
  await page.painted()
  await page.screenshot('spend-gallery-light')

  await page.click(await page.css(`[data-task-id="${pricedId}"] article`))
  await page.css('[role="dialog"] [data-usage]')
  assert.equal(await text('[role="dialog"] [data-usage]'), '用量输入 50 tokens（文本 20 · 图片 30） · 输出 4,160 tokens$0.167')
  await page.painted()
  await page.screenshot('spend-detail-light')
  await page.press(KEYS.escape)
  await waitFor(async () => !(await app.execute('return Boolean(document.querySelector("[role=dialog]"))')), { what: 'the detail view to close' })

  // The record in the database holds the same.
  const stored = await storedTask(pricedId)
  assert.deepEqual(stored.usage, task.usage)
  assert.equal(stored.costUsd, task.costUsd)
})

test('a model without a price counts apart; pricing it shows "≈" for its task and rewrites no stored cost', async () => {
  const task = await generate('relay-image-x', '雾中的城市')
  assert.equal(task.status, 'done', task.error)
  unpricedId = task.id
  assert.deepEqual(task.usage, { inputTokens: 12, outputTokens: 1056, totalTokens: 1068 })
  assert.equal(task.costUsd, null)
  await waitFor(async () => (await totalShown()) === '合计 $0.167 · 1 个任务另有 1 个任务未计价', { what: 'the unpriced count' })
  assert.equal(await chipOf(unpricedId), null)

  // Price the relay's model in the General tab: 2 per million text in, 100 per million image out.
  await page.click('设置')
  await page.css('[role="dialog"]')
  await page.click('通用')
  const name = await page.css('input[aria-label="新模型名称"]')
  await page.type(name, 'relay-image-x')
  await page.click('添加')
  await page.type(await priceField('relay-image-x', '文本输入'), '2')
  await page.type(await priceField('relay-image-x', '图片输出'), '100')
  // Doubling gpt-image-1's image output price must not touch the cost stored with its task.
  await retype(await priceField('gpt-image-1', '图片输出'), '80')
  await page.painted()
  await page.screenshot('spend-settings-light')
  const prices = await inPage(app, `return s().settings.modelPrices.filter((row) => ['gpt-image-1', 'relay-image-x'].includes(row.model))`)
  assert.deepEqual(prices, [
    { model: 'gpt-image-1', textInput: 5, imageInput: 10, imageOutput: 80, textOutput: null },
    { model: 'relay-image-x', textInput: 2, imageInput: null, imageOutput: 100, textOutput: null },
  ])
  await page.press(KEYS.escape)

  // (12 × 2 + 1056 × 100) / 10^6 = $0.105624
  await waitFor(async () => (await chipOf(unpricedId)) === '≈$0.106', { what: 'the estimate on the card' })
  assert.equal(await chipOf(pricedId), '$0.167')
  await waitFor(async () => (await totalShown()) === '合计 ≈$0.272 · 2 个任务', { what: 'the total with the estimate' })

  // A second edit moves the estimate and still nothing stored.
  await page.click('设置')
  await page.click('通用')
  await retype(await priceField('relay-image-x', '图片输出'), '50')
  await page.press(KEYS.escape)
  await waitFor(async () => (await chipOf(unpricedId)) === '≈$0.053', { what: 'the new estimate' })
  await waitFor(async () => (await totalShown()) === '合计 ≈$0.220 · 2 个任务', { what: 'the new total' })

  await page.click(await page.css(`[data-task-id="${unpricedId}"] article`))
  await page.css('[role="dialog"] [data-usage]')
  assert.equal(await text('[role="dialog"] [data-usage]'), '用量输入 12 tokens · 输出 1,056 tokens≈$0.053')
  await page.press(KEYS.escape)

  assert.equal((await storedTask(unpricedId)).costUsd, null)
  assert.ok(Math.abs((await storedTask(pricedId)).costUsd - PRICED_COST) < 1e-9)
})

test('after a restart in the dark the costs, the estimate and the prices come back', async () => {
  assert.ok(pricedId && unpricedId, 'needs the tests before')
  await app.quit()
  app = await launchApp({ display: xvfb.display, user, extraEnv: { GTK_THEME: 'Adwaita:dark' } })
  await inPage(app, 'await h.startPersistence()')
  page = ui(app)
  await app.settle()
  assert.equal(await app.execute('return matchMedia("(prefers-color-scheme: dark)").matches'), true)
  await waitFor(async () => (await chipOf(pricedId)) === '$0.167' && (await chipOf(unpricedId)) === '≈$0.053', { what: 'the chips after restart' })
  assert.equal(await totalShown(), '合计 ≈$0.220 · 2 个任务')
  await page.painted()
  await page.screenshot('spend-gallery-dark')

  await page.click(await page.css(`[data-task-id="${pricedId}"] article`))
  await page.css('[role="dialog"] [data-usage]')
  await page.painted()
  await page.screenshot('spend-detail-dark')
  await page.press(KEYS.escape)

  await page.click('设置')
  await page.click('通用')
  await priceField('relay-image-x', '图片输出')
  await app.execute(`document.querySelector('[data-price-table]').scrollIntoView({ block: 'center' })`)
  await page.painted()
  await page.screenshot('spend-settings-dark')
})
