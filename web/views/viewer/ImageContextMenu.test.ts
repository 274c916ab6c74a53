import { describe, expect, it, vi } from 'vitest'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost } from '../../test/fakeHost'
import { downloadMenuImage, keepsSystemImageMenu } from './ImageContextMenu'

const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15'
const IPAD = 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15'
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15'
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15'

describe('keepsSystemImageMenu', () => {
  it.each([
    // user agent, platform, touch points, coarse pointer → the system menu stays
    [IPHONE, 'iPhone', 5, true, true],
    [IPAD, 'iPad', 5, true, true],
    // an iPad that reports itself as a Mac
    [MAC, 'MacIntel', 5, true, true],
    // a real Mac, with or without a touch screen reported
    [MAC, 'MacIntel', 0, false, false],
    [MAC, 'MacIntel', 5, false, false],
    // phones with a mouse attached use the page's menu
    [IPHONE, 'iPhone', 5, false, false],
    // other touch devices keep the page's menu
    [LINUX, 'Linux x86_64', 10, true, false],
  ])('%s on %s, %i touch points, coarse %s → %s', (userAgent, platform, touchPoints, coarse, expected) => {
    expect(keepsSystemImageMenu(userAgent, platform, touchPoints, coarse)).toBe(expected)
  })
})

describe('downloadMenuImage', () => {
  it('inside the desktop shell saves through the host with the task the picture is shown with', async () => {
    const host = installFakeHost()
    const image = await host.addImage('data:image/png;base64,iVBORw0KGgo=')
    appStore.getState().setTasks([
      makeTask({ id: 'first', outputImages: [image.id] }),
      makeTask({ id: 'shown', outputImages: [image.id] }),
    ])
    appStore.getState().setDetailTaskId('shown')
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click')
    await downloadMenuImage({ src: 'brushloom://localhost/x', imageId: image.id, position: { x: 0, y: 0 } })
    expect(click).not.toHaveBeenCalled()
    expect(host.callsOf('save_image_download')).toEqual([
      { imageId: image.id, taskId: 'shown', fileStem: expect.stringMatching(/^image-\d{13}$/), withMetadata: true },
    ])
    expect(appStore.getState().toast).toEqual({ message: `已下载 ${host.downloads[0].fileName}`, type: 'success' })
  })

  it('a failed save says so', async () => {
    installFakeHost()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await downloadMenuImage({ src: 'brushloom://localhost/x', imageId: 'gone', position: { x: 0, y: 0 } })
    expect(error).toHaveBeenCalled()
    expect(appStore.getState().toast).toEqual({ message: '下载失败', type: 'error' })
  })
})
