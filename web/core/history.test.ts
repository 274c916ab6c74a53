import { createHash } from 'node:crypto'
import { describe, expect, onTestFinished, test, vi } from 'vitest'
import { makeTask } from '../test/appHarness'
import { fakeImageDataUrl, installFakeHost } from '../test/fakeHost'
import { nextMacrotask, until } from '../test/pageGlobals'
import {
  addInputImageFromFile,
  addInputImagesFromFiles,
  addInputImageFromUrl,
  addOutputsToInputs,
  clearAppData,
  deleteTaskRecord,
  deleteTaskRecords,
  evaluateSupportPromptForLoadedTasks,
  INTAKE_STORES_AT_ONCE,
  NOT_AN_IMAGE_TEXT,
  updateTask,
} from './history'
import { imageAddress } from './imageAddress'
import { fullImageCache, thumbnailCache } from './imageCache'
import { defaultParams, defaultSettings, normalizeSettings } from './settings'
import { appStore, type AppState } from './store'
import type { TaskRecord } from './tasks'
import { thumbnailScheduler } from './thumbnails'

const state = () => appStore.getState()
const outputs = (count: number, prefix: string) => Array.from({ length: count }, (_, index) => `${prefix}${index}`)

async function seedTasks(tasks: TaskRecord[]) {
  const host = installFakeHost()
  for (const task of tasks) await host.invoke('put_task', { task })
  state().setTasks(tasks)
  host.clearCalls()
  return host
}

describe('updateTask', () => {
  test('overlays the patch, updates the list and writes the record', async () => {
    const task = makeTask({ id: 't1', status: 'running' })
    const host = await seedTasks([task, makeTask({ id: 't2' })])
    await updateTask('t1', { status: 'error', error: '请求中断' })
    expect(state().tasks[0]).toEqual({ ...task, status: 'error', error: '请求中断' })
    expect(state().tasks[1].id).toBe('t2')
    expect(host.callsOf('put_task')).toEqual([{ task: { ...task, status: 'error', error: '请求中断' } }])
  })

  test('an unknown id changes and writes nothing', async () => {
    const host = await seedTasks([makeTask({ id: 't1' })])
    const before = state().tasks
    await updateTask('nope', { isFavorite: true })
    expect(state().tasks).toBe(before)
    expect(host.calls).toEqual([])
  })

  test('a failed write does not reject', async () => {
    const host = await seedTasks([makeTask({ id: 't1' })])
    host.fail('put_task', 'database error: disk full')
    await expect(updateTask('t1', { isFavorite: true })).resolves.toBeUndefined()
    expect(state().tasks[0].isFavorite).toBe(true)
  })

  type Flags = Partial<Pick<AppState, 'supportPromptDismissed' | 'supportPromptOpen' | 'supportPromptSkippedForImportedData'>>
  test.each([
    ['crossing 50 opens the notice', 48, 3, {}, true],
    ['staying at 50 does not', 47, 3, {}, false],
    ['already past 50 before does not', 51, 3, {}, false],
    ['dismissed', 48, 3, { supportPromptDismissed: true }, false],
    ['skipped for imported data', 48, 3, { supportPromptSkippedForImportedData: true }, false],
    ['a done task without outputs', 60, 0, {}, false],
  ] as [string, number, number, Flags, boolean][])('support notice: %s', async (_name, before, added, flags, open) => {
    await seedTasks([
      makeTask({ id: 'old', status: 'done', outputImages: outputs(before, 'o') }),
      makeTask({ id: 'run', status: 'running' }),
    ])
    appStore.setState(flags)
    await updateTask('run', { status: 'done', outputImages: outputs(added, 'n') })
    expect(state().supportPromptOpen).toBe(open)
  })
})

describe('support notice for loaded tasks', () => {
  const cases: [string, number, Partial<AppState>, Partial<AppState>][] = [
    ['a small history clears the skip', 50, { supportPromptSkippedForImportedData: true }, { supportPromptSkippedForImportedData: false, supportPromptOpen: false }],
    ['a large history opens the notice', 51, {}, { supportPromptOpen: true }],
    ['a large history marked as imported stays quiet', 51, { supportPromptSkippedForImportedData: true }, { supportPromptOpen: false }],
    ['a dismissed notice stays dismissed', 80, { supportPromptDismissed: true, supportPromptSkippedForImportedData: true }, { supportPromptOpen: false, supportPromptSkippedForImportedData: true }],
  ]
  test.each(cases)('%s', (_name, count, flags, expected) => {
    appStore.setState({ tasks: [makeTask({ status: 'done', outputImages: outputs(count, 'o') })], ...flags })
    evaluateSupportPromptForLoadedTasks()
    expect(state()).toMatchObject(expected)
  })
})

describe('deleting records', () => {
  async function seedWithImages() {
    const host = installFakeHost()
    const ids: Record<string, string> = {}
    for (const name of ['shared', 'onlyA', 'outA', 'rawA', 'outB', 'mask']) ids[name] = (await host.addImage(fakeImageDataUrl(name))).id
    const taskA = makeTask({
      id: 'A',
      inputImageIds: [ids.shared, ids.onlyA],
      outputImages: [ids.outA],
      rawOutputImages: [ids.rawA],
      maskImageId: ids.mask,
    })
    const taskB = makeTask({ id: 'B', inputImageIds: [ids.shared], outputImages: [ids.outB] })
    const taskC = makeTask({ id: 'C' })
    for (const task of [taskA, taskB, taskC]) await host.invoke('put_task', { task })
    state().setTasks([taskA, taskB, taskC])
    for (const id of Object.values(ids)) {
      fullImageCache.set(id, 'data:cached')
      thumbnailCache.set(id, { src: 'data:cached', thumbnailVersion: 2 })
    }
    host.clearCalls()
    return { host, ids }
  }

  test('deleting two tasks that share an input image deletes it, with its cached content', async () => {
    const { host, ids } = await seedWithImages()
    state().setSelectedTaskIds(['A', 'C'])
    await deleteTaskRecords(['A', 'B'])
    expect(state().tasks.map((task) => task.id)).toEqual(['C'])
    expect(host.commands().slice(0, 2)).toEqual(['delete_task', 'delete_task'])
    expect(host.callsOf('delete_image').map((args) => args.id).sort()).toEqual(
      [ids.shared, ids.onlyA, ids.outA, ids.rawA, ids.mask, ids.outB].sort(),
    )
    expect(host.images.size).toBe(0)
    expect(fullImageCache.size).toBe(0)
    expect(thumbnailCache.size).toBe(0)
    expect(state().selectedTaskIds).toEqual(['C'])
    expect(state().toast).toEqual({ message: '已删除 2 条记录', type: 'success' })
  })

  test('deleting one of them keeps the shared image', async () => {
    const { host, ids } = await seedWithImages()
    await deleteTaskRecords(['A'])
    expect(host.callsOf('delete_image').map((args) => args.id)).not.toContain(ids.shared)
    expect(host.images.has(ids.shared)).toBe(true)
    expect(fullImageCache.has(ids.shared)).toBe(true)
  })

  test('an output that is a current reference image keeps its record and cached content', async () => {
    const { host, ids } = await seedWithImages()
    state().setInputImages([{ id: ids.outB, dataUrl: 'data:cached' }])
    state().setSelectedTaskIds(['C'])
    await deleteTaskRecord({ id: 'B' })
    expect(host.images.has(ids.outB)).toBe(true)
    expect(fullImageCache.has(ids.outB)).toBe(true)
    expect(host.callsOf('delete_task')).toEqual([{ id: 'B' }])
    expect(state().selectedTaskIds).toEqual(['C'])
    expect(state().toast).toEqual({ message: '记录已删除', type: 'success' })
  })

  test('the stored mask a draft holds survives deleting the task it came from', async () => {
    const { host, ids } = await seedWithImages()
    state().setInputImages([{ id: ids.onlyA, dataUrl: imageAddress(ids.onlyA) }])
    state().setMaskDraft({ targetImageId: ids.onlyA, maskDataUrl: imageAddress(ids.mask), maskImageId: ids.mask, updatedAt: 1 })
    await deleteTaskRecords(['A'])
    expect(host.images.has(ids.mask)).toBe(true)
    expect(host.images.has(ids.onlyA)).toBe(true)
    expect(host.images.has(ids.outA)).toBe(false)
  })

  test('an empty list does nothing', async () => {
    const { host } = await seedWithImages()
    await deleteTaskRecords([])
    expect(host.calls).toEqual([])
    expect(state().toast).toBeNull()
  })

  test('a failing delete stops the deletion; the records are already gone from the list', async () => {
    const { host } = await seedWithImages()
    host.fail('delete_task', 'database error: locked')
    await expect(deleteTaskRecords(['A', 'B'])).rejects.toThrow('database error: locked')
    expect(state().tasks.map((task) => task.id)).toEqual(['C'])
    expect(host.commands()).toEqual(['delete_task'])
    expect(state().toast).toBeNull()
  })
})

describe('clearAppData', () => {
  async function seedEverything() {
    const host = installFakeHost()
    const image = await host.addImage(fakeImageDataUrl('kept'))
    const task = makeTask({ status: 'done', outputImages: [image.id] })
    await host.invoke('put_task', { task })
    await host.invoke('put_settings', { key: 'settings', value: { enterSubmit: true } })
    state().setTasks([task])
    state().setSettings({ enterSubmit: true, profiles: normalizeSettings({ profiles: [{ id: 'p', name: 'P' }] }).profiles })
    state().setParams({ n: 4 })
    state().setInputImages([{ id: image.id, dataUrl: 'data:x' }])
    state().setMaskDraft({ targetImageId: image.id, maskDataUrl: 'data:m', updatedAt: 1 })
    state().dismissCodexCliPrompt('cli')
    appStore.setState({ supportPromptOpen: true, supportPromptDismissed: true, supportPromptSkippedForImportedData: true })
    fullImageCache.set(image.id, 'data:x')
    thumbnailCache.set(image.id, { src: 'data:x', thumbnailVersion: 2 })
    thumbnailScheduler.get('queued-id')
    host.clearCalls()
    return { host, image }
  }

  test('clears history, images, caches, composer and configuration', async () => {
    const { host } = await seedEverything()
    await clearAppData()
    expect(host.commands()).toEqual(['clear_tasks', 'clear_images', 'clear_settings'])
    expect(host.tasks.size + host.images.size + host.settings.size).toBe(0)
    expect(fullImageCache.size + thumbnailCache.size + thumbnailScheduler.queuedIds.length).toBe(0)
    expect(state()).toMatchObject({
      tasks: [],
      inputImages: [],
      maskDraft: null,
      supportPromptOpen: false,
      supportPromptSkippedForImportedData: false,
      supportPromptDismissed: false,
      dismissedCodexCliPrompts: [],
      settings: defaultSettings,
      params: defaultParams,
      toast: { message: '所选数据已清空', type: 'success' },
    })
  })

  test('with only clearConfig, tasks and images stay and settings and parameters reset', async () => {
    const { host, image } = await seedEverything()
    await clearAppData({ clearTasks: false })
    expect(host.commands()).toEqual(['clear_settings'])
    expect(host.images.has(image.id)).toBe(true)
    expect(state().tasks).toHaveLength(1)
    expect(state().inputImages).toHaveLength(1)
    expect(fullImageCache.has(image.id)).toBe(true)
    expect(state().settings).toEqual(defaultSettings)
    expect(state().params).toEqual(defaultParams)
  })

  test('with only clearTasks, the configuration stays', async () => {
    const { host } = await seedEverything()
    await clearAppData({ clearConfig: false })
    expect(host.commands()).toEqual(['clear_tasks', 'clear_images'])
    expect(state().settings.enterSubmit).toBe(true)
    expect(state().params.n).toBe(4)
    expect(state().supportPromptDismissed).toBe(true)
  })
})

const sha256Hex = (text: string) => createHash('sha256').update(text).digest('hex')

describe('adding reference images', () => {
  test('a picked image file is stored in the chosen folder, cached and added', async () => {
    const host = installFakeHost()
    state().setSettings({ localImageDirectory: '/art' })
    const id = await addInputImageFromFile(new File(['abc'], 'a.png', { type: 'image/png' }))
    expect(id).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad')
    expect(host.callsOf('store_image_from_data_url')).toEqual([
      { request: { dataUrl: 'data:image/png;base64,YWJj', source: 'upload', directory: '/art' } },
    ])
    expect(state().inputImages).toEqual([{ id, dataUrl: 'data:image/png;base64,YWJj' }])
    expect(fullImageCache.get(id!)).toBe('data:image/png;base64,YWJj')
  })

  test('several files go to the host a few at a time and are added in their order, however their stores end', async () => {
    const host = installFakeHost().serveAddresses()
    const held = host.hold('store_image_bytes')
    const files = ['p0', 'p1', 'notes', 'p2', 'p3', 'p4', 'p5'].map((name) =>
      name === 'notes' ? new File(['x'], 'notes.txt', { type: 'text/plain' }) : new File([name], `${name}.png`, { type: 'image/png' }),
    )
    const changes: number[] = []
    const unsubscribe = appStore.subscribe((now, before) => {
      if (now.inputImages !== before.inputImages) changes.push(now.inputImages.length)
    })
    onTestFinished(unsubscribe)
    const adding = addInputImagesFromFiles(files)
    await until(() => held.pending.length === INTAKE_STORES_AT_ONCE)
    await nextMacrotask()
    // No more than that at once, and nothing added before the first file is stored.
    expect(held.pending).toHaveLength(INTAKE_STORES_AT_ONCE)
    expect(state().inputImages).toEqual([])
    // The later ones end first.
    for (const call of held.pending.splice(1).reverse()) call.release()
    await until(() => held.pending.length === 3)
    expect(state().inputImages).toEqual([])
    held.pending.shift()!.release()
    await until(() => state().inputImages.length === 4)
    // The four stored by then join together: one change, one redraw of the composer.
    expect(changes).toEqual([4])
    expect(held.pending).toHaveLength(2)
    held.releaseAll()
    expect(await adding).toBe(6)
    expect(host.callsOf('store_image_bytes')).toHaveLength(6)
    expect(state().inputImages.map((image) => image.dataUrl)).toEqual(state().inputImages.map((image) => imageAddress(image.id)))
    expect(state().inputImages.map((image) => image.id)).toEqual(
      await Promise.all(['p0', 'p1', 'p2', 'p3', 'p4', 'p5'].map(async (text) => sha256Hex(text))),
    )
  })

  test('a failed store stops the intake there and keeps the images before it', async () => {
    installFakeHost().serveAddresses()
    const files = [
      new File(['a'], 'a.png', { type: 'image/png' }),
      // Not a picture by its bytes: the host refuses it.
      new File(['not a picture'], 'b.img', { type: 'image/x-unknown' }),
      new File(['c'], 'c.png', { type: 'image/png' }),
    ]
    await expect(addInputImagesFromFiles(files)).rejects.toThrow(/unsupported image/)
    expect(state().inputImages.map((image) => image.id)).toEqual([sha256Hex('a')])
  })

  test('a file that is not an image is ignored silently', async () => {
    const host = installFakeHost()
    expect(await addInputImageFromFile(new File(['hello'], 'notes.txt', { type: 'text/plain' }))).toBeNull()
    expect(host.calls).toEqual([])
    expect(state().inputImages).toEqual([])
  })

  function stubFetch(body: string, type: string, header = type) {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => ({ ok: true, headers: new Headers(header ? { 'content-type': header } : {}), blob: async () => new Blob([body], { type }) })),
    )
  }

  test('an image address is fetched, stored and added', async () => {
    installFakeHost()
    stubFetch('abc', 'image/webp')
    const id = await addInputImageFromUrl('http://127.0.0.1:9/cat.webp')
    expect(state().inputImages).toEqual([{ id, dataUrl: 'data:image/webp;base64,YWJj' }])
  })

  test('an untyped body takes the type the answer declared', async () => {
    installFakeHost()
    stubFetch('abc', '', 'image/jpeg; charset=binary')
    await addInputImageFromUrl('http://127.0.0.1:9/cat')
    expect(state().inputImages[0].dataUrl).toBe('data:image/jpeg;base64,YWJj')
  })

  test('an address that is not an image fails with the exact text', async () => {
    const host = installFakeHost()
    stubFetch('<html>', 'text/html')
    await expect(addInputImageFromUrl('http://127.0.0.1:9/page')).rejects.toThrow(NOT_AN_IMAGE_TEXT)
    expect(host.calls).toEqual([])
  })

  test('a store failure reaches the caller', async () => {
    const host = installFakeHost()
    host.fail('store_image_from_data_url', 'io error: Permission denied')
    stubFetch('abc', 'image/png')
    await expect(addInputImageFromUrl('http://127.0.0.1:9/a.png')).rejects.toThrow('io error: Permission denied')
  })
})

describe('addOutputsToInputs', () => {
  async function seedOutputs(count: number) {
    const host = installFakeHost()
    const ids: string[] = []
    for (let index = 0; index < count; index += 1) ids.push((await host.addImage(fakeImageDataUrl(`out${index}`))).id)
    return { host, ids }
  }

  test('with 14 images on an OpenAI profile, 2 of 4 outputs fit', async () => {
    const { ids } = await seedOutputs(4)
    state().setInputImages(Array.from({ length: 14 }, (_, index) => ({ id: `in${index}`, dataUrl: 'data:x' })))
    await addOutputsToInputs({ outputImages: ids })
    expect(state().inputImages.slice(14).map((image) => image.id)).toEqual(ids.slice(0, 2))
    expect(state().inputImages[14].dataUrl).toBe(fakeImageDataUrl('out0'))
    expect(state().toast).toEqual({ message: '已添加 2 张输出图到输入', type: 'success' })
  })

  test('outputs already present and missing images are skipped; the count says what was added', async () => {
    const { ids } = await seedOutputs(2)
    state().setInputImages([{ id: ids[0], dataUrl: 'data:x' }])
    await addOutputsToInputs({ outputImages: [ids[0], 'gone', ids[1]] })
    expect(state().inputImages.map((image) => image.id)).toEqual([ids[0], ids[1]])
    expect(state().toast?.message).toBe('已添加 1 张输出图到输入')
  })

  test('the Gemini limit applies and a count of 0 is still reported', async () => {
    const { ids } = await seedOutputs(1)
    state().setSettings(normalizeSettings({ profiles: [{ id: 'g', name: 'G', type: 'gemini' }] }))
    state().setInputImages(Array.from({ length: 14 }, (_, index) => ({ id: `in${index}`, dataUrl: 'data:x' })))
    await addOutputsToInputs({ outputImages: ids })
    expect(state().inputImages).toHaveLength(14)
    expect(state().toast?.message).toBe('已添加 0 张输出图到输入')
  })

  test('a task without outputs does nothing', async () => {
    const { host } = await seedOutputs(0)
    await addOutputsToInputs({ outputImages: [] })
    expect(host.calls).toEqual([])
    expect(state().toast).toBeNull()
  })
})
