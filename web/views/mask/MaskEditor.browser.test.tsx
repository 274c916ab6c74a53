// The mask editor with real canvases and pointer events (Chromium).
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { page } from 'vitest/browser'
import { afterEach, beforeEach, describe, expect, test } from 'vitest'
import { fullImageCache } from '../../core/imageCache'
import { loadImageElement } from '../../core/images'
import { appStore } from '../../core/store'
import { installFakeHost, removeFakeHost, type FakeHost } from '../../test/fakeHost'
import { ConfirmDialog } from '../widgets/ConfirmDialog'
import { MaskEditor } from './MaskEditor'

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
})

function imageUrl(width: number, height: number, type = 'image/jpeg') {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const context = canvas.getContext('2d')!
  const gradient = context.createLinearGradient(0, 0, width, height)
  gradient.addColorStop(0, '#f59e0b')
  gradient.addColorStop(1, '#0ea5e9')
  context.fillStyle = gradient
  context.fillRect(0, 0, width, height)
  return canvas.toDataURL(type, 0.9)
}

async function attach(dataUrl: string) {
  const { id } = await host.addImage(dataUrl)
  appStore.getState().setInputImages([{ id, dataUrl }])
  return id
}

function maskCanvas(): HTMLCanvasElement {
  return document.querySelector('[data-mask-canvas]') as HTMLCanvasElement
}

async function openEditor(id: string) {
  render(
    <>
      <MaskEditor />
      <ConfirmDialog />
    </>,
  )
  act(() => appStore.getState().setMaskEditorImageId(id))
  await waitFor(() => expect(screen.queryByText('正在载入图片...')).toBeNull(), { timeout: 10000 })
  // the view reset waits one frame
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
}

// A canvas pixel's client position.
function clientOf(canvas: HTMLCanvasElement, x: number, y: number) {
  const rect = canvas.getBoundingClientRect()
  return { clientX: rect.left + (x * rect.width) / canvas.width, clientY: rect.top + (y * rect.height) / canvas.height }
}

function pointer(type: string, canvas: HTMLCanvasElement, x: number, y: number, init: PointerEventInit = {}) {
  fireEvent(
    canvas,
    new PointerEvent(type, {
      bubbles: true,
      cancelable: true,
      pointerId: 1,
      pointerType: 'mouse',
      button: type === 'pointermove' ? -1 : 0,
      buttons: type === 'pointerup' ? 0 : 1,
      ...clientOf(canvas, x, y),
      ...init,
    }),
  )
}

function strokeOn(canvas: HTMLCanvasElement, from: [number, number], to: [number, number], init: PointerEventInit = {}) {
  pointer('pointerdown', canvas, ...from, init)
  for (let step = 1; step <= 4; step += 1) {
    const x = from[0] + ((to[0] - from[0]) * step) / 4
    const y = from[1] + ((to[1] - from[1]) * step) / 4
    pointer('pointermove', canvas, x, y, init)
  }
  pointer('pointerup', canvas, ...to, init)
}

function alphaAt(canvas: HTMLCanvasElement, x: number, y: number) {
  return canvas.getContext('2d', { willReadFrequently: true })!.getImageData(x, y, 1, 1).data[3]
}

// The tinted overlay: opaque where the mask marks the region to edit.
function overlayCanvas(): HTMLCanvasElement {
  return document.querySelectorAll<HTMLCanvasElement>('[data-mask-layer] canvas')[1]
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve))

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement

describe('opening', () => {
  test('a large JPEG is edited at its fitted PNG size, with the resize notice', { timeout: 60000 }, async () => {
    const id = await attach(imageUrl(2400, 1800))
    await openEditor(id)
    const canvas = maskCanvas()
    expect([canvas.width, canvas.height]).toEqual([1920, 1440])
    expect(appStore.getState().toast).toEqual({
      message: '已为遮罩编辑按官方要求调整图片尺寸：\n2400×1800 → 1920×1440',
      type: 'info',
    })
    expect(alphaAt(canvas, 10, 10)).toBe(255)
    expect(button('保存').disabled).toBe(false)
    expect(button('撤销').disabled).toBe(true)
    expect(screen.queryByRole('button', { name: '移除遮罩' })).toBeNull()
  })

  test('a missing image closes the editor with its toast', async () => {
    render(<MaskEditor />)
    act(() => appStore.getState().setMaskEditorImageId('no-such-image'))
    await waitFor(() => expect(appStore.getState().maskEditorImageId).toBeNull(), { timeout: 10000 })
    expect(appStore.getState().toast).toEqual({ message: '图片已不存在，无法编辑遮罩', type: 'error' })
  })

  test('closing while loading and opening another image shows only the second', async () => {
    const first = await attach(imageUrl(300, 200, 'image/png'))
    const second = (await host.addImage(imageUrl(200, 300, 'image/png'))).id
    const held = host.hold('get_image')
    render(<MaskEditor />)
    act(() => appStore.getState().setMaskEditorImageId(first))
    await waitFor(() => expect(held.pending.length).toBe(1), { timeout: 10000 })
    act(() => appStore.getState().setMaskEditorImageId(null))
    act(() => appStore.getState().setMaskEditorImageId(second))
    await waitFor(() => expect(held.pending.length).toBe(2), { timeout: 10000 })
    held.releaseAll()
    await waitFor(() => expect(screen.queryByText('正在载入图片...')).toBeNull(), { timeout: 10000 })
    expect([maskCanvas().width, maskCanvas().height]).toEqual([200, 300])
  })

  test('a draft of another aspect ratio resets to a blank mask with a toast', async () => {
    const id = await attach(imageUrl(400, 300, 'image/png'))
    appStore.getState().setMaskDraft({ targetImageId: id, maskDataUrl: imageUrl(300, 300, 'image/png'), updatedAt: 1 })
    await openEditor(id)
    expect(appStore.getState().toast?.message).toBe('遮罩草稿加载失败，已重置为空白遮罩：遮罩尺寸与当前图片不一致')
    expect(alphaAt(maskCanvas(), 200, 150)).toBe(255)
    expect(appStore.getState().maskEditorImageId).toBe(id)
  })
})

describe('painting', () => {
  test('strokes, undo and redo, and a new stroke clearing redo', async () => {
    const id = await attach(imageUrl(400, 300, 'image/png'))
    await openEditor(id)
    const canvas = maskCanvas()
    strokeOn(canvas, [50, 50], [200, 50])
    strokeOn(canvas, [50, 200], [200, 200])
    expect([alphaAt(canvas, 120, 50), alphaAt(canvas, 120, 200), alphaAt(canvas, 120, 125)]).toEqual([0, 0, 255])

    fireEvent.click(button('撤销'))
    expect([alphaAt(canvas, 120, 50), alphaAt(canvas, 120, 200)]).toEqual([0, 255])
    fireEvent.click(button('重做'))
    expect(alphaAt(canvas, 120, 200)).toBe(0)
    fireEvent.click(button('撤销'))
    expect(button('重做').disabled).toBe(false)
    strokeOn(canvas, [300, 250], [350, 250])
    expect(button('重做').disabled).toBe(true)
  })

  test('undo and redo show how many steps they can take', async () => {
    const id = await attach(imageUrl(400, 300, 'image/png'))
    await openEditor(id)
    const canvas = maskCanvas()
    const counts = () =>
      ['撤销', '重做'].map((name) => button(name).querySelector('[data-step-count]')?.textContent ?? null)
    expect(counts()).toEqual([null, null])
    const steps: [() => void, (string | null)[]][] = [
      [() => strokeOn(canvas, [50, 50], [200, 50]), ['1', null]],
      [() => strokeOn(canvas, [50, 100], [200, 100]), ['2', null]],
      [() => strokeOn(canvas, [50, 150], [200, 150]), ['3', null]],
      [() => fireEvent.click(button('撤销')), ['2', '1']],
      [() => fireEvent.click(button('撤销')), ['1', '2']],
      [() => fireEvent.click(button('重做')), ['2', '1']],
      [() => fireEvent.click(button('清空遮罩')), ['3', null]],
    ]
    for (const [step, expected] of steps) {
      step()
      expect(counts()).toEqual(expected)
    }
    // the number is shown, not part of the button's name
    expect(button('撤销').getAttribute('aria-label')).toBe('撤销')
  })

  test('the eraser keeps, and clearing the mask can be undone', async () => {
    const id = await attach(imageUrl(400, 300, 'image/png'))
    await openEditor(id)
    const canvas = maskCanvas()
    strokeOn(canvas, [50, 150], [350, 150])
    fireEvent.click(button('橡皮'))
    strokeOn(canvas, [200, 100], [200, 200])
    expect([alphaAt(canvas, 100, 150), alphaAt(canvas, 200, 150)]).toEqual([0, 255])
    fireEvent.click(button('清空遮罩'))
    expect(alphaAt(canvas, 100, 150)).toBe(255)
    fireEvent.click(button('撤销'))
    expect(alphaAt(canvas, 100, 150)).toBe(0)
    fireEvent.click(button('画笔'))
  })

  test('a second finger cancels the stroke in progress and pinches', async () => {
    const id = await attach(imageUrl(400, 300, 'image/png'))
    await openEditor(id)
    const canvas = maskCanvas()
    // client positions fixed up front: the canvas moves on screen once the pinch zooms
    const layer = document.querySelector('[data-mask-layer]') as HTMLElement
    const scaleOf = () => Number(/^matrix\(([\d.]+),/.exec(layer.style.transform)?.[1])
    const at = (x: number, y: number) => clientOf(canvas, x, y)
    const touch = (type: string, pointerId: number, client: { clientX: number; clientY: number }) =>
      fireEvent(
        canvas,
        new PointerEvent(type, { bubbles: true, cancelable: true, pointerId, pointerType: 'touch', ...client }),
      )
    const points = { a: at(100, 150), b: at(150, 150), c: at(300, 150), d: at(0, 150), e: at(400, 150) }
    const before = scaleOf()
    touch('pointerdown', 11, points.a)
    touch('pointermove', 11, points.b)
    expect(alphaAt(canvas, 125, 150)).toBe(0)
    touch('pointerdown', 12, points.c)
    expect(alphaAt(canvas, 125, 150)).toBe(255)
    expect(button('撤销').disabled).toBe(true)
    // spread the fingers from 150 to 400 canvas pixels apart
    touch('pointermove', 11, points.d)
    touch('pointermove', 12, points.e)
    expect(scaleOf()).toBeCloseTo((before * 400) / 150, 3)
    touch('pointerup', 11, points.d)
    touch('pointerup', 12, points.e)
    // nothing was painted by the pinch
    expect(alphaAt(canvas, 60, 150)).toBe(255)
  })

  test('Alt-wheel zooms about the pointer, the plain wheel does not, reset view returns to whole', async () => {
    expect(window.innerWidth).toBeGreaterThan(1023)
    const id = await attach(imageUrl(400, 300, 'image/png'))
    await openEditor(id)
    const viewport = document.querySelector('[data-mask-viewport]') as HTMLElement
    const layer = document.querySelector('[data-mask-layer]') as HTMLElement
    const rect = viewport.getBoundingClientRect()
    const at = { clientX: rect.left + rect.width / 2, clientY: rect.top + rect.height / 2 }
    fireEvent.wheel(viewport, { deltaY: -300, ...at })
    expect(layer.style.transform).toBe('matrix(1, 0, 0, 1, 0, 0)')
    expect(button('重置视图').disabled).toBe(true)
    fireEvent.wheel(viewport, { deltaY: -300, altKey: true, ...at })
    const scale = Math.exp(0.6)
    const match = /^matrix\(([\d.]+), 0, 0, [\d.]+, (-?[\d.]+), (-?[\d.]+)\)$/.exec(layer.style.transform)
    expect(Number(match?.[1])).toBeCloseTo(scale, 4)
    expect(Number(match?.[2])).toBeCloseTo((rect.width / 2) * (1 - scale), 3)
    fireEvent.click(button('重置视图'))
    expect(layer.style.transform).toBe('matrix(1, 0, 0, 1, 0, 0)')
  })
})

describe('saving and removing', () => {
  test('saving a resized image replaces the reference, moves it first, and drafts the mask', { timeout: 60000 }, async () => {
    const other = { id: 'other', dataUrl: imageUrl(10, 10, 'image/png') }
    const big = imageUrl(2400, 1800)
    const { id } = await host.addImage(big)
    appStore.getState().setInputImages([other, { id, dataUrl: big }])
    appStore.getState().setPrompt('\u2063@图2\u2064 变成夜景')
    await openEditor(id)
    strokeOn(maskCanvas(), [100, 100], [400, 100])
    fireEvent.click(button('保存'))
    await waitFor(() => expect(appStore.getState().maskEditorImageId).toBeNull(), { timeout: 10000 })
    const state = appStore.getState()
    const newId = state.maskDraft!.targetImageId
    expect(newId).not.toBe(id)
    expect(state.inputImages.map((image) => image.id)).toEqual([newId, 'other'])
    expect(state.prompt).toBe('\u2063@图1\u2064 变成夜景')
    expect(state.toast).toEqual({ message: '遮罩已保存', type: 'success' })
    expect(fullImageCache.get(newId)).toBe(state.inputImages[0].dataUrl)
    const stored = host.callsOf('store_image_from_data_url').at(-1)!.request as Record<string, unknown>
    expect(stored.source).toBe('upload')
    const prepared = await loadImageElement(state.inputImages[0].dataUrl)
    const mask = await loadImageElement(state.maskDraft!.maskDataUrl)
    expect([prepared.naturalWidth, prepared.naturalHeight, mask.naturalWidth, mask.naturalHeight]).toEqual([
      1920, 1440, 1920, 1440,
    ])
  })

  test('reopening shows the saved strokes; removing the mask asks, then clears the draft', async () => {
    const id = await attach(imageUrl(400, 300, 'image/png'))
    await openEditor(id)
    // A blank mask tints nothing; a stroke tints where it went.
    expect([overlayCanvas().width, alphaAt(overlayCanvas(), 200, 150)]).toEqual([400, 0])
    strokeOn(maskCanvas(), [50, 150], [350, 150])
    await nextFrame()
    expect(alphaAt(overlayCanvas(), 200, 150)).toBeGreaterThan(0)
    expect(alphaAt(overlayCanvas(), 200, 50)).toBe(0)
    fireEvent.click(button('保存'))
    await waitFor(() => expect(appStore.getState().maskEditorImageId).toBeNull(), { timeout: 10000 })
    // an unchanged PNG keeps its id
    expect(appStore.getState().maskDraft?.targetImageId).toBe(id)
    cleanup()

    await openEditor(id)
    expect(alphaAt(maskCanvas(), 200, 150)).toBe(0)
    expect(alphaAt(maskCanvas(), 200, 50)).toBe(255)
    expect(alphaAt(overlayCanvas(), 200, 150)).toBeGreaterThan(0)
    expect(alphaAt(overlayCanvas(), 200, 50)).toBe(0)
    fireEvent.click(button('移除遮罩'))
    const dialog = await screen.findByRole('alertdialog', { name: '移除遮罩' })
    expect(dialog.textContent).toContain('确定要撤销对这张图片的所有涂抹并移除遮罩吗？')
    fireEvent.click(screen.getByRole('button', { name: '确认' }))
    expect(appStore.getState().maskDraft).toBeNull()
    expect(appStore.getState().maskEditorImageId).toBeNull()
    expect(appStore.getState().toast).toEqual({ message: '已移除遮罩', type: 'success' })
  })

  test('while saving, closing is refused and a failed store keeps the editor open', async () => {
    const id = await attach(imageUrl(400, 300, 'image/png'))
    await openEditor(id)
    const held = host.hold('store_image_from_data_url')
    fireEvent.click(button('保存'))
    await waitFor(() => expect(button('保存中...').disabled).toBe(true))
    expect(button('取消').disabled).toBe(true)
    fireEvent.keyDown(window, { key: 'Escape' })
    expect(appStore.getState().maskEditorImageId).toBe(id)
    await waitFor(() => expect(held.pending.length).toBe(1), { timeout: 10000 })
    host.fail('store_image_from_data_url', 'image error: disk full')
    held.releaseAll()
    await waitFor(() => expect(appStore.getState().toast?.type).toBe('error'), { timeout: 10000 })
    await waitFor(() => expect(button('保存').disabled).toBe(false), { timeout: 10000 })
    expect(appStore.getState().toast).toEqual({ message: 'image error: disk full', type: 'error' })
    expect(appStore.getState().maskDraft).toBeNull()
    fireEvent.keyDown(window, { key: 'Escape' })
    expect(appStore.getState().maskEditorImageId).toBeNull()
  })
})
