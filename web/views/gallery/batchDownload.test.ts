import { expect, test, vi } from 'vitest'
import { fullImageCache } from '../../core/imageCache'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost } from '../../test/fakeHost'
import { batchDownloadName, downloadSelectedOutputs, outputIdsOfSelection, outputsOfSelection } from './batchDownload'

const PNG = 'data:image/png;base64,iVBORw0KGgo='
const WEBP = 'data:image/webp;base64,UklGRg=='

function recorder() {
  const events: string[] = []
  let clock = 1_700_000_000_000
  return {
    events,
    deps: {
      pause: async (ms: number) => {
        events.push(`pause ${ms}`)
      },
      now: () => (clock += 5),
      download: (blob: Blob, name: string) => {
        events.push(`download ${name} ${blob.type} ${blob.size}`)
      },
    },
  }
}

test.each([
  [1700000000000, 0, 'image/png', 'image-1700000000000-0.png'],
  [5, 3, 'image/jpeg', 'image-5-3.jpeg'],
  [5, 1, 'image/webp; charset=binary', 'image-5-1.webp'],
  [5, 2, '', 'image-5-2.png'],
])('file name at %d, image %d of type %j: %s', (time, index, type, name) => {
  expect(batchDownloadName(time, index, type)).toBe(name)
})

test('outputs of the selected tasks in store order', () => {
  const tasks = [
    makeTask({ id: 'x', outputImages: ['x1', 'x2'] }),
    makeTask({ id: 'y', outputImages: [] }),
    makeTask({ id: 'z', outputImages: ['z1'] }),
  ]
  expect(outputIdsOfSelection(tasks, ['z', 'x'])).toEqual(['x1', 'x2', 'z1'])
  expect(outputIdsOfSelection(tasks, ['y'])).toEqual([])
})

test('images go one after another with a pause each; missing ones are counted as failures', async () => {
  const host = installFakeHost()
  // Without the metadata the stored bytes go to link downloads.
  appStore.getState().setSettings({ embedDownloadMetadata: false })
  const first = await host.addImage(PNG)
  const second = await host.addImage(WEBP)
  fullImageCache.set('cached', PNG)
  appStore.getState().setTasks([
    makeTask({ id: 'a', outputImages: [first.id, 'gone'] }),
    makeTask({ id: 'b', outputImages: [second.id, 'cached'] }),
    makeTask({ id: 'c', outputImages: ['other'] }),
  ])
  appStore.getState().setSelectedTaskIds(['b', 'a'])
  const { events, deps } = recorder()
  const toastsSeen: string[] = []
  const unsubscribe = appStore.subscribe((state, before) => {
    if (state.toast && state.toast !== before.toast) toastsSeen.push(`${state.toast.type}: ${state.toast.message}`)
  })

  await downloadSelectedOutputs(deps)
  unsubscribe()

  expect(events).toEqual([
    'download image-1700000000005-0.png image/png 8',
    'pause 100',
    'download image-1700000000010-1.webp image/webp 4',
    'pause 100',
    'download image-1700000000015-2.png image/png 8',
    'pause 100',
  ])
  expect(toastsSeen).toEqual(['info: 开始下载 4 张图片...', 'info: 下载完成: 成功 3，失败 1'])
  expect(appStore.getState().selectedTaskIds).toEqual([])
})

test('all downloaded: a success toast', async () => {
  fullImageCache.set('one', PNG)
  appStore.getState().setTasks([makeTask({ id: 'a', outputImages: ['one'] })])
  appStore.getState().setSelectedTaskIds(['a'])
  await downloadSelectedOutputs(recorder().deps)
  expect(appStore.getState().toast).toEqual({ message: '成功下载 1 张图片', type: 'success' })
})

test('a download that throws is a failure and the rest still go', async () => {
  fullImageCache.set('one', PNG)
  fullImageCache.set('two', PNG)
  appStore.getState().setTasks([makeTask({ id: 'a', outputImages: ['one', 'two'] })])
  appStore.getState().setSelectedTaskIds(['a'])
  const { events, deps } = recorder()
  let calls = 0
  const error = vi.spyOn(console, 'error').mockImplementation(() => {})
  await downloadSelectedOutputs({
    ...deps,
    download: (blob, name) => {
      calls += 1
      if (calls === 1) throw new Error('blocked')
      deps.download(blob, name)
    },
  })
  expect(error).toHaveBeenCalled()
  error.mockRestore()
  // The index counts downloaded images only.
  expect(events).toEqual(['download image-1700000000010-0.png image/png 8', 'pause 100'])
  expect(appStore.getState().toast?.message).toBe('下载完成: 成功 1，失败 1')
})

test('tasks without outputs only say so', async () => {
  appStore.getState().setTasks([makeTask({ id: 'a' })])
  appStore.getState().setSelectedTaskIds(['a'])
  const { events, deps } = recorder()
  await downloadSelectedOutputs(deps)
  expect(events).toEqual([])
  expect(appStore.getState().toast).toEqual({ message: '选中的记录没有图片', type: 'info' })
  expect(appStore.getState().selectedTaskIds).toEqual(['a'])
})

test('inside the desktop shell the files come from their addresses, not through the bridge', async () => {
  const host = installFakeHost().serveAddresses()
  appStore.getState().setSettings({ embedDownloadMetadata: false })
  const first = await host.addImage(PNG)
  const second = await host.addImage(WEBP)
  appStore.getState().setTasks([makeTask({ id: 'a', outputImages: [first.id, 'gone', second.id] })])
  appStore.getState().setSelectedTaskIds(['a'])
  host.clearCalls()
  const { events, deps } = recorder()
  await downloadSelectedOutputs(deps)
  expect(events).toEqual([
    'download image-1700000000005-0.png image/png 8',
    'pause 100',
    'download image-1700000000010-1.webp image/webp 4',
    'pause 100',
  ])
  expect(host.commands()).toEqual([])
  expect(appStore.getState().toast?.message).toBe('下载完成: 成功 2，失败 1')
})

test('outputs of the selected tasks keep the task they came from', () => {
  const tasks = [makeTask({ id: 'x', outputImages: ['x1', 'x2'] }), makeTask({ id: 'z', outputImages: ['z1'] })]
  expect(outputsOfSelection(tasks, ['z', 'x'])).toEqual([
    { taskId: 'x', imageId: 'x1' },
    { taskId: 'x', imageId: 'x2' },
    { taskId: 'z', imageId: 'z1' },
  ])
})

test('with the metadata setting on, the host saves each output with its own task, one after another', async () => {
  const host = installFakeHost().serveAddresses()
  const first = await host.addImage(PNG)
  const second = await host.addImage(WEBP)
  appStore.getState().setTasks([
    makeTask({ id: 'a', outputImages: [first.id, 'gone'] }),
    makeTask({ id: 'b', outputImages: [second.id] }),
  ])
  for (const task of appStore.getState().tasks) await host.invoke('put_task', { task })
  appStore.getState().setSelectedTaskIds(['a', 'b'])
  host.clearCalls()
  const { events, deps } = recorder()
  const error = vi.spyOn(console, 'error').mockImplementation(() => {})
  await downloadSelectedOutputs(deps)
  expect(error).toHaveBeenCalledTimes(1)
  error.mockRestore()

  // No link downloads and no pauses: each call returns once the file is written.
  expect(events).toEqual([])
  expect(host.callsOf('save_image_download')).toEqual([
    { imageId: first.id, taskId: 'a', fileStem: 'image-1700000000005-0', withMetadata: true },
    { imageId: 'gone', taskId: 'a', fileStem: 'image-1700000000010-1', withMetadata: true },
    { imageId: second.id, taskId: 'b', fileStem: 'image-1700000000015-1', withMetadata: true },
  ])
  expect(host.downloads).toEqual([
    { fileName: 'image-1700000000005-0.png', imageId: first.id, taskId: 'a', metadataWritten: true },
    { fileName: 'image-1700000000015-1.webp', imageId: second.id, taskId: 'b', metadataWritten: true },
  ])
  expect(appStore.getState().toast?.message).toBe('下载完成: 成功 2，失败 1')
})
