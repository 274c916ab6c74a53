import { describe, expect, test } from 'vitest'
import { fakeImageDataUrl, installFakeHost } from '../test/fakeHost'
import {
  clearSettings,
  deleteTask,
  ensureBackendService,
  errorText,
  getUnreferencedImages,
  getAllTasks,
  getImage,
  getSettings,
  HOST_UNAVAILABLE_TEXT,
  HostError,
  invokeHost,
  pickImageDirectory,
  putSettings,
  putTask,
  readImageDataUrl,
  setImageDirectory,
  storeImageFromDataUrl,
  toStoredImage,
} from './host'

describe('invokeHost', () => {
  test('rejects at once outside the desktop shell', async () => {
    const error = await invokeHost('get_all_tasks').catch((reason: unknown) => reason)
    expect(error).toBeInstanceOf(HostError)
    expect(errorText(error)).toBe(HOST_UNAVAILABLE_TEXT)
  })

  test('passes named arguments and answers through', async () => {
    const host = installFakeHost()
    await putSettings('settings', { b: 1, a: [2] })
    expect(host.calls).toEqual([{ command: 'put_settings', args: { key: 'settings', value: { b: 1, a: [2] } } }])
    expect(await getSettings('settings')).toEqual({ a: [2], b: 1 })
    expect(await getSettings('never-written')).toBeNull()
  })

  test('a host failure arrives as an error whose message is the host text', async () => {
    const host = installFakeHost()
    host.fail('ensure_backend_service', '后端服务启动超时')
    const error = await ensureBackendService().catch((reason: unknown) => reason)
    expect(error).toBeInstanceOf(HostError)
    expect((error as HostError).message).toBe('后端服务启动超时')
    expect((error as HostError).command).toBe('ensure_backend_service')
  })

  test('errorText reads errors, plain strings and other values', () => {
    expect(errorText(new Error('boom'))).toBe('boom')
    expect(errorText('plain')).toBe('plain')
    expect(errorText({ code: 1 })).toBe('{"code":1}')
  })
})

describe('image records', () => {
  test.each([
    [
      'camel case',
      { id: 'a', filePath: '/p/a.png', source: 'upload', width: 10, height: 20, mimeType: 'image/png', createdAt: 5 },
    ],
    [
      'snake case',
      { id: 'a', file_path: '/p/a.png', source: 'upload', width: 10, height: 20, mime_type: 'image/png', created_at: 5 },
    ],
  ])('%s members are accepted', (_name, record) => {
    expect(toStoredImage(record)).toEqual({
      id: 'a',
      filePath: '/p/a.png',
      source: 'upload',
      width: 10,
      height: 20,
      mimeType: 'image/png',
      createdAt: 5,
    })
  })

  test('missing path reads as empty and missing dimensions as absent', () => {
    const image = toStoredImage({ id: 'b', source: 'mask', width: null, mimeType: 'image/png', createdAt: 1 })
    expect(image.filePath).toBe('')
    expect('width' in image).toBe(false)
    expect('height' in image).toBe(false)
  })

  test('the image wrappers turn host records into the page form', async () => {
    const host = installFakeHost()
    host.on('get_image', () => ({ id: 'x', file_path: '/f/x.webp', source: 'generated', mime_type: 'image/webp', created_at: 9 }))
    host.on('get_unreferenced_images', () => [{ id: 'y', file_path: '/f/y.png', source: 'upload', width: 4, height: 3, created_at: 1 }])
    expect(await getImage('x')).toEqual({ id: 'x', filePath: '/f/x.webp', source: 'generated', mimeType: 'image/webp', createdAt: 9 })
    expect(await getUnreferencedImages()).toEqual([
      { id: 'y', filePath: '/f/y.png', source: 'upload', width: 4, height: 3, mimeType: '', createdAt: 1 },
    ])
    host.on('get_image', () => null)
    expect(await getImage('x')).toBeNull()
  })

  test('storing an image sends the request and gets the content-derived id back', async () => {
    const host = installFakeHost()
    const stored = await storeImageFromDataUrl({ dataUrl: 'data:image/png;base64,YWJj', source: 'upload', directory: '/pics' })
    expect(stored.id).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad')
    expect(stored.filePath).toMatch(/^\/pics\/\d+_task_01_ba7816bf8f01\.png$/)
    expect(host.callsOf('store_image_from_data_url')).toEqual([
      { request: { dataUrl: 'data:image/png;base64,YWJj', source: 'upload', directory: '/pics' } },
    ])
    expect(await readImageDataUrl(stored.filePath)).toBe('data:image/png;base64,YWJj')
  })
})

describe('task and settings commands', () => {
  test('tasks come back newest first with sorted members; a task without a text id is refused', async () => {
    installFakeHost()
    await putTask({ id: 'old', createdAt: 1, status: 'done' })
    await putTask({ status: 'done', id: 'new', createdAt: 2 })
    const tasks = await getAllTasks<Record<string, unknown>>()
    expect(tasks.map((task) => task.id)).toEqual(['new', 'old'])
    expect(Object.keys(tasks[0])).toEqual(['createdAt', 'id', 'status'])
    await expect(putTask({ id: 5 })).rejects.toThrow('path unavailable: task.id missing')
    await deleteTask('old')
    expect((await getAllTasks<{ id: string }>()).map((task) => task.id)).toEqual(['new'])
  })

  test('the image folder choice and its picker', async () => {
    const host = installFakeHost()
    host.pickedDirectory = '/Volumes/Art'
    expect(await pickImageDirectory()).toBe('/Volumes/Art')
    await setImageDirectory('/Volumes/Art')
    const stored = await storeImageFromDataUrl({ dataUrl: fakeImageDataUrl('x'), source: 'upload', directory: '' })
    expect(stored.filePath.startsWith('/Volumes/Art/')).toBe(true)
    await clearSettings()
    host.pickedDirectory = null
    expect(await pickImageDirectory()).toBeNull()
  })
})
