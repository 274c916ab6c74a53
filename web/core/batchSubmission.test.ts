// @vitest-environment node
// One submission sent to several profiles: the tasks it creates, what each
// sends to the service, and how one profile's failure stays its own.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { makeTask } from '../test/appHarness'
import { fakeImageDataUrl, installFakeHost, type FakeHost } from '../test/fakeHost'
import { formFields, formFiles, startFakeService, succeededJob, type FakeService } from '../test/fakeService'
import { nextMacrotask, useNodeWindow } from '../test/pageGlobals'
import { GENERATE_PATH } from './serviceClient'
import { defaultParams, normalizeSettings } from './settings'
import { appStore } from './store'
import {
  INCOMPLETE_PROFILE_PREFIX,
  retryFailedOfBatch,
  reuseTaskSettings,
  submitTask,
  TASK_PROFILE_MISSING_TEXT,
} from './submission'
import { filterTasks, type TaskRecord } from './tasks'

const state = () => appStore.getState()

const openai = { id: 'o1', name: 'OpenAI 中转', type: 'openai', model: 'gpt-image-2', hasApiKey: true }
const adb = { id: 'a1', name: '分级', type: 'openai', mode: 'adb', model: 'img', hasApiKey: true }
const gemini = { id: 'g1', name: 'Gemini', type: 'gemini', model: 'gemini-image', hasApiKey: true }
const keyless = { id: 'k1', name: '无密钥', type: 'openai', model: 'gpt-image-2', hasApiKey: false }

let service: FakeService
let host: FakeHost

beforeEach(async () => {
  useNodeWindow()
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(new Date(2025, 5, 1, 9, 0, 0))
  service = await startFakeService()
  host = installFakeHost()
  host.backendBaseUrl = service.url
})

afterEach(async () => {
  await service.close()
})

function useProfiles(profiles: Record<string, unknown>[], sendTo: string[]) {
  state().setSettings(normalizeSettings({ profiles, activeProfileId: profiles[0].id }))
  state().setSendToProfileIds(sendTo)
}

async function addInput(name: string) {
  const dataUrl = fakeImageDataUrl(name)
  const row = await host.addImage(dataUrl)
  state().setInputImages([...state().inputImages, { id: row.id, dataUrl }])
  host.clearCalls()
  return row.id
}

async function drive(predicate: () => boolean, what: string) {
  const deadline = performance.now() + 8000
  while (!predicate()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await nextMacrotask()
    if (!predicate()) await vi.advanceTimersByTimeAsync(250)
  }
}

const allEnded = () => state().tasks.length > 0 && state().tasks.every((task) => task.status !== 'running')
const byProfile = (id: string) => state().tasks.find((task) => task.apiProfileId === id) as TaskRecord
const formOf = (profileId: string) => {
  const request = service
    .requestsTo('POST', GENERATE_PATH)
    .find((entry) => formFields(entry.parts ?? []).some(([name, value]) => name === 'profileId' && value === profileId))
  return request?.parts ?? []
}

describe('sending one prompt to several profiles', () => {
  test('creates one task per profile together, each sending its own type of parameters with the same prompt and references', async () => {
    useProfiles([openai, gemini], ['o1', 'g1'])
    const reference = await addInput('ref')
    state().setPrompt('  a red fox  ')
    state().setParams({ output_format: 'jpeg', output_compression: 80, size: '1024x1024', geminiAspectRatio: '16:9' })

    await submitTask()
    const created = state().tasks
    expect(created).toHaveLength(2)
    const [first, second] = created
    expect(first.batchId).toEqual(expect.stringMatching(/^batch-/))
    expect(second.batchId).toBe(first.batchId)
    expect([first.apiProfileId, second.apiProfileId]).toEqual(['o1', 'g1'])
    expect(second.apiProviderType).toBe('gemini')
    expect(second.createdAt).toBe(first.createdAt + 1)
    for (const task of created) {
      expect(task).toMatchObject({ prompt: 'a red fox', inputImageIds: [reference], status: 'running' })
    }
    // The OpenAI task takes everything; the Gemini one notes what it cannot take.
    expect(first.unsupportedParams).toBeUndefined()
    expect(second.unsupportedParams).toEqual(['size', 'output_format', 'output_compression'])
    expect(host.callsOf('put_task').map((call) => (call as { task: TaskRecord }).task.id)).toEqual([first.id, second.id])

    await drive(allEnded, 'both tasks to end')
    expect(state().tasks.map((task) => task.status)).toEqual(['done', 'done'])
    const openaiFields = Object.fromEntries(formFields(formOf('o1')))
    const geminiFields = Object.fromEntries(formFields(formOf('g1')))
    expect(openaiFields).toMatchObject({ prompt: 'a red fox', output_format: 'jpeg', output_compression: '80', size: '1024x1024' })
    expect(geminiFields).toMatchObject({ prompt: 'a red fox', aspectRatio: '16:9', variant: 'flash', resolution: '2k' })
    expect(geminiFields).not.toHaveProperty('output_format')
    const files = (profileId: string) => formOf(profileId).filter((part) => part.filename !== undefined).map((part) => part.bytes)
    expect(formFiles(formOf('o1'))).toHaveLength(1)
    expect(files('o1')).toEqual(files('g1'))
  })

  test('each task takes the parameters as its profile would when switched to: a graded profile gets "medium" for "auto"', async () => {
    useProfiles([openai, adb], ['o1', 'a1'])
    state().setPrompt('quality')
    await submitTask()
    expect(byProfile('o1').params).toEqual({ ...defaultParams })
    expect(byProfile('a1').params).toEqual({ ...defaultParams, quality: 'medium' })
    expect(byProfile('a1').unsupportedParams).toBeUndefined()
    await drive(allEnded, 'the tasks to end')
  })

  test('a profile without a key fails its own task with the usual text; the other runs', async () => {
    useProfiles([openai, keyless], ['o1', 'k1'])
    state().setPrompt('keys')
    await submitTask()
    expect(byProfile('k1')).toMatchObject({ status: 'error', error: `${INCOMPLETE_PROFILE_PREFIX}缺少 API Key` })
    expect(state().showSettings).toBe(false)
    await drive(allEnded, 'the tasks to end')
    expect(byProfile('o1').status).toBe('done')
    expect(service.requestsTo('POST', GENERATE_PATH)).toHaveLength(1)
  })

  test('a provider failure fails only its task', async () => {
    useProfiles([openai, gemini], ['o1', 'g1'])
    service.respondToPoll = (job) =>
      job.form.some((part) => part.name === 'profileId' && part.value === 'g1')
        ? { json: { status: 'failed', error: 'quota exceeded' } }
        : succeededJob([{ base64: 'T1VU', mediaType: 'image/png' }])
    state().setPrompt('one fails')
    await submitTask()
    await drive(allEnded, 'the tasks to end')
    expect(byProfile('g1')).toMatchObject({ status: 'error', error: 'quota exceeded' })
    expect(byProfile('o1').status).toBe('done')
    expect(byProfile('o1').outputImages).toHaveLength(1)
  })

  test('a profile deleted while its task waits in the queue fails that task with the usual text', async () => {
    useProfiles([openai, gemini], ['o1', 'g1'])
    state().setPrompt('deleted')
    await submitTask()
    // The first run is in the queue's slot; the profile of the second goes away meanwhile.
    state().setSettings({ profiles: normalizeSettings({ profiles: [openai] }).profiles })
    await drive(allEnded, 'the tasks to end')
    expect(byProfile('g1')).toMatchObject({ status: 'error', error: TASK_PROFILE_MISSING_TEXT })
    expect(byProfile('o1').status).toBe('done')
    expect(formOf('g1')).toEqual([])
  })

  test('fewer than two chosen profiles that still exist submit to the active profile alone', async () => {
    useProfiles([openai, gemini], ['o1', 'gone'])
    state().setPrompt('single')
    await submitTask()
    expect(state().tasks).toHaveLength(1)
    expect(state().tasks[0].batchId).toBeUndefined()
    await drive(allEnded, 'the task to end')
  })

  test('"全部重试" retries the failed profiles of the batch with their own profiles, in the same batch', async () => {
    useProfiles([openai, gemini], [])
    const done = makeTask({ id: 'd', batchId: 'b1', apiProfileId: 'o1', status: 'done', createdAt: 1 })
    const failed = makeTask({
      id: 'f',
      batchId: 'b1',
      apiProfileId: 'g1',
      apiProfileName: 'Gemini',
      apiProviderType: 'gemini',
      status: 'error',
      createdAt: 2,
      unsupportedParams: ['quality'],
    })
    state().setTasks([failed, done])
    await retryFailedOfBatch('b1')
    const retry = state().tasks[0]
    expect(retry).toMatchObject({ batchId: 'b1', apiProfileId: 'g1', apiProviderType: 'gemini', status: 'running', unsupportedParams: ['quality'] })
    expect(state().tasks).toHaveLength(3)
    await drive(allEnded, 'the retry to end')
    expect(formOf('o1')).toEqual([])
    expect(state().tasks[0].status).toBe('done')
  })
})

describe('reusing a task', () => {
  test.each([
    ['a task of a batch chooses the batch profiles again', 'b1', ['o1', 'g1']],
    ['a task sent to one profile chooses only the active one', undefined, []],
  ])('%s', async (_case, batchId, expected) => {
    useProfiles([openai, gemini], ['o1', 'g1'])
    const one = makeTask({ id: 'x', batchId, apiProfileId: 'o1', apiProfileName: 'OpenAI 中转', createdAt: 1 })
    const other = makeTask({ id: 'y', batchId, apiProfileId: 'g1', apiProviderType: 'gemini', createdAt: 2 })
    state().setTasks(batchId ? [other, one] : [one])
    state().setSendToProfileIds(batchId ? [] : ['o1', 'g1'])
    await reuseTaskSettings(one)
    expect(state().sendToProfileIds).toEqual(expected)
  })
})

describe('the gallery order', () => {
  const task = (id: string, createdAt: number, batchId?: string) => makeTask({ id, createdAt, batchId })
  test.each([
    ['a batch stands together where its newest task is, in submission order', [task('a', 10), task('b1', 20, 'B'), task('c', 25), task('b2', 21, 'B'), task('d', 30)], ['d', 'c', 'b1', 'b2', 'a']],
    ['a retry joins its batch after the task it retried', [task('r', 40, 'B'), task('b1', 20, 'B'), task('b2', 21, 'B'), task('c', 30)], ['b1', 'b2', 'r', 'c']],
    ['tasks without a batch (or with a blank one) keep plain newest-first order', [task('a', 1), task('b', 3, ''), task('c', 2)], ['b', 'c', 'a']],
  ])('%s', (_case, tasks, expected) => {
    const open = { searchQuery: '', filterStatus: 'all', filterFavorite: false, dateRange: { from: '', to: '' } }
    expect(filterTasks(tasks, open).map((entry) => entry.id)).toEqual(expected)
  })

  test('the "对比" filter keeps only tasks of batches', () => {
    const tasks = [makeTask({ id: 'a', createdAt: 1 }), makeTask({ id: 'b', createdAt: 2, batchId: 'B' })]
    const filter = { searchQuery: '', filterStatus: 'all', filterFavorite: false, filterBatch: true, dateRange: { from: '', to: '' } }
    expect(filterTasks(tasks, filter).map((entry) => entry.id)).toEqual(['b'])
  })
})
