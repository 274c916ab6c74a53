import { act, fireEvent, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, describe, expect, test, vi } from 'vitest'
import { defaultParams } from '../../core/settings'
import { appStore } from '../../core/store'
import { makeTask } from '../../test/appHarness'
import { installFakeHost } from '../../test/fakeHost'
import { ConfirmDialog } from '../widgets/ConfirmDialog'
import { activeScrollLocks } from '../widgets/scrollLock'
import { TaskDetailDialog } from './TaskDetailDialog'

const images = ['data:image/png;base64,iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgoA', 'data:image/png;base64,iVBORw0KGgoAAA==']

function open(overrides: Parameters<typeof makeTask>[0]) {
  const task = makeTask(overrides)
  act(() => {
    appStore.getState().setTasks([...appStore.getState().tasks, task])
    appStore.getState().setDetailTaskId(task.id)
  })
  return task
}

function stubClipboard() {
  const writes: string[] = []
  Object.defineProperty(navigator, 'clipboard', {
    value: { writeText: vi.fn(async (text: string) => void writes.push(text)) },
    configurable: true,
  })
  return writes
}

afterEach(() => {
  Reflect.deleteProperty(navigator, 'clipboard')
  Reflect.deleteProperty(document, 'execCommand')
})

const dialog = () => screen.getByRole('dialog', { name: '任务详情' })

describe('outputs', () => {
  test('a task with three outputs: the counter goes round; reopening starts at the first', async () => {
    const host = installFakeHost()
    const ids: string[] = []
    for (const url of images) ids.push((await host.addImage(url)).id)
    const user = userEvent.setup()
    render(<TaskDetailDialog />)
    const task = open({ outputImages: ids })
    const counter = () => dialog().querySelector('[data-output-counter]')?.textContent
    const shown = () => dialog().querySelector('img[data-image-id]')?.getAttribute('data-image-id')
    expect(counter()).toBe('1 / 3')
    await vi.waitFor(() => expect(shown()).toBe(ids[0]))
    const seen = []
    for (let step = 0; step < 3; step += 1) {
      await user.click(screen.getByRole('button', { name: '下一张' }))
      seen.push(counter())
    }
    expect(seen).toEqual(['2 / 3', '3 / 3', '1 / 3'])
    await user.click(screen.getByRole('button', { name: '上一张' }))
    expect(counter()).toBe('3 / 3')
    await vi.waitFor(() => expect(shown()).toBe(ids[2]))

    act(() => appStore.getState().setDetailTaskId(null))
    act(() => appStore.getState().setDetailTaskId(task.id))
    expect(counter()).toBe('1 / 3')
  })

  test('a click on the output opens the viewer with every output', async () => {
    const host = installFakeHost()
    const ids = [(await host.addImage(images[0])).id, (await host.addImage(images[1])).id]
    render(<TaskDetailDialog />)
    open({ outputImages: ids })
    const image = await vi.waitFor(() => {
      const found = dialog().querySelector('img[data-image-id]')
      if (!found) throw new Error('not loaded yet')
      return found
    })
    fireEvent.click(image)
    expect(appStore.getState().lightboxImageId).toBe(ids[0])
    expect(appStore.getState().lightboxImageList).toEqual(ids)
  })

  test('a masked edit switches between its composites and the provider\'s images; viewer and 编辑输出 take what is shown', async () => {
    const host = installFakeHost()
    const ids: string[] = []
    for (const url of [...images, 'data:image/png;base64,iVBORw0KGgoAAAA=']) ids.push((await host.addImage(url)).id)
    const [composite1, composite2, raw1, raw2] = ids
    const user = userEvent.setup()
    render(<TaskDetailDialog />)
    open({ outputImages: [composite1, composite2], rawOutputImages: [raw1, raw2] })
    const shown = () => dialog().querySelector('img[data-image-id]')?.getAttribute('data-image-id')
    const pressed = (name: string) => screen.getByRole('button', { name }).getAttribute('aria-pressed')
    expect(pressed('遮罩合成')).toBe('true')
    await vi.waitFor(() => expect(shown()).toBe(composite1))

    await user.click(screen.getByRole('button', { name: '下一张' }))
    await vi.waitFor(() => expect(shown()).toBe(composite2))
    await user.click(screen.getByRole('button', { name: '原始输出' }))
    expect(pressed('原始输出')).toBe('true')
    expect(pressed('遮罩合成')).toBe('false')
    await vi.waitFor(() => expect(shown()).toBe(raw2))
    fireEvent.click(dialog().querySelector('img[data-image-id]') as Element)
    expect(appStore.getState().lightboxImageId).toBe(raw2)
    expect(appStore.getState().lightboxImageList).toEqual([raw1, raw2])

    await user.click(screen.getByRole('button', { name: '编辑输出' }))
    await vi.waitFor(() => expect(appStore.getState().inputImages.map((image) => image.id)).toEqual([raw1, raw2]))
  })

  test.each([
    ['no provider images behind the outputs', {}, false],
    ['a provider list that matches the outputs', { rawOutputImages: ['same'] }, false],
  ])('%s: no switch', async (_case, extra, switchShown) => {
    const host = installFakeHost()
    const id = (await host.addImage(images[0])).id
    render(<TaskDetailDialog />)
    const rawOutputImages = 'rawOutputImages' in extra ? [id] : undefined
    open({ outputImages: [id], ...(rawOutputImages ? { rawOutputImages } : {}) })
    await vi.waitFor(() => expect(dialog().querySelector('img[data-image-id]')).not.toBeNull())
    expect(screen.queryByRole('button', { name: '原始输出' }) !== null).toBe(switchShown)
  })

  test('the reason a masked edit was not composited is a line of the view', () => {
    installFakeHost()
    render(<TaskDetailDialog />)
    open({ outputImages: ['x'], compositeNote: '遮罩尺寸 32×24 与原图 64×48 不一致' })
    expect(dialog().querySelector('[data-composite-note]')?.textContent).toBe('遮罩外未保持原图：遮罩尺寸 32×24 与原图 64×48 不一致')
  })
})

describe('states', () => {
  test('a failed task: error text, copy, raw response with image data hidden, two links, retry', async () => {
    installFakeHost()
    const user = userEvent.setup()
    const writes = stubClipboard()
    const raw = '{"error":"bad","data":[{"b64_json":"QUJDRA=="}]}'
    render(<TaskDetailDialog />)
    open({ status: 'error', error: 'upstream 500\nsecond line', rawResponsePayload: raw, rawImageUrls: ['https://a/1.png', 'https://a/2.png'] })
    expect(dialog().textContent).toContain('upstream 500\nsecond line')

    await user.click(screen.getByRole('button', { name: '复制完整报错' }))
    expect(writes).toEqual(['upstream 500\nsecond line'])
    expect(appStore.getState().toast).toEqual({ message: '完整报错已复制', type: 'success' })

    await user.click(screen.getByRole('button', { name: '查看原始响应' }))
    const rawViewer = screen.getByRole('dialog', { name: '原始响应数据' })
    expect(rawViewer.querySelector('pre')?.textContent).toBe('{"error":"bad","data":[{"b64_json":"<base64_data>"}]}')
    await user.click(within(rawViewer).getByRole('button', { name: '全部复制' }))
    expect(writes.at(-1)).toBe(raw)
    expect(appStore.getState().toast?.message).toBe('复制成功')
    await user.click(within(rawViewer).getByRole('button', { name: '关闭' }))

    await user.click(screen.getByRole('button', { name: '复制图片链接' }))
    const links = screen.getByRole('dialog', { name: '原始图片链接 (2)' })
    expect(within(links).getByText('图片 2')).toBeTruthy()
    await user.click(within(links).getAllByRole('button', { name: '复制链接' })[1])
    expect(writes.at(-1)).toBe('https://a/2.png')
    await user.click(within(links).getByRole('button', { name: '全部复制' }))
    expect(writes.at(-1)).toBe('https://a/1.png\nhttps://a/2.png')
    // A press inside the card that ends on the backdrop does not close it.
    const layer = links.parentElement as HTMLElement
    fireEvent.mouseDown(links)
    fireEvent.click(layer)
    expect(screen.queryByRole('dialog', { name: '原始图片链接 (2)' })).toBeTruthy()
    fireEvent.mouseDown(layer)
    fireEvent.click(layer)
    expect(screen.queryByRole('dialog', { name: '原始图片链接 (2)' })).toBeNull()
  })

  test('one link is copied directly; an empty error reads 生成失败', async () => {
    const user = userEvent.setup()
    const writes = stubClipboard()
    render(<TaskDetailDialog />)
    open({ status: 'error', error: '', rawImageUrls: ['https://a/only.png'] })
    expect(dialog().textContent).toContain('生成失败')
    expect(screen.queryByRole('button', { name: '查看原始响应' })).toBeNull()
    await user.click(screen.getByRole('button', { name: '复制图片链接' }))
    expect(writes).toEqual(['https://a/only.png'])
    expect(appStore.getState().toast?.message).toBe('图片链接已复制')
  })

  test('a copy the page may not do says so', async () => {
    const user = userEvent.setup()
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: vi.fn(async () => Promise.reject(new Error('boom'))) },
      configurable: true,
    })
    Object.defineProperty(document, 'execCommand', { value: () => false, configurable: true })
    render(<TaskDetailDialog />)
    open({ status: 'error', error: 'x' })
    await user.click(screen.getByRole('button', { name: '复制完整报错' }))
    expect(appStore.getState().toast).toEqual({ message: '复制报错失败', type: 'error' })
  })

  test('running shows the spinner and a live clock; reconnecting shows 重连中', () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] })
    render(<TaskDetailDialog />)
    open({ status: 'running', createdAt: Date.now() - 61_000 })
    expect(dialog().textContent).toContain('生成中...')
    expect(dialog().querySelector('[data-clock]')?.textContent).toBe('01:01')
    act(() => vi.advanceTimersByTime(2_000))
    expect(dialog().querySelector('[data-clock]')?.textContent).toBe('01:03')
    open({ status: 'error', falRecoverable: true, createdAt: Date.now() - 1_000 })
    expect(dialog().textContent).toContain('重连中')
    expect(screen.queryByRole('button', { name: '重试任务' })).toBeNull()
  })

  test('retry runs and closes', async () => {
    installFakeHost()
    const user = userEvent.setup()
    render(<TaskDetailDialog />)
    open({ status: 'error', error: 'x' })
    await user.click(screen.getByRole('button', { name: '重试任务' }))
    expect(appStore.getState().detailTaskId).toBeNull()
  })
})

describe('information', () => {
  test('prompt copy, revised prompt, source, cells and the created line', async () => {
    const user = userEvent.setup()
    const writes = stubClipboard()
    render(<TaskDetailDialog />)
    const createdAt = new Date(2025, 2, 14, 9, 5, 7).getTime()
    open({
      prompt: 'a red fox',
      createdAt,
      elapsed: 65_000,
      outputImages: ['out'],
      revisedPromptByImage: { out: 'A red fox in snow' },
      params: { ...defaultParams, quality: 'auto', size: '1024x1024' },
      actualParams: { ...defaultParams, quality: 'high', size: '1024x1536', n: 1 },
    })
    await user.click(screen.getByRole('button', { name: '复制提示词' }))
    expect(writes).toEqual(['a red fox'])
    expect(appStore.getState().toast?.message).toBe('提示词已复制')
    expect(dialog().querySelector('[data-revised-prompt]')?.textContent).toContain('A red fox in snow')
    expect(dialog().querySelector('[data-source]')?.textContent).toBe('来源本地后端 · 默认配置 · gpt-image-2')
    const quality = dialog().querySelector('[data-param="quality"]') as HTMLElement
    expect(quality.textContent).toBe('质量auto|high')
    expect(within(quality).getByText('high').getAttribute('data-actual-value')).toBe('resolved')
    const size = dialog().querySelector('[data-param="size"]') as HTMLElement
    expect(within(size).getByText('1024x1536').getAttribute('data-actual-value')).toBe('mismatch')
    expect(dialog().querySelector('[data-created-at]')?.textContent).toBe('创建于 2025/3/14 09:05:07 · 耗时 01:05')
  })

  test('an empty prompt has no copy button; a revised prompt equal after trimming is hidden', () => {
    render(<TaskDetailDialog />)
    open({ prompt: '', outputImages: ['o'], revisedPromptByImage: { o: '  ' } })
    expect(screen.queryByRole('button', { name: '复制提示词' })).toBeNull()
    expect(dialog().textContent).toContain('(无提示词)')
    expect(dialog().querySelector('[data-revised-prompt]')).toBeNull()
  })

  test('reference thumbnails open the viewer on their list; the mask target is marked', async () => {
    const host = installFakeHost()
    const a = (await host.addImage(images[0])).id
    const b = (await host.addImage(images[1])).id
    render(<TaskDetailDialog />)
    open({ inputImageIds: [a, b], maskTargetImageId: b, maskImageId: 'mask-missing' })
    const target = screen.getByRole('button', { name: '参考图（遮罩）' })
    expect(target.textContent).toContain('遮罩')
    fireEvent.click(target)
    expect(appStore.getState().lightboxImageId).toBe(b)
    expect(appStore.getState().lightboxImageList).toEqual([a, b])
  })
})

describe('actions and layers', () => {
  test('delete closes the view and asks in English with the blue button', async () => {
    const host = installFakeHost()
    const user = userEvent.setup()
    render(
      <>
        <TaskDetailDialog />
        <ConfirmDialog />
      </>,
    )
    const task = open({})
    await host.invoke('put_task', { task })
    await user.click(screen.getByRole('button', { name: '删除记录' }))
    expect(appStore.getState().detailTaskId).toBeNull()
    const confirm = screen.getByRole('alertdialog', { name: 'Delete record' })
    expect(confirm.textContent).toContain('Delete this record and clean up images that are not referenced elsewhere?')
    const button = within(confirm).getByRole('button', { name: '确认' })
    expect(button.className).toContain('bg-accent')
    await user.click(button)
    await vi.waitFor(() => expect(host.callsOf('delete_task')).toEqual([{ id: task.id }]))
  })

  test('favourite flips; reuse and edit outputs close the view', async () => {
    installFakeHost()
    const user = userEvent.setup()
    render(<TaskDetailDialog />)
    const task = open({})
    expect(screen.getByRole('button', { name: '编辑输出' })).toHaveProperty('disabled', true)
    await user.click(screen.getByRole('button', { name: '收藏记录' }))
    expect(appStore.getState().tasks.find((t) => t.id === task.id)?.isFavorite).toBe(true)
    await user.click(screen.getByRole('button', { name: '复用配置' }))
    expect(appStore.getState().detailTaskId).toBeNull()
  })

  test('Escape closes it with its sub-viewer; the scroll lock goes with it; a vanished task closes it', async () => {
    const user = userEvent.setup()
    render(<TaskDetailDialog />)
    const task = open({ status: 'error', error: 'x', rawResponsePayload: '{}' })
    expect(activeScrollLocks()).toBe(1)
    await user.click(screen.getByRole('button', { name: '查看原始响应' }))
    await user.keyboard('{Escape}')
    expect(appStore.getState().detailTaskId).toBeNull()
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(activeScrollLocks()).toBe(0)

    act(() => appStore.getState().setDetailTaskId(task.id))
    expect(screen.queryByRole('dialog', { name: '原始响应数据' })).toBeNull()
    act(() => appStore.getState().setTasks([]))
    expect(appStore.getState().detailTaskId).toBeNull()
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  test('a click on the backdrop closes the view', () => {
    render(<TaskDetailDialog />)
    open({})
    fireEvent.click(dialog().previousElementSibling as HTMLElement)
    expect(appStore.getState().detailTaskId).toBeNull()
  })
})
