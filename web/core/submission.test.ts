// @vitest-environment node
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { makeTask } from '../test/appHarness'
import { fakeImageDataUrl, HostFailure, installFakeHost, type FakeHost } from '../test/fakeHost'
import { formFields, formFiles, PNG_1X1_BASE64, startFakeService, succeededJob, type FakeService } from '../test/fakeService'
import { nextMacrotask, until, useNodeWindow } from '../test/pageGlobals'
import { imageAddress } from './imageAddress'
import { fullImageCache } from './imageCache'
import { checkMaskCoverage, MASK_SIZE_MISMATCH_TEXT, MASK_TARGET_MISSING_TEXT } from './images'
import { mentionToken } from './mentions'
import { GENERATE_PATH } from './serviceClient'
import { defaultParams, normalizeSettings } from './settings'
import { appStore, type Toast } from './store'
import {
  findTaskProfile,
  GenerationQueue,
  INPUT_IMAGE_MISSING_TEXT,
  interruptRunningTasks,
  LOCAL_SERVICE_UNREACHABLE_HINT,
  MASK_IMAGE_MISSING_TEXT,
  PROVIDER_UNRESPONSIVE_HINT,
  retryTask,
  reuseTaskSettings,
  runTask,
  submitTask,
  TASK_PROFILE_MISSING_TEXT,
  TASK_SAVE_FAILED_PREFIX,
  timeoutText,
} from './submission'
import { imageIdsOfTask, type TaskRecord } from './tasks'

vi.mock('./images', async (importOriginal) => {
  const original = await importOriginal<typeof import('./images')>()
  return {
    ...original,
    checkMaskCoverage: vi.fn(async () => 'partial'),
    blobToPngBlob: vi.fn(async (blob: Blob) => new Blob(['redrawn:', blob], { type: 'image/png' })),
  }
})

const JOBS = /^\/api\/images\/jobs\//
const state = () => appStore.getState()

const openai = { id: 'o1', name: 'OpenAI 中转', type: 'openai', model: 'gpt-image-2', hasApiKey: true }
const openai2 = { id: 'o2', name: '备用', type: 'openai', model: 'gpt-image-2.5-flare', hasApiKey: true }
const gemini = { id: 'g1', name: 'Gemini', type: 'gemini', model: 'gemini-image', hasApiKey: true }

let service: FakeService
let host: FakeHost
let toasts: Toast[]
let stopRecordingToasts = () => {}

beforeEach(async () => {
  useNodeWindow()
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(new Date(2025, 5, 1, 9, 0, 0))
  service = await startFakeService()
  host = installFakeHost()
  host.backendBaseUrl = service.url
  toasts = []
  stopRecordingToasts = appStore.subscribe((now, before) => {
    if (now.toast && now.toast !== before.toast) toasts.push(now.toast)
  })
  vi.mocked(checkMaskCoverage).mockReset().mockResolvedValue('partial')
})

afterEach(async () => {
  stopRecordingToasts()
  await service.close()
})

function useSettings(overrides: Record<string, unknown> = {}) {
  state().setSettings(normalizeSettings({ profiles: [openai, gemini], activeProfileId: 'o1', ...overrides }))
}

async function addInputs(count: number, prefix = 'ref') {
  for (let index = 0; index < count; index += 1) {
    const dataUrl = fakeImageDataUrl(`${prefix}-${index}`)
    const row = await host.addImage(dataUrl)
    state().setInputImages([...state().inputImages, { id: row.id, dataUrl }])
  }
  host.clearCalls()
  return state().inputImages
}

// Steps fake time while real socket I/O runs, until the predicate holds.
async function drive(predicate: () => boolean, what = 'condition') {
  const deadline = performance.now() + 5000
  while (!predicate()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await nextMacrotask()
    if (!predicate()) await vi.advanceTimersByTimeAsync(250)
  }
}

// Long stretches of fake time go in steps with real I/O turns in between: the
// HTTP client arms its own (faked) timers, and one huge jump would time out a
// request that is merely in flight.
async function advanceInSteps(total: number, step = 10_000) {
  for (let left = total; left > 0; left -= step) {
    await vi.advanceTimersByTimeAsync(Math.min(step, left))
    for (let turn = 0; turn < 5; turn += 1) await nextMacrotask()
  }
}

const firstTask = () => state().tasks[0]
const ended = () => state().tasks.length > 0 && firstTask().status !== 'running'

describe('submitTask refusals', () => {
  test.each([
    ['a task is running', async () => state().setTasks([makeTask({ status: 'running' })]), '已有任务正在请求，请等待完成后再提交', 'info'],
    [
      'fifteen references on a Gemini profile',
      async () => {
        useSettings({ activeProfileId: 'g1' })
        await addInputs(15)
      },
      '参考图最多 14 张，请先移除多余图片',
      'error',
    ],
    ['no profiles', async () => useSettings({ profiles: [] }), '请先完善请求 API 配置：缺少 API Key', 'error'],
    ['a prompt of blanks', async () => state().setPrompt('  \n '), '请输入提示词', 'error'],
  ])('%s', async (_case, setUp, message, type) => {
    useSettings()
    state().setPrompt('a fox')
    await setUp()
    const tasksBefore = state().tasks
    await submitTask()
    expect(state().toast).toEqual({ message, type })
    expect(state().tasks).toBe(tasksBefore)
    expect(host.commands().filter((command) => command !== 'get_image')).toEqual([])
    expect(state().showSettings).toBe(message.startsWith('请先完善'))
  })

  test('sixteen references on an OpenAI profile are accepted', async () => {
    useSettings()
    const inputs = await addInputs(16)
    state().setPrompt('sixteen')
    await submitTask()
    expect(firstTask().inputImageIds).toEqual(inputs.map((image) => image.id))
    await drive(ended)
    expect(firstTask().status).toBe('done')
    expect(formFiles(service.requestsTo('POST', GENERATE_PATH)[0].parts ?? [])).toHaveLength(16)
  })
})

describe('submitTask and runTask', () => {
  test('outputs the service gives by address are stored by the host, in its folder, as the task outputs', async () => {
    useSettings({ localImageDirectory: '/pictures/mine' })
    const png = Uint8Array.from(atob(PNG_1X1_BASE64), (char) => char.charCodeAt(0))
    const OWN_IMAGES = /^\/api\/images\/jobs\/job-9\/images\/(\d)$/
    service.on('POST', GENERATE_PATH, () => {
      service.jobs.set('job-9', { id: 'job-9', form: [], polls: 0, deleted: false })
      return { status: 202, json: { jobId: 'job-9', status: 'queued' } }
    })
    service.respondToPoll = () => ({
      json: { status: 'succeeded', result: { images: [{ mediaType: 'image/png', url: '/api/images/jobs/job-9/images/0', size: png.length }] } },
    })
    service.on('GET', OWN_IMAGES, () => ({ bytes: png, contentType: 'image/png' }))
    state().setPrompt('by address')
    await submitTask()
    await drive(ended, 'the task to end')
    const done = firstTask()
    expect(done.status).toBe('done')
    expect(host.callsOf('store_service_output')).toEqual([
      { jobId: 'job-9', index: 0, request: { source: 'generated', directory: '/pictures/mine' } },
    ])
    expect(host.callsOf('store_image_bytes')).toEqual([])
    expect(done.outputImages).toHaveLength(1)
    expect(host.images.get(done.outputImages[0])).toMatchObject({ source: 'generated', mimeType: 'image/png' })
    expect(host.images.get(done.outputImages[0])?.filePath.startsWith('/pictures/mine/')).toBe(true)
  })

  test('stores the inputs, writes the running record, runs it and ends it done with its outputs', async () => {
    useSettings({ localImageDirectory: '/pictures/mine' })
    const inputs = await addInputs(2)
    state().setPrompt(`  ${mentionToken(1)} 和 ${mentionToken(0)} 合成  `)
    state().setParams({ n: 7.9, size: ' 1000 × 1000 ', output_format: 'png', output_compression: 60 })
    service.respondToPoll = () =>
      succeededJob(
        [
          { base64: 'T1VUMQ==', mediaType: 'image/png' },
          { base64: 'T1VUMg==', mediaType: 'image/png' },
        ],
        ['better prompt', '  '],
      )

    await submitTask()
    const params = { ...defaultParams, n: 5, size: '1008x1008', output_format: 'png', output_compression: null }
    expect(state().params).toEqual(params)
    const created = firstTask()
    expect(created).toEqual({
      id: expect.any(String),
      prompt: `${mentionToken(1)} 和 ${mentionToken(0)} 合成`,
      params,
      apiProvider: 'backend',
      apiProviderType: 'openai',
      apiProfileId: 'o1',
      apiProfileName: 'OpenAI 中转',
      apiModel: 'gpt-image-2',
      inputImageIds: inputs.map((image) => image.id),
      maskTargetImageId: null,
      maskImageId: null,
      outputImages: [],
      status: 'running',
      error: null,
      createdAt: Date.now(),
      finishedAt: null,
      elapsed: null,
    })
    expect(host.callsOf('store_image_from_data_url')).toEqual(
      inputs.map((image) => ({ request: { dataUrl: image.dataUrl, source: 'upload', directory: '/pictures/mine' } })),
    )
    expect(host.callsOf('put_task')[0]).toEqual({ task: created })
    // The composer keeps its input unless told otherwise.
    expect(state().inputImages).toEqual(inputs)

    await drive(ended, 'the task to end')
    const done = firstTask()
    expect(done.status).toBe('done')
    expect(done.outputImages).toHaveLength(2)
    const [first, second] = done.outputImages
    expect(done).toMatchObject({
      actualParams: { ...params, n: 2 },
      actualParamsByImage: { [first]: params, [second]: params },
      revisedPromptByImage: { [first]: 'better prompt' },
      falRecoverable: false,
      customRecoverable: false,
    })
    expect(done.elapsed).toBe((done.finishedAt ?? 0) - created.createdAt)
    expect(done.elapsed).toBeGreaterThanOrEqual(1500)
    expect(host.images.get(first)).toMatchObject({ source: 'generated' })
    expect(host.images.get(first)?.filePath.startsWith('/pictures/mine/')).toBe(true)
    // The outputs went to the host as bytes, and the page keeps no data URL of them.
    expect(host.callsOf('store_image_bytes')).toEqual([
      { source: 'generated', directory: '/pictures/mine', body: expect.objectContaining({ type: 'image/png' }) },
      { source: 'generated', directory: '/pictures/mine', body: expect.objectContaining({ type: 'image/png' }) },
    ])
    expect(fullImageCache.has(first) || fullImageCache.has(second)).toBe(false)
    expect(inputs.some((image) => fullImageCache.has(image.id))).toBe(false)
    expect(host.callsOf('put_task').at(-1)).toEqual({ task: done })
    expect(toasts.at(-1)).toEqual({ message: 'Generation complete: 2 image(s)', type: 'success' })

    const form = service.requestsTo('POST', GENERATE_PATH)[0].parts ?? []
    expect(formFields(form).slice(0, 4)).toEqual([
      ['profileId', 'o1'],
      ['maxRetries', '1'],
      ['prompt', '[image 2] 和 [image 1] 合成'],
      ['n', '5'],
    ])
    expect(formFiles(form).map((file) => file.filename)).toEqual(['input-1.png', 'input-2.png'])
  })

  test('clearing the input after submission empties the composer and ends any borrowing', async () => {
    useSettings({ clearInputAfterSubmit: true, reuseTaskApiProfileTemporarily: true, profiles: [openai, openai2] })
    await addInputs(1)
    state().setPrompt('clear me')
    state().setReusedTaskApiProfile('o2', false, '备用')
    await submitTask()
    expect(firstTask().apiProfileId).toBe('o2')
    expect(state()).toMatchObject({ prompt: '', inputImages: [], reusedTaskApiProfileId: null })
    await drive(ended)
    expect(firstTask().status).toBe('done')
  })

  test('a deleted borrowed profile asks first; confirming submits with the active profile', async () => {
    useSettings({ reuseTaskApiProfileTemporarily: true })
    state().setPrompt('borrowed')
    state().setReusedTaskApiProfile('gone', false, '旧配置')
    await submitTask()
    expect(state().tasks).toEqual([])
    const dialog = state().confirmDialog
    expect(dialog).toMatchObject({
      title: '找不到服务商配置',
      message: '找不到复用任务所使用的服务商配置「旧配置」，要使用当前配置「OpenAI 中转」提交任务吗？',
      confirmText: '使用当前配置提交',
      cancelText: '放弃提交',
    })
    await dialog?.action()
    expect(firstTask().apiProfileId).toBe('o1')
    expect(state()).toMatchObject({ reusedTaskApiProfileId: null, reusedTaskApiProfileMissing: false })
    await drive(ended)
  })

  test('a failed write of the new record takes it out of the list and tells the user', async () => {
    useSettings()
    state().setPrompt('unsaved')
    host.fail('put_task', 'database error: disk I/O error')
    await submitTask()
    expect(state().tasks).toEqual([])
    expect(state().toast).toEqual({ message: `${TASK_SAVE_FAILED_PREFIX}database error: disk I/O error`, type: 'error' })
    expect(state().prompt).toBe('unsaved')
    await nextMacrotask()
    expect(service.requests).toEqual([])
    host.restore('put_task')
    await submitTask()
    expect(firstTask().status).toBe('running')
    await drive(ended)
  })

  test('a failure to store the references ends the submission without a task', async () => {
    useSettings()
    await addInputs(1)
    state().setPrompt('no space')
    host.fail('store_image_from_data_url', 'image error: 磁盘已满')
    await submitTask()
    expect(state().tasks).toEqual([])
    expect(state().toast).toEqual({ message: 'image error: 磁盘已满', type: 'error' })
  })
})

describe('masks', () => {
  const maskDataUrl = fakeImageDataUrl('mask-pixels')

  async function withMaskOn(index: number) {
    useSettings()
    const inputs = await addInputs(3)
    state().setPrompt('edit it')
    state().setMaskDraft({ targetImageId: inputs[index].id, maskDataUrl, updatedAt: 1 })
    return inputs
  }

  test('a full mask asks once; confirming submits the mask edit with the target first', async () => {
    const inputs = await withMaskOn(2)
    vi.mocked(checkMaskCoverage).mockResolvedValue('full')
    await submitTask()
    expect(state().tasks).toEqual([])
    expect(host.callsOf('store_image_from_data_url')).toEqual([])
    const dialog = state().confirmDialog
    expect(dialog).toMatchObject({
      title: '确认编辑整张图片？',
      message: '当前遮罩覆盖了整张图片，提交后可能会重绘全部内容。是否继续？',
      confirmText: '继续提交',
      tone: 'warning',
    })
    await dialog?.action()
    const task = firstTask()
    expect(task.inputImageIds).toEqual([inputs[2].id, inputs[0].id, inputs[1].id])
    expect(task.maskTargetImageId).toBe(inputs[2].id)
    expect(host.images.get(task.maskImageId ?? '')).toMatchObject({ source: 'mask' })
    expect(vi.mocked(checkMaskCoverage).mock.calls.at(-1)).toEqual([maskDataUrl, inputs[2].dataUrl])

    await drive(ended, 'the mask edit to end')
    expect(firstTask().status).toBe('done')
    const files = formFiles(service.requestsTo('POST', GENERATE_PATH)[0].parts ?? [])
    expect(files.map((file) => `${file.name}:${file.filename}`)).toEqual([
      'images:input-1.png',
      'images:input-2.png',
      'images:input-3.png',
      'mask:mask.png',
    ])
    // The sent mask was the draft, so the draft is done with.
    expect(state().maskDraft).toBeNull()
  })

  // Two outputs of a masked edit, one PNG and one JPEG, from the provider.
  const RAW_OUTPUTS = [
    { base64: btoa('raw-one'), mediaType: 'image/png' },
    { base64: btoa('raw-two'), mediaType: 'image/jpeg' },
  ]

  async function runMaskedEdit(profileId: string, settings: Record<string, unknown> = {}, beforeRun = (_rawIds: string[]) => {}) {
    const inputs = await withMaskOn(0)
    // Ids come from the content, so the provider's images have theirs already.
    const rawIds = await Promise.all(
      RAW_OUTPUTS.map(async (image) => (await host.addImage(`data:${image.mediaType};base64,${image.base64}`)).id),
    )
    beforeRun(rawIds)
    state().setSettings({ activeProfileId: profileId, ...settings })
    state().setParams({ n: 2, output_format: 'webp', output_compression: 70 })
    service.respondToPoll = () => succeededJob(RAW_OUTPUTS)
    await submitTask()
    await drive(ended, 'the mask edit to end')
    return { task: firstTask(), inputs, rawIds }
  }

  test.each([
    ['an OpenAI-type profile stores composites in the task\'s format', 'o1', [['webp', 70], ['webp', 70]]],
    ['a Gemini-type profile keeps each image\'s own format', 'g1', [['png', null], ['jpeg', null]]],
  ])('%s; the provider\'s images are kept beside them', async (_case, profileId, formats) => {
    const { task, inputs, rawIds } = await runMaskedEdit(profileId)
    expect(task.status).toBe('done')
    const calls = host.callsOf('composite_masked_output')
    expect(calls).toEqual(
      rawIds.map((id, index) => ({
        targetImageId: inputs[0].id,
        maskImageId: task.maskImageId,
        outputImageId: id,
        format: formats[index][0],
        compression: formats[index][1],
        directory: '',
      })),
    )
    expect(task.rawOutputImages).toEqual(rawIds)
    expect(task.outputImages).toHaveLength(2)
    task.outputImages.forEach((id, index) => {
      expect(id).not.toBe(rawIds[index])
      expect(host.images.get(id)).toMatchObject({ source: 'generated', mimeType: `image/${formats[index][0]}` })
    })
    expect(task.compositeNote).toBeUndefined()
    // Every image of the task counts as referenced.
    expect(imageIdsOfTask(task)).toEqual(expect.arrayContaining([...task.outputImages, ...rawIds]))
    // Per-image facts hold for both the composite and the provider's image.
    expect(Object.keys(task.actualParamsByImage ?? {}).sort()).toEqual([...task.outputImages, ...rawIds].sort())
    expect(host.callsOf('put_task').at(-1)).toEqual({ task })
  })

  test('with the setting off the provider\'s images are the outputs', async () => {
    const { task, rawIds } = await runMaskedEdit('o1', { keepOriginalOutsideMask: false })
    expect(host.callsOf('composite_masked_output')).toEqual([])
    expect(task.outputImages).toEqual(rawIds)
    expect(task).not.toHaveProperty('rawOutputImages')
    expect(task).not.toHaveProperty('compositeNote')
  })

  const ASPECT_TEXT = '服务商输出 1024×1024 与原图 1920×1440 的宽高比不同，无法合成'

  test.each([
    ['every composite fails', [0, 1], undefined, ASPECT_TEXT],
    ['one composite fails', [1], 'kept', `第 2 张：${ASPECT_TEXT}`],
  ])('when %s the provider\'s image stays the output with the reason', async (_case, failing, raw, note) => {
    const { task, rawIds } = await runMaskedEdit('o1', {}, (ids) => {
      host.on('composite_masked_output', (args) => {
        if (failing.some((index) => ids[index] === args.outputImageId)) throw new HostFailure(ASPECT_TEXT)
        return host.callDefault('composite_masked_output', args)
      })
    })
    expect(task.status).toBe('done')
    task.outputImages.forEach((id, index) => {
      if (failing.includes(index)) expect(id).toBe(rawIds[index])
      else expect(host.images.get(id)?.mimeType).toBe('image/webp')
    })
    if (raw) expect(task.rawOutputImages).toEqual(rawIds)
    else expect(task).not.toHaveProperty('rawOutputImages')
    expect(task.compositeNote).toBe(note)
    expect(toasts.at(-1)).toEqual({ message: 'Generation complete: 2 image(s)', type: 'success' })
  })

  test('compositing that outlasts the time-out still ends the task with its outputs', async () => {
    await withMaskOn(0)
    const held = host.hold('composite_masked_output')
    service.respondToPoll = () => succeededJob([RAW_OUTPUTS[0]])
    await submitTask()
    await drive(() => held.pending.length > 0, 'the composite call')
    await advanceInSteps(1_900_000)
    expect(firstTask().status).toBe('running')
    host.unhold('composite_masked_output')
    held.releaseAll()
    await drive(ended, 'the mask edit to end')
    expect(firstTask()).toMatchObject({ status: 'done', error: null })
    expect(firstTask().outputImages).toHaveLength(1)
    expect(firstTask().rawOutputImages).toHaveLength(1)
  })

  test('a run without a mask composites nothing', async () => {
    useSettings()
    state().setPrompt('no mask')
    await submitTask()
    await drive(ended)
    expect(firstTask().status).toBe('done')
    expect(host.callsOf('composite_masked_output')).toEqual([])
    expect(firstTask()).not.toHaveProperty('rawOutputImages')
  })

  test('a mask of another size shows the size message and keeps the draft', async () => {
    await withMaskOn(0)
    vi.mocked(checkMaskCoverage).mockRejectedValue(new Error(MASK_SIZE_MISMATCH_TEXT))
    await submitTask()
    expect(state().toast).toEqual({ message: MASK_SIZE_MISMATCH_TEXT, type: 'error' })
    expect(state().maskDraft).not.toBeNull()
    expect(state().tasks).toEqual([])
  })

  test('a mask whose target is no longer a reference is discarded', async () => {
    await withMaskOn(0)
    appStore.setState({ inputImages: state().inputImages.slice(1) })
    await submitTask()
    expect(state().toast).toEqual({ message: MASK_TARGET_MISSING_TEXT, type: 'error' })
    expect(state().maskDraft).toBeNull()
  })
})

describe('failures of a run', () => {
  test('a failed job ends the task with its text and opens its detail view', async () => {
    useSettings()
    state().setPrompt('fail')
    service.respondToPoll = () => ({ json: { status: 'failed', error: 'upstream: content policy' } })
    await submitTask()
    await drive(ended)
    expect(firstTask()).toMatchObject({ status: 'error', error: 'upstream: content policy', falRecoverable: false })
    expect(state().detailTaskId).toBe(firstTask().id)
  })

  test.each([
    ['at once', 0, LOCAL_SERVICE_UNREACHABLE_HINT],
    ['at 15 s', 15_000, LOCAL_SERVICE_UNREACHABLE_HINT],
    ['after 15 s', 15_001, PROVIDER_UNRESPONSIVE_HINT],
  ])('a network failure %s gets its hint', async (_case, delay, hint) => {
    useSettings()
    state().setPrompt('offline')
    await service.close()
    const held = host.hold('ensure_backend_service')
    await submitTask()
    const createdAt = firstTask().createdAt
    await until(() => held.pending.length === 1, 'the address lookup')
    vi.setSystemTime(createdAt + delay)
    held.releaseAll()
    await until(ended, 'the task to fail')
    expect(firstTask().error).toBe(`fetch failed\n${hint}`)
    expect(firstTask().elapsed).toBe(delay)
    service = await startFakeService()
  })

  test.each([
    ['a missing reference image', { inputImageIds: ['nope'] }, INPUT_IMAGE_MISSING_TEXT],
    ['a missing mask', { maskImageId: 'nope', maskTargetImageId: null }, MASK_IMAGE_MISSING_TEXT],
    ['a deleted profile', { apiProfileId: 'deleted' }, TASK_PROFILE_MISSING_TEXT],
  ])('%s ends the run', async (_case, fields, message) => {
    useSettings()
    const task = makeTask({ status: 'running', apiProfileId: 'o1', createdAt: Date.now(), ...fields })
    state().setTasks([task])
    await runTask(task.id)
    expect(firstTask()).toMatchObject({ status: 'error', error: message, finishedAt: Date.now(), elapsed: 0 })
    expect(service.requests).toEqual([])
  })
})

describe('the time-out', () => {
  test('ends the task at createdAt + timeout, cancels the job and ignores a late result', async () => {
    useSettings()
    state().setPrompt('slow')
    let finished = false
    service.respondToPoll = () => (finished ? succeededJob([{ base64: 'TEFURQ==' }]) : { json: { status: 'running' } })
    await submitTask()
    const createdAt = firstTask().createdAt
    await service.waitForRequest('POST', GENERATE_PATH)
    await drive(() => service.requestsTo('GET', JOBS).length >= 1, 'the first poll')
    await advanceInSteps(createdAt + 1_800_000 - 1 - Date.now())
    expect(firstTask().status).toBe('running')
    await vi.advanceTimersByTimeAsync(1)
    expect(firstTask()).toMatchObject({
      status: 'error',
      error: timeoutText(1800),
      falRecoverable: false,
      finishedAt: createdAt + 1_800_000,
      elapsed: 1_800_000,
    })
    expect(firstTask().error).toBe('请求超时：超过 1800 秒仍未完成，请稍后重试或提高超时时间。')
    expect(state().toast).toEqual({ message: 'OpenAI 任务请求超时', type: 'error' })
    await service.waitForRequest('DELETE', JOBS)

    finished = true
    const generatedBefore = [...host.images.values()].filter((row) => row.source === 'generated').length
    await advanceInSteps(10_000, 1000)
    expect(firstTask().status).toBe('error')
    expect([...host.images.values()].filter((row) => row.source === 'generated')).toHaveLength(generatedBefore)
    expect(state().detailTaskId).toBeNull()
  })
})

describe('retryTask', () => {
  test('refuses while a task runs', async () => {
    useSettings()
    state().setTasks([makeTask({ status: 'running' })])
    await retryTask(makeTask())
    expect(state().toast).toEqual({ message: '已有任务正在请求，请等待完成后再重试', type: 'info' })
    expect(state().tasks).toHaveLength(1)
  })

  test('runs a copy with the active profile and leaves the old record as it was', async () => {
    useSettings({ activeProfileId: 'o1' })
    const [image] = await addInputs(1)
    const old = makeTask({
      status: 'error',
      error: 'x',
      apiProfileId: 'g1',
      apiProviderType: 'gemini',
      apiProfileName: 'Gemini',
      apiModel: 'gemini-image',
      inputImageIds: [image.id],
      params: { ...defaultParams, n: 9 },
    })
    state().setTasks([old])
    await retryTask(old)
    const retry = firstTask()
    expect(retry).toMatchObject({
      prompt: old.prompt,
      params: { ...defaultParams, n: 5 },
      apiProviderType: 'openai',
      apiProfileId: 'o1',
      apiModel: 'gpt-image-2',
      inputImageIds: [image.id],
      maskTargetImageId: null,
      maskImageId: null,
      status: 'running',
    })
    expect(retry.id).not.toBe(old.id)
    expect(state().tasks[1]).toBe(old)
    await drive(ended)
    expect(firstTask().status).toBe('done')
    expect(formFields(service.requestsTo('POST', GENERATE_PATH)[0].parts ?? [])[0]).toEqual(['profileId', 'o1'])
  })
})

describe('GenerationQueue', () => {
  function deferred() {
    let resolve!: () => void
    let reject!: (error: unknown) => void
    const promise = new Promise<void>((ok, fail) => {
      resolve = ok
      reject = fail
    })
    return { promise, resolve, reject }
  }

  // b fails while c waits behind it and d behind c. Every call leaves its own
  // slot when it ends, so c starts either way; only a failure that releases the
  // whole queue also lets d start before c has finished.
  async function startedAfterFailureOf(failure: unknown) {
    const queue = new GenerationQueue()
    const started: string[] = []
    const cGate = deferred()
    const b = queue.run(async () => {
      started.push('b')
      throw failure
    })
    const c = queue.run(async () => {
      started.push('c')
      await cGate.promise
    })
    const d = queue.run(async () => void started.push('d'))
    await b.catch(() => undefined)
    await nextMacrotask()
    const seen = [...started]
    cGate.resolve()
    await Promise.all([c, d])
    return seen
  }

  test('runs one call at a time in order', async () => {
    const queue = new GenerationQueue()
    const started: string[] = []
    const gate = deferred()
    const first = queue.run(async () => {
      started.push('first')
      await gate.promise
    })
    const second = queue.run(async () => void started.push('second'))
    await nextMacrotask()
    expect(started).toEqual(['first'])
    gate.resolve()
    await Promise.all([first, second])
    expect(started).toEqual(['first', 'second'])
  })

  test('releaseAll lets waiting calls go at once', async () => {
    const queue = new GenerationQueue()
    const started: string[] = []
    const hung = queue.run(() => new Promise<void>(() => started.push('hung')))
    const next = queue.run(async () => void started.push('next'))
    await nextMacrotask()
    expect(started).toEqual(['hung'])
    queue.releaseAll()
    await next
    expect(started).toEqual(['hung', 'next'])
    void hung
  })

  test.each([
    ['HTTP 502', true],
    ['Service Unavailable', true],
    ['upstream timeout after 60 s', true],
    ['Failed to fetch', true],
    ['NetworkError when attempting to fetch resource.', true],
    ['request cancelled by user', true],
    ['HTTP 5024', false],
    ['缺少提示词（prompt）', false],
  ])('a failure "%s" releases the whole queue: %s', async (text, releases) => {
    expect(await startedAfterFailureOf(new Error(text))).toEqual(releases ? ['b', 'c', 'd'] : ['b', 'c'])
  })

  test('an abort error releases the whole queue', async () => {
    expect(await startedAfterFailureOf(new DOMException('stopped', 'AbortError'))).toEqual(['b', 'c', 'd'])
  })
})

describe('findTaskProfile', () => {
  const settings = normalizeSettings({
    profiles: [openai, openai2, { ...gemini, name: '同名' }, { id: 'o3', name: '同名', type: 'openai', model: 'gpt-image-2.5-flare' }],
  })

  test.each([
    ['by id', { apiProfileId: 'o2' }, 'o2'],
    ['by id with a matching provider', { apiProfileId: 'o2', apiProvider: 'backend' }, 'o2'],
    ['by id with another provider', { apiProfileId: 'o2', apiProvider: 'openai' }, undefined],
    ['an unknown id', { apiProfileId: 'zz', apiProvider: 'backend', apiProfileName: '备用' }, undefined],
    ['no id and no provider', { apiProfileName: '备用' }, undefined],
    ['by name, the first of equal names', { apiProvider: 'backend', apiProfileName: '同名' }, 'g1'],
    ['by the one profile with that model', { apiProvider: 'backend', apiModel: 'gpt-image-2' }, 'o1'],
    ['a model two profiles share', { apiProvider: 'backend', apiModel: 'gpt-image-2.5-flare' }, undefined],
  ])('%s', (_case, task, expected) => {
    expect(findTaskProfile(settings, task)?.id).toBe(expected)
  })

  test('the only profile of the provider when nothing else decides', () => {
    const one = normalizeSettings({ profiles: [openai] })
    expect(findTaskProfile(one, { apiProvider: 'backend', apiModel: 'other' })?.id).toBe('o1')
  })
})

describe('interruptRunningTasks', () => {
  test('ends running tasks as interrupted and leaves the others', () => {
    const running = makeTask({ id: 'r', status: 'running', createdAt: 1000, customRecoverable: true })
    const clockSkewed = makeTask({ id: 's', status: 'running', createdAt: 9000 })
    const done = makeTask({ id: 'd', status: 'done' })
    const result = interruptRunningTasks([running, done, clockSkewed], 5000)
    const expected: TaskRecord = {
      ...running,
      status: 'error',
      error: '请求中断',
      falRecoverable: false,
      finishedAt: 5000,
      elapsed: 4000,
    }
    expect(result.tasks).toEqual([expected, done, { ...clockSkewed, status: 'error', error: '请求中断', falRecoverable: false, finishedAt: 5000, elapsed: 0 }])
    expect(result.tasks[1]).toBe(done)
    expect(result.interrupted.map((task) => task.id)).toEqual(['r', 's'])
  })
})

describe('reuseTaskSettings', () => {
  async function taskWithImages(overrides: Partial<TaskRecord> = {}) {
    const images = await addInputs(2, 'old')
    appStore.setState({ inputImages: [] })
    return makeTask({
      prompt: `${mentionToken(0)} 换成夜景`,
      params: { ...defaultParams, size: '1024x1536', n: 2 },
      inputImageIds: images.map((image) => image.id),
      ...overrides,
    })
  }

  test('fills the composer with the task and shows the plain reuse message', async () => {
    useSettings()
    const task = await taskWithImages({ apiProfileId: 'o1' })
    state().setPrompt('something else')
    await reuseTaskSettings(task)
    expect(state().params).toEqual(task.params)
    expect(state().inputImages.map((image) => image.id)).toEqual(task.inputImageIds)
    expect(state().prompt).toBe(task.prompt)
    expect(state().maskDraft).toBeNull()
    expect(state().toast).toEqual({ message: '已复用任务设置。', type: 'success' })
  })

  test('switches to a profile of the task type', async () => {
    useSettings()
    const task = await taskWithImages({ apiProviderType: 'gemini', apiProfileId: 'gone' })
    await reuseTaskSettings(task)
    expect(state().settings.activeProfileId).toBe('g1')
    expect(state().toast).toEqual({ message: '已切换到 Gemini 配置「Gemini」并复用设置。', type: 'success' })
  })

  test('without a profile of the task type, says so and still fills the composer', async () => {
    useSettings({ profiles: [openai] })
    const task = await taskWithImages({ apiProviderType: 'gemini' })
    await reuseTaskSettings(task)
    expect(state().settings.activeProfileId).toBe('o1')
    expect(state().prompt).toBe(task.prompt)
    expect(state().inputImages).toHaveLength(2)
    expect(state().toast).toEqual({ message: '未找到 Gemini 类型的服务商配置，请先在设置中创建后再生成。', type: 'error' })
  })

  test('borrows the task profile when that option is on', async () => {
    useSettings({ reuseTaskApiProfileTemporarily: true, profiles: [openai, openai2] })
    const task = await taskWithImages({ apiProfileId: 'o2' })
    await reuseTaskSettings(task)
    expect(state()).toMatchObject({ reusedTaskApiProfileId: 'o2', reusedTaskApiProfileName: '备用', reusedTaskApiProfileMissing: false })
    expect(state().settings.activeProfileId).toBe('o1')
    expect(state().toast).toEqual({ message: '已临时复用服务商配置「备用」。', type: 'success' })
  })

  test('a missing borrowed profile asks whether to submit with the current one', async () => {
    useSettings({ reuseTaskApiProfileTemporarily: true })
    const task = await taskWithImages({ apiProfileId: 'deleted', apiProfileName: '已删配置' })
    await reuseTaskSettings(task)
    expect(state()).toMatchObject({ reusedTaskApiProfileId: null, reusedTaskApiProfileMissing: true, reusedTaskApiProfileName: '已删配置' })
    const dialog = state().confirmDialog
    expect(dialog).toMatchObject({
      title: '找不到服务商配置',
      message: '找不到此任务使用的服务商配置「已删配置」，要改用当前配置「OpenAI 中转」提交吗？',
      confirmText: '使用当前配置提交',
      cancelText: '取消',
    })
    await dialog?.action()
    expect(firstTask()).toMatchObject({ apiProfileId: 'o1', prompt: task.prompt, inputImageIds: task.inputImageIds })
    await drive(ended)
  })

  test('a reference whose record is gone is left out', async () => {
    useSettings()
    const task = await taskWithImages()
    host.images.delete(task.inputImageIds[0])
    await reuseTaskSettings(task)
    expect(state().inputImages.map((image) => image.id)).toEqual([task.inputImageIds[1]])
    expect(state().prompt).toBe(task.prompt)
  })

  test.each([
    ['its target', (ids: string[]) => ({ maskTargetImageId: ids[1] }), 1],
    ['the first reference when no target is recorded', () => ({ maskTargetImageId: null }), 0],
  ])('restores the mask draft on %s', async (_case, target, expectedIndex) => {
    useSettings()
    const mask = await host.addImage(fakeImageDataUrl('old-mask'), { source: 'mask' })
    const task = await taskWithImages()
    Object.assign(task, { maskImageId: mask.id, ...target(task.inputImageIds) })
    await reuseTaskSettings(task)
    expect(state().maskDraft).toEqual({
      targetImageId: task.inputImageIds[expectedIndex],
      maskDataUrl: fakeImageDataUrl('old-mask'),
      updatedAt: Date.now(),
    })
    expect(state().inputImages[0].id).toBe(task.inputImageIds[expectedIndex])
  })

  test('a mask that is gone leaves no draft', async () => {
    useSettings()
    const task = await taskWithImages()
    state().setMaskDraft({ targetImageId: 'x', maskDataUrl: 'data:', updatedAt: 1 })
    await reuseTaskSettings({ ...task, maskImageId: 'gone', maskTargetImageId: task.inputImageIds[0] })
    expect(state().maskDraft).toBeNull()
  })
})

describe('inside the desktop shell', () => {
  test('references and the mask reach the service as the stored files, read by address and not through the bridge', async () => {
    host.serveAddresses()
    useSettings()
    const inputs = await addInputs(2)
    const webp = fakeImageDataUrl('webp-ref', 'image/webp')
    const webpRow = await host.addImage(webp)
    state().setInputImages([...state().inputImages, { id: webpRow.id, dataUrl: webp }])
    const maskDataUrl = fakeImageDataUrl('mask-pixels')
    state().setMaskDraft({ targetImageId: inputs[1].id, maskDataUrl, updatedAt: 1 })
    state().setPrompt('edit it')
    host.clearCalls()
    await submitTask()
    await drive(ended, 'the mask edit to end')
    expect(firstTask().status).toBe('done')

    const parts = service.requestsTo('POST', GENERATE_PATH)[0].parts ?? []
    const files = parts.filter((part) => part.bytes)
    expect(files.map((part) => [part.name, part.filename, part.contentType, part.bytes?.toString()])).toEqual([
      ['images', 'input-1.png', 'image/png', 'redrawn:ref-1'],
      ['images', 'input-2.png', 'image/png', 'ref-0'],
      ['images', 'input-3.webp', 'image/webp', 'webp-ref'],
      ['mask', 'mask.png', 'image/png', 'mask-pixels'],
    ])
    // Only the new mask and the output are stored; the references already were, and nothing is read back as Base64.
    expect(host.callsOf('store_image_from_data_url')).toEqual([])
    expect(host.callsOf('store_image_bytes').map((call) => call.source)).toEqual(['mask', 'generated'])
    expect(host.commands()).not.toContain('read_image_data_url')
    expect(host.addressesFetched).toHaveLength(4)
    expect(state().maskDraft).toBeNull()
  })

  test('a mask stored when it was saved goes to the service as that file, not stored again; reusing the task drafts it by address', async () => {
    host.serveAddresses()
    useSettings()
    const inputs = await addInputs(2)
    const mask = await host.addImage(fakeImageDataUrl('saved-mask'), { source: 'mask' })
    const maskAddress = imageAddress(mask.id)
    state().setMaskDraft({ targetImageId: inputs[0].id, maskDataUrl: maskAddress, maskImageId: mask.id, updatedAt: 1 })
    state().setPrompt('edit it')
    host.clearCalls()
    await submitTask()
    await drive(ended, 'the mask edit to end')
    expect(firstTask()).toMatchObject({ status: 'done', maskImageId: mask.id, maskTargetImageId: inputs[0].id })
    const parts = service.requestsTo('POST', GENERATE_PATH)[0].parts ?? []
    expect(parts.find((part) => part.name === 'mask')?.bytes?.toString()).toBe('saved-mask')
    expect(host.callsOf('store_image_bytes').map((call) => call.source)).toEqual(['generated'])
    expect(host.callsOf('store_image_from_data_url')).toEqual([])
    // The run's own mask: the draft ends with it.
    expect(state().maskDraft).toBeNull()

    host.clearCalls()
    await reuseTaskSettings(firstTask())
    expect(state().maskDraft).toEqual({ targetImageId: inputs[0].id, maskDataUrl: maskAddress, maskImageId: mask.id, updatedAt: Date.now() })
    expect(state().inputImages.map((image) => image.dataUrl)).toEqual(inputs.map((input) => imageAddress(input.id)))
    expect(host.commands()).not.toContain('read_image_data_url')
  })

  test('a reference whose record has gone is stored again before the task is written', async () => {
    host.serveAddresses()
    useSettings()
    const [input] = await addInputs(1)
    host.images.delete(input.id)
    state().setPrompt('again')
    await submitTask()
    await drive(ended)
    expect(firstTask().status).toBe('done')
    expect(host.images.has(input.id)).toBe(true)
  })

  test('a reference whose file has gone fails the run with its message', async () => {
    host.serveAddresses()
    useSettings()
    const [input] = await addInputs(1)
    host.files.delete(host.images.get(input.id)!.filePath)
    state().setPrompt('missing')
    await submitTask()
    await drive(ended)
    expect(firstTask()).toMatchObject({ status: 'error', error: INPUT_IMAGE_MISSING_TEXT })
  })
})

test('a task that has ended is never timed out afterwards', async () => {
  useSettings()
  state().setPrompt('quick')
  await submitTask()
  await drive(ended)
  await advanceInSteps(1_900_000, 100_000)
  expect(firstTask().status).toBe('done')
  expect(toasts.map((toast) => toast.message)).toEqual(['Generation complete: 1 image(s)'])
})
