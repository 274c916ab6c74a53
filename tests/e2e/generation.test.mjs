// One generation from the page's store to files on disk, and the page's state across a restart:
// a profile on a fake provider is created through the local service from the page, a prompt with a
// reference image is submitted, the task ends "done" with its outputs stored as files and rows;
// after the window is closed (which ends the service child) and the app is started again with the
// same user, history, settings and the composer come back, and a task left "running" in the
// database comes back as "error" with "请求中断". Until the views land, the page's store is driven
// through the automation handle the page exposes under WebDriver.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startXvfb, makeUserHome, launchApp, waitFor, processAlive, repoRoot, inPage } from './harness.mjs'
import { solidPng } from './pngs.mjs'
import { startFakeProvider, openaiImages } from './fakeProvider.mjs'

const REFERENCE_PNG = solidPng(4, 4, [30, 90, 200])
const OUTPUT_PNGS = [solidPng(8, 8, [220, 20, 20]), solidPng(8, 8, [20, 180, 60]), solidPng(8, 8, [240, 200, 0])]
const MENTION_1 = '\u2063@图1\u2064'

// ---- the fake provider: as many pictures as asked for, the first with a revised prompt ------------

let provider

function answerImages(request) {
  const n = request.type.startsWith('application/json') ? request.json().n : Number(request.field('n') ?? 1)
  return { json: openaiImages(OUTPUT_PNGS.slice(0, n), (index) => (index === 0 ? { revised_prompt: 'a red dot on blue, centred' } : {})) }
}

// ---- page helpers ---------------------------------------------------------------------------------

// The app's children also include the web view's helper processes; the service runs server.js.
function serviceChildren(pid) {
  try {
    return execFileSync('pgrep', ['-P', String(pid), '-f', 'server'], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number)
  } catch {
    return []
  }
}

const TASK_VIEW = `const t = s().tasks.find((task) => task.id === args[0]); return t && {
  status: t.status, error: t.error, outputImages: t.outputImages, actualParams: t.actualParams,
  revisedPromptByImage: t.revisedPromptByImage, inputImageIds: t.inputImageIds, apiProfileId: t.apiProfileId,
  createdAt: t.createdAt, finishedAt: t.finishedAt }`

let xvfb, user, app
let profileId, referenceId, doneTaskId
const leftRunning = {
  id: 'left-running-1',
  prompt: '上次没跑完的任务',
  params: { size: 'auto', quality: 'auto', output_format: 'png', output_compression: null, moderation: 'auto', n: 1 },
  apiProvider: 'backend',
  apiProviderType: 'openai',
  apiProfileId: 'whatever',
  apiProfileName: '旧配置',
  apiModel: 'gpt-image-2',
  inputImageIds: [],
  maskTargetImageId: null,
  maskImageId: null,
  outputImages: [],
  status: 'running',
  error: null,
  createdAt: Date.now() - 90_000,
  finishedAt: null,
  elapsed: null,
}

before(async () => {
  assert.ok(existsSync(join(repoRoot, 'backend', 'dist', 'server.js')), 'build the service first (backend: npm run build)')
  provider = await startFakeProvider(answerImages)
  xvfb = await startXvfb()
  user = makeUserHome()
  app = await launchApp({ display: xvfb.display, user })
  await inPage(app, 'await h.startPersistence()')
})

after(async () => {
  await app?.quit()
  await xvfb?.stop()
  await provider?.close()
  user?.remove()
})

test('a prompt submitted from the store ends done with its outputs stored as files and rows', async () => {
  const setup = await inPage(
    app,
    `const [providerUrl, referenceDataUrl, prompt] = args
     const profile = await h.createProviderProfile(s().settings.backendBaseUrl, {
       name: '本机假服务商', type: 'openai', baseUrl: providerUrl, model: 'gpt-image-2', mode: 'normal', apiKey: 'sk-e2e-generation' })
     s().setSettings({ profiles: [h.profileFromService(profile)], activeProfileId: profile.id })
     const referenceId = await h.storeImage(referenceDataUrl, 'upload', s().settings.localImageDirectory)
     s().addInputImage({ id: referenceId, dataUrl: referenceDataUrl })
     s().setPrompt(prompt)
     s().setParams({ n: 2, size: '1024x1024', quality: 'low' })
     await h.submitTask()
     return { profile, referenceId, taskId: s().tasks[0]?.id, status: s().tasks[0]?.status, toast: s().toast }`,
    [
      provider.openaiUrl,
      `data:image/png;base64,${REFERENCE_PNG.toString('base64')}`,
      `  把${MENTION_1}里的蓝色换成红点  `,
    ],
  )
  assert.equal(setup.toast, null, JSON.stringify(setup.toast))
  assert.equal(setup.status, 'running')
  assert.equal(setup.profile.hasApiKey, true)
  profileId = setup.profile.id
  referenceId = setup.referenceId
  doneTaskId = setup.taskId

  const task = await waitFor(
    async () => {
      const view = await inPage(app, TASK_VIEW, [doneTaskId])
      return view.status !== 'running' && view
    },
    { timeout: 30000, what: 'the task to end' },
  )
  assert.equal(task.status, 'done', task.error)
  assert.equal(task.outputImages.length, 2)
  assert.equal(task.actualParams.n, 2)
  assert.deepEqual(task.inputImageIds, [referenceId])
  assert.equal(task.apiProfileId, profileId)
  assert.deepEqual(task.revisedPromptByImage, { [task.outputImages[0]]: 'a red dot on blue, centred' })

  // The provider got the reference image and the prompt in its own form, with the key.
  const edit = provider.requests.find((r) => r.url === '/v1/images/edits')
  assert.ok(edit, `provider calls: ${provider.urls()}`)
  assert.equal(edit.auth, 'Bearer sk-e2e-generation')
  assert.equal(edit.field('prompt'), '把[image 1]里的蓝色换成红点')
  assert.ok(edit.bytes.includes(REFERENCE_PNG), 'the reference image bytes went to the provider')

  // Rows and files in the image store; the record in the database.
  for (const [index, id] of task.outputImages.entries()) {
    const row = await app.invoke('get_image', { id })
    assert.equal(row.ok, true, row.error)
    assert.equal(row.value.source, 'generated')
    assert.ok(row.value.filePath.startsWith(join(user.home, 'Pictures')), row.value.filePath)
    assert.deepEqual(readFileSync(row.value.filePath), OUTPUT_PNGS[index])
  }
  const stored = await app.invoke('get_all_tasks', {})
  const record = stored.value.find((t) => t.id === doneTaskId)
  assert.equal(record.status, 'done')
  assert.deepEqual(record.outputImages, task.outputImages)
  assert.equal(JSON.stringify(stored.value).includes('sk-e2e-generation'), false)
})

test('history, settings and the composer come back after a restart; a running task comes back interrupted', async () => {
  assert.ok(doneTaskId, 'needs the first test')
  // State to find again: an option, a draft prompt that mentions the reference image.
  await inPage(app, `s().setSettings({ enterSubmit: true }); s().setPrompt(args[0])`, [`下一张：${MENTION_1} 的夜景`])
  await waitFor(
    async () => {
      const snapshot = await app.invoke('get_settings', { key: 'appState' })
      return snapshot.value?.prompt === `下一张：${MENTION_1} 的夜景`
    },
    { what: 'the composer snapshot to be written' },
  )
  assert.deepEqual(await app.invoke('put_task', { task: leftRunning }), { ok: true, value: null })

  // Closing the window ends the app and the service child with it.
  const children = serviceChildren(app.pid)
  assert.equal(children.length, 1, 'one service child')
  const pid = app.pid
  await app.closeWindow()
  await waitFor(() => !processAlive(pid), { what: 'the app to exit' })
  await waitFor(() => !processAlive(children[0]), { what: 'the service child to end' })
  await app.quit()

  app = await launchApp({ display: xvfb.display, user })
  const restored = await inPage(
    app,
    `await h.startPersistence()
     const state = s()
     return {
       tasks: state.tasks.map((t) => ({ id: t.id, status: t.status, error: t.error, createdAt: t.createdAt, outputs: t.outputImages.length })),
       enterSubmit: state.settings.enterSubmit,
       profiles: state.settings.profiles.map((p) => [p.id, p.hasApiKey]),
       activeProfileId: state.settings.activeProfileId,
       prompt: state.prompt,
       inputImages: state.inputImages.map((image) => [image.id, image.dataUrl]),
     }`,
  )
  assert.deepEqual(restored.tasks.map((t) => t.id).sort(), [doneTaskId, leftRunning.id].sort())
  assert.deepEqual(restored.tasks.find((t) => t.id === leftRunning.id), {
    id: leftRunning.id,
    status: 'error',
    error: '请求中断',
    createdAt: leftRunning.createdAt,
    outputs: 0,
  })
  assert.deepEqual(restored.tasks.find((t) => t.id === doneTaskId), {
    id: doneTaskId,
    status: 'done',
    error: null,
    createdAt: restored.tasks.find((t) => t.id === doneTaskId).createdAt,
    outputs: 2,
  })
  assert.equal(restored.enterSubmit, true)
  assert.deepEqual(restored.profiles, [[profileId, true]])
  assert.equal(restored.activeProfileId, profileId)
  assert.equal(restored.prompt, `下一张：${MENTION_1} 的夜景`)
  // Held by address: the restore reads no picture through the bridge.
  assert.deepEqual(restored.inputImages, [[referenceId, `brushloom://localhost/__images__/${referenceId}`]])

  // The interruption was written back to the database.
  const stored = (await app.invoke('get_all_tasks', {})).value.find((t) => t.id === leftRunning.id)
  assert.equal(stored.status, 'error')
  assert.equal(stored.error, '请求中断')
  assert.equal(typeof stored.finishedAt, 'number')
})

test('after the restart the same profile still generates through a fresh service', async () => {
  const before = provider.requests.length
  const taskId = await inPage(app, `s().setPrompt('再来一张'); s().clearInputImages(); s().setParams({ n: 1 }); await h.submitTask(); return s().tasks[0].id`)
  const task = await waitFor(
    async () => {
      const view = await inPage(app, TASK_VIEW, [taskId])
      return view.status !== 'running' && view
    },
    { timeout: 30000, what: 'the second task to end' },
  )
  assert.equal(task.status, 'done', task.error)
  assert.equal(task.outputImages.length, 1)
  assert.equal(provider.urls(before).filter((url) => url === '/v1/images/generations').length, 1)
})
