import { expect, test } from 'vitest'
import { makeTask } from '../test/appHarness'
import { installFakeHost } from '../test/fakeHost'
import { savePictureDownload, savesWithMetadata, taskOfPicture } from './pictureDownload'
import { appStore } from './store'

const tasks = [
  makeTask({ id: 'newer', outputImages: ['shared', 'n1'] }),
  makeTask({ id: 'older', outputImages: ['shared'], rawOutputImages: ['raw'] }),
  makeTask({ id: 'edit', inputImageIds: ['mine'], maskImageId: 'mask', outputImages: ['e1'] }),
]

test.each([
  ['an output shown with its own task', 'shared', 'older', 'older'],
  ['an output shown with no task: the first task that made it', 'shared', null, 'newer'],
  ['shown with a task that did not make it', 'n1', 'older', 'newer'],
  ["a provider's own image behind a composite", 'raw', undefined, 'older'],
  ['a reference of the user', 'mine', 'edit', null],
  ['a mask', 'mask', 'edit', null],
  ['an unknown picture', 'nothing', null, null],
])('%s', (_name, imageId, shownWith, expected) => {
  expect(taskOfPicture(tasks, imageId, shownWith)).toBe(expected)
})

test('downloads go through the host only inside the desktop shell with the setting on', () => {
  expect(savesWithMetadata()).toBe(false)
  installFakeHost()
  expect(savesWithMetadata()).toBe(true)
  appStore.getState().setSettings({ embedDownloadMetadata: false })
  expect(savesWithMetadata()).toBe(false)
})

test('the host is asked with the setting as it stands and answers the saved name', async () => {
  const host = installFakeHost()
  const image = await host.addImage('data:image/jpeg;base64,/9j/4AAQ')
  await host.invoke('put_task', { task: makeTask({ id: 't', outputImages: [image.id] }) })
  const saved = await savePictureDownload(image.id, 'image-5', 't')
  expect(saved).toEqual({ path: '/home/tester/Downloads/image-5.jpeg', fileName: 'image-5.jpeg', metadataWritten: true })
  appStore.getState().setSettings({ embedDownloadMetadata: false })
  const plain = await savePictureDownload(image.id, 'image-5', 't')
  expect(plain.fileName).toBe('image-5 (1).jpeg')
  expect(host.callsOf('save_image_download').map((args) => args.withMetadata)).toEqual([true, false])
  await expect(savePictureDownload('gone', 'x', null)).rejects.toThrow('image not found: gone')
})
