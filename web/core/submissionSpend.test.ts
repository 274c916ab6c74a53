// @vitest-environment node
// What a run records about its spend: the usage the service reported, its cost
// at the prices of that moment and the model it was billed to.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { makeTask } from '../test/appHarness'
import { installFakeHost, type FakeHost } from '../test/fakeHost'
import { PNG_1X1_BASE64, startFakeService, type FakeService } from '../test/fakeService'
import { nextMacrotask, useNodeWindow } from '../test/pageGlobals'
import { normalizeSettings } from './settings'
import { taskCost } from './spend'
import { appStore } from './store'
import { retryTask, runTask, submitTask } from './submission'

const state = () => appStore.getState()
const firstTask = () => state().tasks[0]
const ended = () => state().tasks.length > 0 && firstTask().status !== 'running'

const openai = { id: 'o1', name: 'OpenAI', type: 'openai', model: 'gpt-image-2', hasApiKey: true }
const gemini = { id: 'g1', name: 'Gemini', type: 'gemini', model: 'gemini-3.1-flash-image', hasApiKey: true }
const USAGE = { inputTokens: 17, inputTextTokens: 17, outputTokens: 1056, totalTokens: 1073 }
const AT_DEFAULT_PRICES = (17 * 8 + 1056 * 30) / 1e6

let service: FakeService
let host: FakeHost

beforeEach(async () => {
  useNodeWindow()
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  service = await startFakeService()
  host = installFakeHost()
  host.backendBaseUrl = service.url
  state().setSettings(normalizeSettings({ profiles: [openai, gemini], activeProfileId: 'o1' }))
})

afterEach(async () => {
  await service.close()
})

function answerWith(result: Record<string, unknown>) {
  service.respondToPoll = () => ({
    json: { status: 'succeeded', result: { images: [{ base64: PNG_1X1_BASE64, mediaType: 'image/png' }], ...result } },
  })
}

async function drive(predicate: () => boolean) {
  const deadline = performance.now() + 5000
  while (!predicate()) {
    if (performance.now() > deadline) throw new Error('timed out waiting for the run')
    await nextMacrotask()
    if (!predicate()) await vi.advanceTimersByTimeAsync(250)
  }
}

async function generate(prompt = 'a lighthouse') {
  state().setPrompt(prompt)
  await submitTask()
  await drive(ended)
  return firstTask()
}

describe('a run that reports usage', () => {
  test('the done task keeps the usage, its cost at today\'s prices and the billed model, and writes them', async () => {
    answerWith({ usage: USAGE, model: 'gpt-image-2' })
    const task = await generate()
    expect(task.status).toBe('done')
    expect(task.usage).toEqual(USAGE)
    expect(task.costUsd).toBeCloseTo(AT_DEFAULT_PRICES, 12)
    expect(task.billedModel).toBe('gpt-image-2')
    expect(host.callsOf('put_task').at(-1)).toEqual({ task })
  })

  test('the price is that of the model the service called, not the profile\'s', async () => {
    state().setSettings({ activeProfileId: 'g1' })
    const usage = { inputTokens: 9, outputTokens: 1290 }
    answerWith({ usage, model: 'gemini-3-pro-image' })
    const task = await generate()
    expect(task.apiModel).toBe('gemini-3.1-flash-image')
    expect(task.costUsd).toBeCloseTo((9 * 2 + 1290 * 120) / 1e6, 12)
  })

  test('a model without a price stores a null cost; a price added later shows an estimate and leaves the record alone', async () => {
    answerWith({ usage: USAGE, model: 'relay-image-x' })
    const task = await generate()
    expect(task.costUsd).toBeNull()
    expect(taskCost(task, state().settings.modelPrices)).toBeNull()
    const writes = host.callsOf('put_task').length

    state().setSettings({ modelPrices: [...state().settings.modelPrices, { model: 'relay-image-x', textInput: 1, imageInput: 1, imageOutput: 10, textOutput: null }] })
    expect(taskCost(firstTask(), state().settings.modelPrices)).toEqual({ usd: expect.closeTo((17 + 10560) / 1e6, 12), estimated: true })
    expect(firstTask().costUsd).toBeNull()
    expect(host.callsOf('put_task').length).toBe(writes)
  })

  test('a later price change leaves a stored cost as it was', async () => {
    answerWith({ usage: USAGE, model: 'gpt-image-2' })
    await generate()
    state().setSettings({ modelPrices: [{ model: 'gpt-image-2', textInput: 100, imageInput: 100, imageOutput: 100, textOutput: 100 }] })
    expect(taskCost(firstTask(), state().settings.modelPrices)).toEqual({ usd: expect.closeTo(AT_DEFAULT_PRICES, 12), estimated: false })
  })

  test('usage the page cannot trust is dropped, and a run without usage records nothing', async () => {
    answerWith({ usage: { inputTokens: '17', outputTokens: -5, totalTokens: 2 ** 60 } })
    const task = await generate()
    expect(task.status).toBe('done')
    expect('usage' in task || 'costUsd' in task || 'billedModel' in task).toBe(false)
  })

  test('a run that fails after the provider answered still records what was paid', async () => {
    answerWith({ usage: USAGE, model: 'gpt-image-2' })
    host.fail('store_image_bytes', 'disk full')
    const task = await generate()
    expect(task.status).toBe('error')
    expect(task.usage).toEqual(USAGE)
    expect(task.costUsd).toBeCloseTo(AT_DEFAULT_PRICES, 12)
  })

  test('running a record again adds the new run to what it had', async () => {
    answerWith({ usage: USAGE, model: 'gpt-image-2' })
    const earlier = makeTask({
      status: 'running',
      apiProfileId: 'o1',
      createdAt: Date.now(),
      usage: { inputTokens: 3, outputTokens: 100 },
      costUsd: 0.1,
      billedModel: 'gpt-image-2',
    })
    state().setTasks([earlier])
    const run = runTask(earlier.id)
    await drive(ended)
    await run
    expect(firstTask().usage).toEqual({ inputTokens: 20, inputTextTokens: 17, outputTokens: 1156, totalTokens: 1073 })
    expect(firstTask().costUsd).toBeCloseTo(0.1 + AT_DEFAULT_PRICES, 12)
  })

  test('a retry is a record of its own: both runs stay counted, once each', async () => {
    answerWith({ usage: USAGE, model: 'gpt-image-2' })
    const first = await generate()
    await retryTask(first)
    await drive(() => state().tasks.length === 2 && ended())
    const [retried, original] = state().tasks
    expect(original).toEqual(first)
    expect(retried.id).not.toBe(first.id)
    expect(retried.usage).toEqual(USAGE)
    expect(retried.costUsd).toBeCloseTo(AT_DEFAULT_PRICES, 12)
  })
})
