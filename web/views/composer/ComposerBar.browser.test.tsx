import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { page, userEvent } from 'vitest/browser'
import { mentionToken } from '../../core/mentions'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost, type FakeHost } from '../../test/fakeHost'
import { ComposerBar } from './ComposerBar'

const state = () => appStore.getState()
const M1 = mentionToken(0)
const M2 = mentionToken(1)

async function pngFile(name: string, colour: string, width = 64, height = 64): Promise<File> {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const context = canvas.getContext('2d')!
  context.fillStyle = colour
  context.fillRect(0, 0, width, height)
  context.fillStyle = '#fff'
  context.fillRect(width / 4, height / 4, width / 2, height / 8)
  const blob = await new Promise<Blob>((resolve) => canvas.toBlob((b) => resolve(b!), 'image/png'))
  return new File([blob], name, { type: 'image/png' })
}

const COLOURS = ['#2563eb', '#dc2626', '#16a34a', '#ca8a04', '#9333ea', '#0891b2', '#db2777', '#4b5563']

async function addImages(count: number) {
  const files = await Promise.all(Array.from({ length: count }, (_, i) => pngFile(`p${i}.png`, COLOURS[i % COLOURS.length], 64 + i, 64)))
  const images = await Promise.all(
    files.map(async (file) => {
      const dataUrl = await new Promise<string>((resolve) => {
        const reader = new FileReader()
        reader.onload = () => resolve(String(reader.result))
        reader.readAsDataURL(file)
      })
      return { id: `img-${file.name}`, dataUrl }
    }),
  )
  act(() => state().setInputImages(images))
  return images
}

function configure(profile: Record<string, unknown> = {}) {
  state().setSettings({
    profiles: [{ id: 'p1', name: '测试配置', type: 'openai', model: 'gpt-image-2', hasApiKey: true, ...profile }] as never,
    activeProfileId: 'p1',
  })
}

let host: FakeHost
beforeEach(() => {
  host = installFakeHost()
})
afterEach(() => cleanup())

const tiles = () => Array.from(document.querySelectorAll<HTMLElement>('[data-input-image-index]'))
// Away from the centred pencil and the remove button in the corner.
const clickTile = (index: number) => userEvent.click(tiles()[index], { position: { x: 46, y: 46 } })
const submitButton = () => document.querySelector<HTMLButtonElement>('[data-submit-button]')!

describe('submit button', () => {
  it('without a configured profile is grey, names the reason and opens the settings', async () => {
    render(<ComposerBar />)
    expect(submitButton().getAttribute('aria-label')).toBe('请先创建并选择服务商配置')
    expect(submitButton().disabled).toBe(false)
    await userEvent.click(submitButton())
    expect(state().showSettings).toBe(true)
  })

  it('is disabled while a prompt is missing and reflects a mask draft', async () => {
    configure()
    render(<ComposerBar />)
    expect(submitButton().disabled).toBe(true)
    expect(submitButton().getAttribute('aria-label')).toBe('生成图像 (Ctrl+Enter)')
    const [first] = await addImages(1)
    act(() => {
      state().setPrompt('x')
      state().setMaskDraft({ targetImageId: first.id, maskDataUrl: first.dataUrl, updatedAt: 1 })
    })
    expect(submitButton().disabled).toBe(false)
    expect(submitButton().getAttribute('aria-label')).toBe('提交遮罩编辑 (Ctrl+Enter)')
  })

  it.each([
    ['not configured', false, '尚未完成 API 配置，请在右上角设置中进行'],
    ['busy', true, '已有任务正在请求，请等待完成'],
  ])('explains itself on hover when %s', async (_name, busy, tooltip) => {
    if (busy) {
      configure()
      act(() => state().setTasks([{ ...makeTask({ status: 'running' }) }]))
    }
    render(<ComposerBar />)
    expect(submitButton().disabled).toBe(busy)
    await userEvent.hover(submitButton().parentElement!)
    expect(screen.getByRole('tooltip').textContent).toBe(tooltip)
  })
})

describe('image intake', () => {
  it('adds chosen files one after another and resets the chooser', async () => {
    configure()
    render(<ComposerBar />)
    const chooser = document.querySelector<HTMLInputElement>('[data-image-chooser]')!
    await userEvent.upload(chooser, [await pngFile('a.png', '#f00'), await pngFile('b.png', '#0f0')])
    await waitFor(() => expect(state().inputImages).toHaveLength(2))
    expect(chooser.value).toBe('')
    expect(host.callsOf('store_image_from_data_url').map((args) => (args.request as { source: string }).source)).toEqual(['upload', 'upload'])
    expect(tiles().map((tile) => tile.textContent)).toEqual(['1', '2'])
  })

  it('refuses a paste at the limit with the limit toast', async () => {
    configure()
    render(<ComposerBar />)
    await addImages(16)
    const data = new DataTransfer()
    data.items.add(await pngFile('x.png', '#000'))
    const paste = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true })
    document.body.dispatchEvent(paste)
    expect(paste.defaultPrevented).toBe(true)
    expect(state().toast).toEqual({ message: '参考图数量已达上限（16 张），无法继续添加', type: 'error' })
    expect(state().inputImages).toHaveLength(16)
  })

  it('a drop of three files on fifteen images adds one and reports two dropped; the veil follows the drag', async () => {
    configure()
    render(<ComposerBar />)
    await addImages(15)
    const data = new DataTransfer()
    for (const name of ['a', 'b', 'c']) data.items.add(await pngFile(`${name}.png`, '#333'))
    const fire = (type: string) => document.body.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }))
    act(() => void fire('dragenter'))
    expect(screen.getByText('释放以添加参考图')).toBeTruthy()
    act(() => void fire('dragenter'))
    act(() => void fire('dragleave'))
    expect(screen.getByText('释放以添加参考图')).toBeTruthy()
    act(() => void fire('drop'))
    expect(screen.queryByText('释放以添加参考图')).toBeNull()
    await waitFor(() => expect(state().toast?.message).toBe('已达上限 16 张，2 张图片被丢弃'))
    expect(state().inputImages).toHaveLength(16)
  })

  it('shows the red veil at the limit and toasts a failed store, keeping what was added', async () => {
    configure()
    render(<ComposerBar />)
    await addImages(16)
    const data = new DataTransfer()
    data.items.add(await pngFile('a.png', '#333'))
    act(() => void document.body.dispatchEvent(new DragEvent('dragenter', { dataTransfer: data, bubbles: true })))
    expect(screen.getByText('已达上限 16 张')).toBeTruthy()
    expect(screen.getByText('请先移除部分参考图后再添加')).toBeTruthy()
    act(() => void document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true })))
    act(() => state().setInputImages(state().inputImages.slice(0, 1)))
    host.fail('store_image_from_data_url', '图片存储失败：磁盘已满')
    await userEvent.upload(document.querySelector<HTMLInputElement>('[data-image-chooser]')!, [await pngFile('z.png', '#0ff')])
    await waitFor(() => expect(state().toast?.message).toBe('图片添加失败：图片存储失败：磁盘已满'))
    expect(state().inputImages).toHaveLength(1)
  })
})

describe('reference strip', () => {
  it('right click mentions the tile at the caret; click opens the viewer with all ids', async () => {
    configure()
    render(<ComposerBar />)
    const images = await addImages(2)
    fireEvent.contextMenu(tiles()[1])
    expect(state().prompt).toBe(M2)
    await clickTile(0)
    expect(state().lightboxImageId).toBe(images[0].id)
    expect(state().lightboxImageList).toEqual(images.map((image) => image.id))
  })

  it('the mask target opens the mask editor; the first click on another tile says only one mask', async () => {
    configure()
    render(<ComposerBar />)
    const images = await addImages(3)
    act(() => state().setMaskDraft({ targetImageId: images[1].id, maskDataUrl: images[1].dataUrl, updatedAt: 1 }))
    expect(tiles()[0].textContent).toContain('遮罩')
    expect(screen.queryByRole('button', { name: '移除参考图 1' })).toBeNull()
    expect(screen.getByRole('button', { name: '编辑遮罩' })).toBeTruthy()
    expect(screen.queryByRole('button', { name: '添加遮罩' })).toBeNull()
    await clickTile(0)
    expect(state().maskEditorImageId).toBe(images[1].id)
    await clickTile(1)
    expect(state().toast).toEqual({ message: '只能有一张遮罩图', type: 'info' })
    appStore.setState({ toast: null })
    await clickTile(2)
    expect(state().toast).toBeNull()
  })

  it('the remove button removes its image and renumbers the mention', async () => {
    configure()
    render(<ComposerBar />)
    await addImages(2)
    act(() => state().setPrompt(`看${M2}`))
    await userEvent.click(screen.getByRole('button', { name: '移除参考图 1' }))
    expect(state().inputImages).toHaveLength(1)
    expect(state().prompt).toBe(`看${M1}`)
  })

  it.each([
    [false, '清空参考图', '确定要清空全部 2 张参考图吗？', '清空'],
    [true, '清空全部输入图', '确定要清空遮罩主图、1 张参考图和当前遮罩吗？', '清空全部'],
  ])('the clear tile (mask %s) asks first', async (mask, title, message, caption) => {
    configure()
    render(<ComposerBar />)
    const images = await addImages(2)
    if (mask) act(() => state().setMaskDraft({ targetImageId: images[0].id, maskDataUrl: images[0].dataUrl, updatedAt: 1 }))
    await userEvent.click(screen.getByRole('button', { name: caption }))
    expect(state().confirmDialog).toMatchObject({ title, message })
    act(() => void state().confirmDialog!.action())
    expect(state().inputImages).toEqual([])
  })

  function dragTile(from: number, overIndex: number, side: 'left' | 'right') {
    const data = new DataTransfer()
    const source = tiles()[from]
    const over = tiles()[overIndex]
    const rect = over.getBoundingClientRect()
    const clientX = side === 'left' ? rect.left + 4 : rect.right - 4
    const event = (type: string, target: Element) =>
      target.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true, clientX, clientY: rect.top + 10 }))
    act(() => void event('dragstart', source))
    act(() => void event('dragover', over))
    const line = document.querySelector('[data-drop-slot]')?.getAttribute('data-drop-slot') ?? null
    act(() => void event('drop', over))
    act(() => void event('dragend', source))
    return line
  }

  it('mouse drag offers real slots only and moves the mention with its image', async () => {
    configure()
    render(<ComposerBar />)
    const images = await addImages(3)
    act(() => state().setPrompt(`把${M2}放前面`))
    expect(dragTile(1, 1, 'right')).toBeNull()
    expect(state().inputImages.map((image) => image.id)).toEqual(images.map((image) => image.id))
    expect(dragTile(1, 0, 'left')).toBe('0')
    expect(state().inputImages[0].id).toBe(images[1].id)
    expect(state().prompt).toBe(`把${M1}放前面`)
  })

  it('with a mask target nothing lands before it and it cannot be dragged', async () => {
    configure()
    render(<ComposerBar />)
    const images = await addImages(3)
    act(() => state().setMaskDraft({ targetImageId: images[0].id, maskDataUrl: images[0].dataUrl, updatedAt: 1 }))
    const order = () => state().inputImages.map((image) => image.id)
    const before = order()
    expect(dragTile(2, 0, 'left')).toBeNull()
    expect(order()).toEqual(before)
    const start = new DragEvent('dragstart', { dataTransfer: new DataTransfer(), bubbles: true, cancelable: true })
    act(() => void tiles()[0].dispatchEvent(start))
    expect(start.defaultPrevented).toBe(true)
    expect(screen.getByRole('tooltip').textContent).toBe('遮罩图必须为第一张图')
    act(() => void window.dispatchEvent(new MouseEvent('mouseup')))
    expect(screen.queryByRole('tooltip')).toBeNull()
    expect(dragTile(2, 0, 'right')).toBe('1')
    expect(order()).toEqual([before[0], before[2], before[1]])
  })

  function touch(type: string, target: Element, x: number, y: number) {
    const point = new Touch({ identifier: 1, target, clientX: x, clientY: y })
    const list = type === 'touchend' || type === 'touchcancel' ? [] : [point]
    target.dispatchEvent(new TouchEvent(type, { touches: list, targetTouches: list, changedTouches: [point], bubbles: true, cancelable: true }))
  }

  it('touch drag moves on release over a slot, blocks page scrolling meanwhile, and swallows the next click', async () => {
    configure()
    render(<ComposerBar />)
    const images = await addImages(3)
    const source = tiles()[0]
    const target = tiles()[2].getBoundingClientRect()
    const start = source.getBoundingClientRect()
    act(() => touch('touchstart', source, start.left + 20, start.top + 20))
    act(() => touch('touchmove', source, target.right - 4, target.top + 20))
    expect(document.querySelector('[data-drag-ghost]')).not.toBeNull()
    expect(document.body.style.overflow).toBe('hidden')
    act(() => touch('touchend', source, target.right - 4, target.top + 20))
    expect(document.body.style.overflow).toBe('')
    expect(state().inputImages.map((image) => image.id)).toEqual([images[1].id, images[2].id, images[0].id])
    fireEvent.click(tiles()[1])
    expect(state().lightboxImageId).toBeNull()
    fireEvent.click(tiles()[1])
    expect(state().lightboxImageId).toBe(images[2].id)
  })

  it('a touch drag released where no slot is offered moves nothing', async () => {
    configure()
    render(<ComposerBar />)
    const images = await addImages(2)
    const source = tiles()[0]
    const rect = source.getBoundingClientRect()
    act(() => touch('touchstart', source, rect.left + 10, rect.top + 10))
    act(() => touch('touchmove', source, rect.left + 30, rect.top + 10))
    act(() => touch('touchend', source, rect.left + 30, rect.top + 10))
    expect(state().inputImages.map((image) => image.id)).toEqual(images.map((image) => image.id))
  })
})

describe('parameters', () => {
  it('compression: empty stores null, 150 stays 150, PNG disables and clears', async () => {
    configure()
    act(() => state().setParams({ output_format: 'jpeg', output_compression: 80 }))
    render(<ComposerBar />)
    const field = screen.getByLabelText('压缩率') as HTMLInputElement
    expect(field.value).toBe('80')
    await userEvent.clear(field)
    await userEvent.click(document.body)
    expect(state().params.output_compression).toBeNull()
    await userEvent.type(field, '150')
    await userEvent.click(document.body)
    expect(state().params.output_compression).toBe(150)
    await userEvent.click(screen.getByLabelText('格式'))
    await userEvent.click(screen.getByRole('option', { name: 'PNG' }))
    expect(state().params.output_format).toBe('png')
    await waitFor(() => expect(state().params.output_compression).toBeNull())
    expect(field.disabled).toBe(true)
    expect(field.value).toBe('')
  })

  it('count: 9 shows the hint and stores 5; 0 stores 1; ArrowUp at the limit is held', async () => {
    configure()
    render(<ComposerBar />)
    const field = screen.getByLabelText('数量') as HTMLInputElement
    await userEvent.clear(field)
    await userEvent.type(field, '9')
    expect(screen.getByRole('tooltip').textContent).toBe('当前服务商最多一次生成 5 张')
    await userEvent.click(document.body)
    expect(state().params.n).toBe(5)
    expect(field.value).toBe('5')
    await userEvent.click(field)
    await userEvent.keyboard('{ArrowUp}')
    expect(field.value).toBe('5')
    expect(screen.getByRole('tooltip').textContent).toBe('当前服务商最多一次生成 5 张')
    await userEvent.clear(field)
    await userEvent.type(field, '0')
    await userEvent.click(document.body)
    expect(state().params.n).toBe(1)
  })

  it('an adb profile offers three qualities and moves auto to medium', async () => {
    configure({ mode: 'adb' })
    render(<ComposerBar />)
    await waitFor(() => expect(state().params.quality).toBe('medium'))
    await userEvent.click(screen.getByLabelText('质量'))
    expect(screen.getAllByRole('option').map((option) => option.textContent)).toEqual(['low', 'medium', 'high'])
  })

  it('a Gemini profile shows its four controls in order', () => {
    configure({ type: 'gemini' })
    render(<ComposerBar />)
    const labels = Array.from(document.querySelectorAll('[data-param-grid] label')).map((label) => label.textContent)
    expect(labels).toEqual(['比例', '分辨率', '模型', '数量'])
    expect((screen.getByLabelText('分辨率') as HTMLElement).textContent).toBe('2K')
  })

  it('the size button opens the picker and stores the confirmed size', async () => {
    configure()
    render(<ComposerBar />)
    await userEvent.click(screen.getByTitle('选择尺寸'))
    await userEvent.click(screen.getByRole('tab', { name: '按比例' }))
    await userEvent.click(screen.getByRole('button', { name: '2K' }))
    await userEvent.click(screen.getByRole('button', { name: '16:9' }))
    expect(document.querySelector('[data-size-result]')?.textContent).toBe('2048x1152')
    await userEvent.click(screen.getByRole('button', { name: '确定' }))
    expect(state().params.size).toBe('2048x1152')
    expect(screen.getByTitle('选择尺寸').textContent).toBe('2048x1152')
    expect(screen.queryByRole('dialog')).toBeNull()
  })
})

describe('small screens', () => {
  afterEach(async () => {
    await page.viewport(1280, 800)
  })

  function swipe(target: Element, fromY: number, toY: number) {
    const at = (y: number) => new Touch({ identifier: 3, target, clientX: 100, clientY: y })
    act(() => void target.dispatchEvent(new TouchEvent('touchstart', { touches: [at(fromY)], changedTouches: [at(fromY)], bubbles: true })))
    act(() => void target.dispatchEvent(new TouchEvent('touchmove', { touches: [at(toY)], changedTouches: [at(toY)], bubbles: true })))
    const end = new TouchEvent('touchend', { touches: [], changedTouches: [at(toY)], bubbles: true, cancelable: true })
    act(() => void target.dispatchEvent(end))
    return end
  }

  it('two parameter columns, a wide submit, and a grab handle that taps and swipes', async () => {
    await page.viewport(390, 800)
    configure()
    render(<ComposerBar />)
    const images = await addImages(3)
    act(() => state().setMaskDraft({ targetImageId: images[0].id, maskDataUrl: images[0].dataUrl, updatedAt: 1 }))
    const grid = document.querySelector<HTMLElement>('[data-param-grid]')!
    expect(getComputedStyle(grid).gridTemplateColumns.split(' ')).toHaveLength(2)
    expect(submitButton().textContent).toBe('遮罩编辑')
    expect(tiles()[1].draggable).toBe(false)
    const handle = document.querySelector('[data-grab-handle]')!
    await userEvent.click(handle)
    expect(screen.getByText('1 张遮罩主图 · 2 张参考图')).toBeTruthy()
    await userEvent.click(handle)
    expect(document.querySelector('[data-collapsed-summary]')).toBeNull()
    const end = swipe(handle, 100, 140)
    expect(end.defaultPrevented).toBe(true)
    expect(document.querySelector('[data-collapsed-summary]')).not.toBeNull()
    swipe(handle, 140, 100)
    expect(document.querySelector('[data-collapsed-summary]')).toBeNull()
  })
})
