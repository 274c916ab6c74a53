// The image viewer and the image context menu with real layout and events (Chromium).
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { commands, page } from 'vitest/browser'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import type {} from '../../test/browserContext'
import { fullImageCache } from '../../core/imageCache'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost, removeFakeHost, type FakeHost } from '../../test/fakeHost'
import { paintedImageUrl } from '../../test/paintedImage'
import { ImageContextMenu } from './ImageContextMenu'
import { ImageViewer } from './ImageViewer'

let host: FakeHost

beforeEach(async () => {
  // a desktop-sized window: narrow windows start the editor zoomed in
  await page.viewport(1280, 800)
  host = installFakeHost()
  document.body.style.margin = '0'
})

afterEach(() => {
  cleanup()
  removeFakeHost()
  vi.restoreAllMocks()
})

const png = (width: number, height: number, fill = '#38bdf8', paint?: (context: CanvasRenderingContext2D) => void) =>
  paintedImageUrl(width, height, { fill, paint })

async function threeImages() {
  const ids: string[] = []
  for (const colour of ['#f87171', '#4ade80', '#60a5fa']) ids.push((await host.addImage(png(400, 300, colour))).id)
  return ids
}

const root = () => document.querySelector('[data-lightbox-root]') as HTMLElement
const image = () => document.querySelector('img[data-image-id]') as HTMLImageElement
const content = () => document.querySelector('[data-viewer-content]') as HTMLElement
const scaleOf = () => Number(/scale\(([\d.]+)\)/.exec(content().style.transform)?.[1])

async function open(id: string, list: string[]) {
  act(() => appStore.getState().setLightboxImageId(id, list))
  await waitFor(() => expect(image()?.getAttribute('data-image-id')).toBe(id))
}

function centre() {
  const rect = root().getBoundingClientRect()
  return { clientX: rect.left + rect.width / 2, clientY: rect.top + rect.height / 2 }
}

describe('viewer', () => {
  test('shows nothing until the image is known, then the image with the counter', async () => {
    const ids = await threeImages()
    const held = host.hold('get_image')
    render(<ImageViewer />)
    act(() => appStore.getState().setLightboxImageId(ids[1], ids))
    await waitFor(() => expect(held.pending.length).toBe(1))
    expect(root()).toBeNull()
    host.unhold('get_image')
    held.releaseAll()
    await waitFor(() => expect(image()).not.toBeNull())
    expect(image().classList.contains('saveable-image')).toBe(true)
    expect(document.querySelector('[data-viewer-counter]')!.textContent).toBe('2 / 3')
  })

  test.each(['light', 'dark'] as const)('%s: the counter stands out from the backdrop and a small image casts no halo', async (scheme) => {
    await commands.setColorScheme(scheme)
    try {
      const ids: string[] = []
      for (const colour of ['#f87171', '#4ade80']) ids.push((await host.addImage(png(48, 32, colour))).id)
      render(<ImageViewer />)
      await open(ids[0], ids)
      // computed colours come in any syntax (oklab too): a canvas pixel gives sRGB
      const probe = document.createElement('canvas').getContext('2d', { willReadFrequently: true })!
      const rgba = (text: string) => {
        probe.clearRect(0, 0, 1, 1)
        probe.fillStyle = text
        probe.fillRect(0, 0, 1, 1)
        const [r, g, b, a] = probe.getImageData(0, 0, 1, 1).data
        return { r, g, b, a: a / 255 }
      }
      type Colour = ReturnType<typeof rgba>
      const over = (top: Colour, below: Colour): Colour => ({
        r: top.r * top.a + below.r * (1 - top.a),
        g: top.g * top.a + below.g * (1 - top.a),
        b: top.b * top.a + below.b * (1 - top.a),
        a: 1,
      })
      const luminance = ({ r, g, b }: Colour) => {
        const channel = (value: number) => {
          const c = value / 255
          return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
        }
        return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)
      }
      const page = rgba(getComputedStyle(document.body).backgroundColor)
      const backdropElement = root().querySelector(':scope > [aria-hidden="true"]') as HTMLElement
      const backdrop = over(rgba(getComputedStyle(backdropElement).backgroundColor), page)
      const pill = over(rgba(getComputedStyle(document.querySelector('[data-viewer-counter]')!).backgroundColor), backdrop)
      const [light, dark] = [luminance(pill), luminance(backdrop)].sort((a, b) => b - a)
      expect((light + 0.05) / (dark + 0.05)).toBeGreaterThan(1.4)
      // every shadow layer reaches at most 24 px past the image, less than a small image's own size
      const shadow = getComputedStyle(image()).boxShadow
      const layers = shadow.split(/,(?![^(]*\))/).map((layer) => layer.replace(/[a-z]+\([^)]*\)/, '').trim().split(/\s+/).map(parseFloat))
      expect(layers.length).toBeGreaterThan(0)
      for (const [x, y, blur = 0, spread = 0] of layers) expect(Math.max(Math.abs(x), Math.abs(y)) + blur + spread).toBeLessThanOrEqual(24)
    } finally {
      await commands.setColorScheme('light')
    }
  })

  test('browsing wraps around with the arrow keys; Escape closes', async () => {
    const ids = await threeImages()
    render(<ImageViewer />)
    await open(ids[2], ids)
    fireEvent.keyDown(window, { key: 'ArrowRight' })
    await waitFor(() => expect(image().getAttribute('data-image-id')).toBe(ids[0]))
    expect(document.querySelector('[data-viewer-counter]')!.textContent).toBe('1 / 3')
    fireEvent.keyDown(window, { key: 'ArrowLeft' })
    await waitFor(() => expect(image().getAttribute('data-image-id')).toBe(ids[2]))
    fireEvent.click(screen.getByRole('button', { name: '下一张' }))
    await waitFor(() => expect(image().getAttribute('data-image-id')).toBe(ids[0]))
    expect(appStore.getState().lightboxImageId).toBe(ids[0])
    fireEvent.keyDown(window, { key: 'Escape' })
    expect(appStore.getState().lightboxImageId).toBeNull()
  })

  test('three wheel steps zoom to 152 % about the pointer; zooming out stops whole and centred', async () => {
    const ids = await threeImages()
    render(<ImageViewer />)
    await open(ids[0], ids)
    const { clientX, clientY } = centre()
    for (let step = 0; step < 3; step += 1) fireEvent.wheel(root(), { deltaY: -100, clientX: clientX + 50, clientY })
    expect(scaleOf()).toBeCloseTo(1.15 ** 3, 4)
    expect(content().style.transform).toMatch(/^translate\(-26\.04\d*px, 0px\)/)
    expect(document.querySelector('[data-zoom-indicator]')!.textContent).toBe('152%')
    // no browsing controls while zoomed
    expect(document.querySelector('[data-viewer-counter]')).toBeNull()
    for (let step = 0; step < 5; step += 1) fireEvent.wheel(root(), { deltaY: 100, clientX: clientX + 50, clientY })
    expect(content().style.transform).toBe('translate(0px, 0px) scale(1)')
    expect(document.querySelector('[data-zoom-indicator]')).toBeNull()
  })

  test('zoomed: a click on the image stays, a drag does not close, a click on the backdrop closes', async () => {
    const ids = await threeImages()
    render(<ImageViewer />)
    await open(ids[0], ids)
    const at = centre()
    fireEvent.wheel(root(), { deltaY: -100, ...at })
    fireEvent.click(image(), at)
    expect(appStore.getState().lightboxImageId).toBe(ids[0])
    fireEvent.mouseDown(root(), { button: 0, ...at })
    fireEvent.mouseMove(window, { clientX: at.clientX + 40, clientY: at.clientY + 10 })
    fireEvent.mouseUp(window)
    expect(content().style.transform).toMatch(/^translate\(40px, 10px\)/)
    fireEvent.click(root(), at)
    expect(appStore.getState().lightboxImageId).toBe(ids[0])
    fireEvent.mouseDown(root(), { button: 0, clientX: 5, clientY: 5 })
    fireEvent.click(root(), { clientX: 5, clientY: 5 })
    expect(appStore.getState().lightboxImageId).toBeNull()
  })

  test('at scale 1 a click on the image closes after the double-click window; a double click zooms instead', async () => {
    const ids = await threeImages()
    render(<ImageViewer />)
    await open(ids[0], ids)
    const at = centre()
    fireEvent.click(image(), { ...at, detail: 1 })
    fireEvent.click(image(), { ...at, detail: 2 })
    fireEvent.doubleClick(image(), at)
    expect(scaleOf()).toBe(3)
    await new Promise((resolve) => setTimeout(resolve, 400))
    expect(appStore.getState().lightboxImageId).toBe(ids[0])
    // double click again: whole again
    fireEvent.doubleClick(image(), at)
    expect(scaleOf()).toBe(1)
    fireEvent.click(image(), { ...at, detail: 1 })
    expect(appStore.getState().lightboxImageId).toBe(ids[0])
    await waitFor(() => expect(appStore.getState().lightboxImageId).toBeNull())
  })

  test('a two-finger pinch from 100 to 300 px gives scale 3 about the midpoint', async () => {
    const ids = await threeImages()
    render(<ImageViewer />)
    await open(ids[0], ids)
    const { clientX, clientY } = centre()
    const touch = (identifier: number, x: number) =>
      new Touch({ identifier, target: image(), clientX: clientX + x, clientY })
    const send = (type: string, touches: Touch[]) =>
      fireEvent(image(), new TouchEvent(type, { bubbles: true, cancelable: true, touches, changedTouches: touches }))
    send('touchstart', [touch(1, -50), touch(2, 50)])
    send('touchmove', [touch(1, -150), touch(2, 150)])
    expect(content().style.transform).toBe('translate(0px, 0px) scale(3)')
    send('touchend', [])
    await new Promise((resolve) => setTimeout(resolve, 400))
    expect(appStore.getState().lightboxImageId).toBe(ids[0])
  })

  test('a double tap zooms and a single tap closes 310 ms later', async () => {
    const ids = await threeImages()
    render(<ImageViewer />)
    await open(ids[0], ids)
    const { clientX, clientY } = centre()
    const tap = () => {
      const point = new Touch({ identifier: 7, target: root(), clientX: clientX + 20, clientY })
      fireEvent(root(), new TouchEvent('touchstart', { bubbles: true, cancelable: true, touches: [point] }))
      fireEvent(root(), new TouchEvent('touchend', { bubbles: true, cancelable: true, touches: [] }))
    }
    tap()
    tap()
    expect(scaleOf()).toBe(3)
    await new Promise((resolve) => setTimeout(resolve, 400))
    expect(appStore.getState().lightboxImageId).toBe(ids[0])
    tap()
    await new Promise((resolve) => setTimeout(resolve, 200))
    expect(appStore.getState().lightboxImageId).toBe(ids[0])
    await waitFor(() => expect(appStore.getState().lightboxImageId).toBeNull())
  })

  test('the overlay is the draft mask first, else the mask of the task that edited the image', async () => {
    const ids = await threeImages()
    const mask = png(400, 300, '#fff', (context) => context.clearRect(0, 0, 200, 300))
    const maskId = (await host.addImage(mask)).id
    appStore.getState().setTasks([makeTask({ maskTargetImageId: ids[0], maskImageId: maskId, inputImageIds: [ids[0]] })])
    render(<ImageViewer />)
    await open(ids[0], [ids[0]])
    // The preview is encoded off the page's thread: on a busy machine it takes a moment.
    await waitFor(() => expect(document.querySelector('[data-mask-overlay]')).not.toBeNull(), { timeout: 5000 })
    expect(document.querySelector('[data-viewer-counter]')).toBeNull()
    act(() => appStore.getState().setLightboxImageId(ids[1], [ids[1]]))
    await waitFor(() => expect(image().getAttribute('data-image-id')).toBe(ids[1]))
    expect(document.querySelector('[data-mask-overlay]')).toBeNull()
  })
})

describe('image context menu', () => {
  async function openMenu(target: HTMLImageElement, clientX = 100, clientY = 100) {
    fireEvent.contextMenu(target, { clientX, clientY })
    return screen.findByRole('menu')
  }

  function galleryImage(id: string, src: string) {
    const element = document.createElement('img')
    element.src = src
    element.setAttribute('data-image-id', id)
    document.body.append(element)
    return element
  }

  test('opens at the pointer, flips near the edges, and closes on a press, wheel or resize outside', async () => {
    render(<ImageContextMenu framed={false} />)
    const element = galleryImage('x', png(4, 4))
    const menu = await openMenu(element, window.innerWidth - 10, 20)
    expect([menu.style.left, menu.style.top]).toEqual([`${window.innerWidth - 130}px`, '20px'])
    expect(screen.getAllByRole('menuitem').map((item) => item.textContent)).toEqual(['复制', '下载', '编辑'])
    fireEvent.mouseDown(document.body)
    expect(screen.queryByRole('menu')).toBeNull()
    await openMenu(element)
    fireEvent.wheel(document.body)
    expect(screen.queryByRole('menu')).toBeNull()
    await openMenu(element)
    fireEvent(window, new Event('resize'))
    expect(screen.queryByRole('menu')).toBeNull()
    element.remove()
  })

  test('is not installed inside a frame', async () => {
    render(<ImageContextMenu framed />)
    const element = galleryImage('x', png(4, 4))
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    element.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(false)
    expect(screen.queryByRole('menu')).toBeNull()
    element.remove()
  })

  test('a press inside the viewer closes only the menu, not the viewer', async () => {
    const ids = await threeImages()
    render(
      <>
        <ImageViewer />
        <ImageContextMenu framed={false} />
      </>,
    )
    await open(ids[0], ids)
    await openMenu(image())
    fireEvent.mouseDown(root(), { button: 0, clientX: 5, clientY: 5 })
    expect(screen.queryByRole('menu')).toBeNull()
    fireEvent.click(root(), { clientX: 5, clientY: 5 })
    expect(appStore.getState().lightboxImageId).toBe(ids[0])
    fireEvent.click(root(), { clientX: 5, clientY: 5 })
    expect(appStore.getState().lightboxImageId).toBeNull()
  })

  test('复制 sends the full image as RGBA pixels to the desktop clipboard', async () => {
    const full = png(30, 20, '#123456')
    const { id } = await host.addImage(full)
    const copied: Record<string, unknown>[] = []
    host.on('plugin:clipboard|write_image', (args) => {
      copied.push(args)
      return null
    })
    render(<ImageContextMenu framed={false} />)
    // the element shows a small stand-in; the menu copies the stored image
    const element = galleryImage(id, png(3, 2))
    await openMenu(element)
    fireEvent.click(screen.getByRole('menuitem', { name: '复制' }))
    await waitFor(() => expect(appStore.getState().toast).toEqual({ message: '图片已复制', type: 'success' }))
    expect(copied.length).toBe(1)
    expect([copied[0].width, copied[0].height]).toEqual([30, 20])
    expect(atob(copied[0].rgba as string).length).toBe(30 * 20 * 4)
    element.remove()
  })

  test('复制 that fails shows the failure toast', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    host.fail('plugin:clipboard|write_image', 'the clipboard did not take the image')
    render(<ImageContextMenu framed={false} />)
    const element = galleryImage('', png(3, 2))
    element.removeAttribute('data-image-id')
    await openMenu(element)
    fireEvent.click(screen.getByRole('menuitem', { name: '复制' }))
    await waitFor(() => expect(appStore.getState().toast).toEqual({ message: '复制失败', type: 'error' }))
    element.remove()
  })

  test('下载 downloads through a link named after the time and the subtype', async () => {
    const clicked: HTMLAnchorElement[] = []
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this)
    })
    render(<ImageContextMenu framed={false} />)
    const element = galleryImage('', png(3, 2))
    element.removeAttribute('data-image-id')
    await openMenu(element)
    fireEvent.click(screen.getByRole('menuitem', { name: '下载' }))
    await waitFor(() => expect(appStore.getState().toast).toEqual({ message: '开始下载', type: 'success' }))
    expect(clicked.length).toBe(1)
    expect(clicked[0].download).toMatch(/^image-\d{13}\.png$/)
    expect(clicked[0].href).toMatch(/^blob:/)
    element.remove()
  })

  test('编辑 refuses at the limit, otherwise adds the image and closes the viewers', async () => {
    const ids = await threeImages()
    const full = fullImageCache.get(ids[0]) ?? png(400, 300, '#f87171')
    appStore.getState().setInputImages(Array.from({ length: 16 }, (_, index) => ({ id: `i${index}`, dataUrl: full })))
    render(
      <>
        <ImageViewer />
        <ImageContextMenu framed={false} />
      </>,
    )
    await open(ids[0], ids)
    await openMenu(image())
    fireEvent.click(screen.getByRole('menuitem', { name: '编辑' }))
    expect(appStore.getState().toast).toEqual({ message: '参考图数量已达上限（16 张），无法继续添加', type: 'error' })
    expect(appStore.getState().lightboxImageId).toBe(ids[0])

    act(() => appStore.getState().setInputImages([]))
    act(() => appStore.getState().setDetailTaskId('task-1'))
    await openMenu(image())
    fireEvent.click(screen.getByRole('menuitem', { name: '编辑' }))
    await waitFor(() => expect(appStore.getState().toast).toEqual({ message: '已加入参考图', type: 'success' }))
    const state = appStore.getState()
    expect(state.inputImages.map((entry) => entry.id)).toEqual([ids[0]])
    expect([state.lightboxImageId, state.detailTaskId, state.maskEditorImageId]).toEqual([null, null, null])
  })
})
