import { beforeEach, describe, expect, test, vi } from 'vitest'
import { makeTask } from '../test/appHarness'
import { byteStream, fakeImageDataUrl, installFakeHost, type FakeHost } from '../test/fakeHost'
import { mentionToken, REMOVED_IMAGE_TEXT } from './mentions'
import { defaultParams, normalizeSettings } from './settings'

// The restore flag and the pending write are module state that lives as long
// as the page, so every test loads fresh modules (and with them a fresh store).
async function loadPage() {
  vi.resetModules()
  const persistence = await import('./persistence')
  const { appStore } = await import('./store')
  const { fullImageCache } = await import('./imageCache')
  return { ...persistence, appStore, fullImageCache, state: () => appStore.getState() }
}

const profile = { id: 'p1', name: '中转', type: 'openai', model: 'gpt-image-2', hasApiKey: true }
const settingsDocument = normalizeSettings({ profiles: [profile], activeProfileId: 'p1', enterSubmit: true })

let host: FakeHost

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date(2025, 5, 1, 9, 0, 0))
  host = installFakeHost()
})

async function storeImages(count: number, prefix = 'ref', createdAt?: number) {
  const rows = []
  for (let index = 0; index < count; index += 1) {
    rows.push(await host.addImage(fakeImageDataUrl(`${prefix}-${index}`), { createdAt }))
  }
  return rows
}

const writesOf = (key: string) => host.callsOf('put_settings').filter((args) => args.key === key)

describe('hydrateFromHost', () => {
  test('restores settings, snapshot and tasks in order and writes interrupted tasks back first', async () => {
    const [gone, kept] = await storeImages(2)
    host.images.delete(gone.id)
    const running = makeTask({ id: 'r', status: 'running', createdAt: Date.now() - 60_000 })
    const done = makeTask({ id: 'd', status: 'done', createdAt: Date.now() - 120_000, outputImages: ['o1'] })
    for (const task of [running, done]) await host.invoke('put_task', { task })
    host.settings.set('settings', { ...settingsDocument, localImageDirectory: '/home/me/Pictures/bls' } as never)
    host.settings.set('appState', {
      settings: { enterSubmit: false },
      params: { ...defaultParams, size: '1024x1536', n: 3, quality: 7 },
      prompt: `${mentionToken(0)} 和 ${mentionToken(1)}`,
      inputImages: [
        { id: gone.id, dataUrl: '' },
        { id: kept.id, dataUrl: '' },
        { noId: true },
      ],
      dismissedCodexCliPrompts: ['notice-1', 5],
      sendToProfileIds: ['p1', 7, 'p2'],
      supportPromptDismissed: true,
      supportPromptOpen: 'yes',
      // Not part of the snapshot; must never reach the store.
      tasks: [makeTask({ id: 'injected' })],
      setPrompt: 'not a function',
    } as never)
    host.clearCalls()
    const page = await loadPage()
    const putTask = host.hold('put_task')
    const restore = page.hydrateFromHost()
    for (let turn = 0; turn < 1000 && putTask.pending.length === 0; turn += 1) await Promise.resolve()
    expect(putTask.pending).toHaveLength(1)
    // The history is not shown before the interrupted task is written back.
    expect(page.state().tasks).toEqual([])
    putTask.releaseAll()
    await restore

    expect(host.commands().slice(0, 5)).toEqual(['get_settings', 'get_settings', 'set_image_directory', 'get_recent_tasks', 'put_task'])
    // A history shorter than the first screen is read once.
    expect(host.callsOf('stream_task_history')).toEqual([])
    expect(host.callsOf('get_settings')).toEqual([{ key: 'settings' }, { key: 'appState' }])
    expect(host.callsOf('set_image_directory')).toEqual([{ directory: '/home/me/Pictures/bls' }])
    const interrupted = { ...running, status: 'error', error: '请求中断', falRecoverable: false, finishedAt: Date.now(), elapsed: 60_000 }
    expect(host.callsOf('put_task')).toEqual([{ task: interrupted }])
    expect(page.state().tasks).toEqual([interrupted, done])

    expect(page.state().settings).toEqual(normalizeSettings({ ...settingsDocument, localImageDirectory: '/home/me/Pictures/bls' }))
    expect(page.state().params).toEqual({ ...defaultParams, size: '1024x1536', n: 3 })
    expect(page.state().dismissedCodexCliPrompts).toEqual(['notice-1'])
    expect(page.state().sendToProfileIds).toEqual(['p1', 'p2'])
    expect(page.state()).toMatchObject({ supportPromptDismissed: true, supportPromptOpen: false, supportPromptSkippedForImportedData: false })
    expect(typeof page.state().setPrompt).toBe('function')
    expect(page.state().inputImages).toEqual([{ id: kept.id, dataUrl: fakeImageDataUrl('ref-1') }])
    expect(page.state().prompt).toBe(`${REMOVED_IMAGE_TEXT} 和 ${mentionToken(0)}`)
    expect(page.isRestoreDone()).toBe(true)
  })

  test('without a settings document the snapshot settings apply; without either, the settings already set stay', async () => {
    host.settings.set('appState', { settings: { enterSubmit: true, persistInputOnRestart: true }, prompt: 'kept' } as never)
    let page = await loadPage()
    await page.hydrateFromHost()
    expect(page.state().settings.enterSubmit).toBe(true)
    expect(page.state().prompt).toBe('kept')

    host.settings.clear()
    page = await loadPage()
    page.state().setSettings({ backendBaseUrl: 'http://127.0.0.1:9999' })
    await page.hydrateFromHost()
    expect(page.state().settings.backendBaseUrl).toBe('http://127.0.0.1:9999')
    expect(host.callsOf('set_image_directory')).toEqual([])
  })

  test('a stored reference image is reloaded by id, and one with content is taken as it is', async () => {
    const [stored] = await storeImages(1)
    const inline = fakeImageDataUrl('inline')
    host.settings.set('appState', {
      prompt: '',
      inputImages: [
        { id: 'inline-id', dataUrl: inline },
        { id: stored.id, dataUrl: '' },
      ],
    } as never)
    const page = await loadPage()
    await page.hydrateFromHost()
    expect(page.state().inputImages).toEqual([
      { id: 'inline-id', dataUrl: inline },
      { id: stored.id, dataUrl: fakeImageDataUrl('ref-0') },
    ])
    expect(page.fullImageCache.has('inline-id') && page.fullImageCache.has(stored.id)).toBe(true)
  })

  test('a reference whose file is unreadable is dropped and the restore still completes', async () => {
    const [broken] = await storeImages(1)
    host.files.clear()
    host.settings.set('appState', { prompt: mentionToken(0), inputImages: [{ id: broken.id, dataUrl: '' }] } as never)
    const page = await loadPage()
    await page.hydrateFromHost()
    expect(page.state().inputImages).toEqual([])
    expect(page.state().prompt).toBe(REMOVED_IMAGE_TEXT)
    expect(page.isRestoreDone()).toBe(true)
  })

  test('with input persistence off, nothing of the composer comes back and the next write drops it', async () => {
    const [image] = await storeImages(1)
    host.settings.set('settings', normalizeSettings({ persistInputOnRestart: false }) as never)
    host.settings.set('appState', { prompt: 'secret draft', inputImages: [{ id: image.id, dataUrl: '' }] } as never)
    const page = await loadPage()
    await page.hydrateFromHost()
    expect(page.state()).toMatchObject({ prompt: '', inputImages: [] })
    await vi.advanceTimersByTimeAsync(50)
    const written = writesOf('appState').at(-1)?.value as Record<string, unknown>
    expect(written).toBeDefined()
    expect('prompt' in written || 'inputImages' in written).toBe(false)
  })

  test.each([
    ['the newest screen', 'get_recent_tasks', 0],
    ['the whole list', 'stream_task_history', 100],
  ])('a host error reading %s ends the restore there and keeps writing off', async (_, command, stored) => {
    host.settings.set('settings', settingsDocument as never)
    for (let index = 0; index < stored; index += 1) {
      await host.invoke('put_task', { task: makeTask({ id: `s${index}`, createdAt: Date.now() - index * 1000 }) })
    }
    host.fail(command, 'storage error: database is locked')
    const page = await loadPage()
    page.appStore.subscribe(() => page.schedulePersist())
    const failed = expect(page.hydrateFromHost()).rejects.toThrow('storage error: database is locked')
    // The whole list is asked for once the first screen has been painted.
    await vi.advanceTimersByTimeAsync(200)
    await failed
    expect(page.state().settings.activeProfileId).toBe('p1')
    page.state().setPrompt('typed after a failed restore')
    await vi.advanceTimersByTimeAsync(1000)
    expect(host.callsOf('put_settings')).toEqual([])
    expect(page.isRestoreDone()).toBe(false)
    // What was read stays shown; nothing else was swept or written.
    expect(page.state().tasks).toHaveLength(Math.min(stored, page.FIRST_SCREEN_TASKS))
    await vi.advanceTimersByTimeAsync(20_000)
    expect(host.callsOf('get_unreferenced_images')).toEqual([])
    expect(host.tasks.size).toBe(stored)
  })
})

describe('a long history', () => {
  const HOUR = 60 * 60 * 1000
  // 200 stored records, newest first s0..s199; s5 and s150 were running when the app stopped.
  async function storeHistory() {
    for (let index = 0; index < 200; index += 1) {
      const status = index === 5 || index === 150 ? 'running' : 'done'
      await host.invoke('put_task', { task: makeTask({ id: `s${index}`, status, createdAt: Date.now() - HOUR - index * 1000 }) })
    }
  }

  test('the rest of the list is drawn after the first screen\'s pictures, and not later than the cap', async () => {
    await storeHistory()
    const page = await loadPage()
    const picture = document.createElement('img')
    Object.defineProperty(picture, 'complete', { value: false })
    document.body.append(picture)
    try {
      const restore = page.hydrateFromHost()
      await vi.advanceTimersByTimeAsync(200)
      // Already being read, but not drawn yet.
      expect(host.callsOf('stream_task_history')).toHaveLength(1)
      expect(page.state().tasks).toHaveLength(page.FIRST_SCREEN_TASKS)
      // A picture that loads releases it at the next frames.
      picture.dispatchEvent(new Event('load'))
      await vi.advanceTimersByTimeAsync(100)
      await restore
      expect(page.state().tasks).toHaveLength(200)

      // One that never loads holds it back by the cap only.
      const again = await loadPage()
      const stuck = document.createElement('img')
      Object.defineProperty(stuck, 'complete', { value: false })
      document.body.append(stuck)
      const second = again.hydrateFromHost()
      await vi.advanceTimersByTimeAsync(again.FIRST_SCREEN_WAIT_MS - 100)
      expect(again.state().tasks).toHaveLength(again.FIRST_SCREEN_TASKS)
      await vi.advanceTimersByTimeAsync(150)
      await second
      expect(again.state().tasks).toHaveLength(200)
      stuck.remove()
    } finally {
      picture.remove()
    }
  })

  test('the newest screen is shown first; changes made while the rest loads survive the merge', async () => {
    await storeHistory()
    const [orphan] = await storeImages(1, 'orphan', Date.now() - 1)
    const page = await loadPage()
    page.appStore.subscribe(() => page.schedulePersist())
    const { updateTask, deleteTaskRecord } = await import('./history')
    const whole = host.hold('stream_task_history')
    const restore = page.hydrateFromHost()
    // Asked for only after the first screen has been painted.
    for (let turn = 0; turn < 1000 && page.state().tasks.length === 0; turn += 1) await Promise.resolve()
    expect(whole.pending).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(200)
    expect(whole.pending).toHaveLength(1)

    const first = page.state().tasks
    expect(first.map((task) => task.id)).toEqual(Array.from({ length: page.FIRST_SCREEN_TASKS }, (_, index) => `s${index}`))
    expect(first[5]).toMatchObject({ status: 'error', error: '请求中断' })
    expect(host.tasks.get('s5')).toMatchObject({ status: 'error' })
    expect(page.isRestoreDone()).toBe(false)

    // While the rest loads: a new running task, a favourite, a deletion; and a
    // task created and deleted again before the whole list was read.
    const created = makeTask({ id: 'new', status: 'running', createdAt: Date.now() })
    const fleeting = makeTask({ id: 'fleeting', status: 'running', createdAt: Date.now() })
    page.state().setTasks([created, fleeting, ...page.state().tasks])
    await host.invoke('put_task', { task: created })
    await host.invoke('put_task', { task: fleeting })
    await updateTask('s1', { isFavorite: true })
    await deleteTaskRecord({ id: 's2' })
    await deleteTaskRecord({ id: 'fleeting' })
    // The host's answer is read now, but say it had been read before the deletions.
    const snapshot = [fleeting, created, ...Array.from({ length: 200 }, (_, index) => host.tasks.get(`s${index}`) ?? makeTask({ id: `s${index}`, createdAt: Date.now() - HOUR - index * 1000 }))]
    host.on('stream_task_history', () => byteStream(host.historyLines(snapshot)))
    await vi.advanceTimersByTimeAsync(5000)
    expect(host.callsOf('put_settings')).toEqual([])
    expect(host.callsOf('get_unreferenced_images')).toEqual([])
    whole.releaseAll()
    await restore

    const ids = page.state().tasks.map((task) => task.id)
    expect(ids).toEqual(['new', 's0', 's1', ...Array.from({ length: 197 }, (_, index) => `s${index + 3}`)])
    expect(new Set(ids).size).toBe(ids.length)
    const byId = new Map(page.state().tasks.map((task) => [task.id, task]))
    expect(byId.get('new')!.status).toBe('running')
    expect(byId.get('s1')!.isFavorite).toBe(true)
    expect(byId.get('s150')).toMatchObject({ status: 'error', error: '请求中断' })
    expect(host.tasks.get('s150')).toMatchObject({ status: 'error' })
    expect(host.tasks.get('new')).toMatchObject({ status: 'running' })
    expect(host.tasks.has('s2') || host.tasks.has('fleeting')).toBe(false)
    expect(host.callsOf('put_task').filter((args) => (args.task as { status: string }).status === 'error')).toHaveLength(2)
    expect(page.isRestoreDone()).toBe(true)
    // Only the whole list is swept against: the orphan goes, nothing else.
    await vi.advanceTimersByTimeAsync(1500)
    expect(host.callsOf('delete_image').map((args) => args.id)).toEqual([orphan.id])
  })

  // 200 done tasks of one output each: more than the support notice's threshold.
  async function storeFinishedHistory() {
    for (let index = 0; index < 200; index += 1) {
      const task = makeTask({ id: `s${index}`, createdAt: Date.now() - HOUR - index * 1000, outputImages: [`o${index}`], prompt: `第 ${index} 张：灯塔` })
      await host.invoke('put_task', { task })
    }
  }

  test('the stream is put together across chunk boundaries, characters split in two included', async () => {
    await storeFinishedHistory()
    const [orphan] = await storeImages(1, 'orphan', Date.now() - 1)
    const text = host.historyLines().join('')
    const chunks = Array.from({ length: Math.ceil(text.length / 7) }, (_, index) => text.slice(index * 7, index * 7 + 7))
    // Cut into 7-byte chunks of the UTF-8 bytes, so multi-byte characters are split too.
    host.on('stream_task_history', () => {
      const bytes = new TextEncoder().encode(chunks.join(''))
      let at = 0
      return new ReadableStream<Uint8Array>({
        pull(controller) {
          if (at >= bytes.length) return controller.close()
          controller.enqueue(bytes.slice(at, at + 7))
          at += 7
        },
      })
    })
    const page = await loadPage()
    const restore = page.hydrateFromHost()
    await vi.advanceTimersByTimeAsync(2000)
    await restore
    const tasks = page.state().tasks
    expect(tasks.map((task) => task.id)).toEqual(Array.from({ length: 200 }, (_, index) => `s${index}`))
    expect(tasks[199].prompt).toBe('第 199 张：灯塔')
    expect(page.isRestoreDone()).toBe(true)
    expect(page.state().supportPromptOpen).toBe(true)
    await vi.advanceTimersByTimeAsync(20_000)
    expect(host.callsOf('delete_image').map((args) => args.id)).toEqual([orphan.id])
  })

  const pieces = (lines: string[], count: number) => lines.slice(0, count)
  test.each([
    ['the host ends before the end line', (lines: string[]) => byteStream(pieces(lines, 2)), '历史记录读取中断'],
    ['the end line counts more than came', (lines: string[]) => byteStream([...pieces(lines, 2), '{"end":200}\n']), '历史记录读取中断'],
    ['the read fails midway', (lines: string[]) => byteStream(pieces(lines, 2), new Error('network connection was lost')), '历史记录读取中断：network connection was lost'],
    ['the host reports a read error', (lines: string[]) => byteStream([...pieces(lines, 1), '{"error":"database error: disk I/O error"}\n']), 'database error: disk I/O error'],
    ['the last line stops halfway', (lines: string[]) => byteStream([...pieces(lines, 3), lines[3].slice(0, 40)]), '历史记录读取中断'],
    ['a line is not a piece', (lines: string[]) => byteStream([...pieces(lines, 1), '"surprise"\n', ...lines.slice(1)]), '历史记录读取中断：damaged line'],
  ])('a cut stream (%s) never counts as the whole history', async (_, stream, text) => {
    await storeFinishedHistory()
    await storeImages(1, 'orphan', Date.now() - 1)
    host.on('stream_task_history', () => stream(host.historyLines()))
    const page = await loadPage()
    const restore = page.hydrateFromHost()
    const failed = expect(restore).rejects.toThrow(text)
    await vi.advanceTimersByTimeAsync(2000)
    await failed
    // What came stays shown, but nothing that needs the whole list runs: no sweep, no notice,
    // no writing back; automation waiting for the sweep is let go.
    expect(page.state().tasks.length).toBeGreaterThanOrEqual(page.FIRST_SCREEN_TASKS)
    expect(page.state().tasks.length).toBeLessThan(200)
    expect(page.isRestoreDone()).toBe(false)
    expect(page.state().supportPromptOpen).toBe(false)
    await page.startupOrphanSweep()
    await vi.advanceTimersByTimeAsync(20_000)
    expect(host.callsOf('get_unreferenced_images')).toEqual([])
    expect(host.callsOf('delete_image')).toEqual([])
  })

  // s0 is on the first screen; s150 is far down and shares s0's first picture.
  async function storeSharingHistory() {
    const [shared, own, far] = await storeImages(3, 'pic')
    for (let index = 0; index < 200; index += 1) {
      const outputImages = index === 0 ? [shared.id, own.id] : index === 150 ? [shared.id, far.id] : []
      await host.invoke('put_task', { task: makeTask({ id: `s${index}`, createdAt: Date.now() - HOUR - index * 1000, outputImages }) })
    }
    return { shared, own, far }
  }

  test.each([
    ['the whole list comes', false],
    ['the stream is cut', true],
  ])('deleting a task while the rest loads loses no other task\'s pictures (%s)', async (_, cut) => {
    const { shared, own, far } = await storeSharingHistory()
    if (cut) host.on('stream_task_history', () => byteStream(host.historyLines().slice(0, 2)))
    const page = await loadPage()
    const { deleteTaskRecord } = await import('./history')
    const whole = host.hold('stream_task_history')
    const restore = page.hydrateFromHost()
    await vi.advanceTimersByTimeAsync(200)
    expect(whole.pending).toHaveLength(1)
    await deleteTaskRecord({ id: 's0' })
    expect(host.tasks.has('s0')).toBe(false)
    // Nothing is judged unreferenced against a partial list.
    expect(host.callsOf('delete_image')).toEqual([])
    whole.releaseAll()
    if (cut) await expect(restore).rejects.toThrow('历史记录读取中断')
    else await restore
    await vi.advanceTimersByTimeAsync(20_000)
    expect(host.images.has(shared.id) && host.images.has(far.id)).toBe(true)
    // The deleted task's own picture goes once the whole list shows nothing else names it; after a
    // cut stream it waits for the next start's sweep.
    expect(host.images.has(own.id)).toBe(cut)
    expect(page.state().tasks.find((task) => task.id === 's150')?.outputImages).toEqual(cut ? undefined : [shared.id, far.id])
  })

  test('clearing the history while it loads waits for the read, so nothing comes back', async () => {
    await storeHistory()
    const page = await loadPage()
    const { clearAppData } = await import('./history')
    const whole = host.hold('stream_task_history')
    const restore = page.hydrateFromHost()
    await vi.advanceTimersByTimeAsync(200)
    expect(whole.pending).toHaveLength(1)
    const cleared = clearAppData({ clearConfig: false })
    await vi.advanceTimersByTimeAsync(100)
    expect(host.callsOf('clear_tasks')).toEqual([])
    whole.releaseAll()
    await restore
    await cleared
    expect(page.state().tasks).toEqual([])
    expect(host.tasks.size).toBe(0)
  })
})

describe('mergeLoadedTasks', () => {
  const t = (id: string, prompt = id) => makeTask({ id, prompt })
  const a = t('a'), b = t('b'), c = t('c'), bChanged = t('b', 'changed'), n = t('n')
  test.each([
    ['an empty store takes the read list', [], [], [a, b, c], [a, b, c]],
    ['records held by the store win', [a, bChanged], ['a', 'b'], [a, b, c], [a, bChanged, c]],
    ['records created meanwhile come first, once', [n, a], ['n', 'a'], [a, b, c], [n, a, b, c]],
    ['a created record the read already has keeps its read position', [n, a], ['n', 'a'], [n, a, b], [n, a, b]],
    ['records seen and deleted meanwhile stay away', [a], ['a', 'b'], [a, b, c], [a, c]],
    ['duplicates in the read are taken once', [], [], [a, b, a], [a, b]],
  ])('%s', (_, current, seen, loaded, expected) => {
    return loadPage().then(({ mergeLoadedTasks }) => {
      expect(mergeLoadedTasks(current, new Set(seen), loaded)).toEqual(expected)
    })
  })
})

describe('schedulePersist', () => {
  async function restoredPage() {
    const page = await loadPage()
    page.appStore.subscribe(() => page.schedulePersist())
    await page.hydrateFromHost()
    await vi.advanceTimersByTimeAsync(50)
    host.clearCalls()
    return page
  }

  test('does nothing before the restore is done', async () => {
    const page = await loadPage()
    page.appStore.subscribe(() => page.schedulePersist())
    page.state().setPrompt('early')
    page.schedulePersist()
    await vi.advanceTimersByTimeAsync(1000)
    expect(host.calls).toEqual([])
  })

  test('the restore writes the restored state back once', async () => {
    host.settings.set('settings', settingsDocument as never)
    const page = await loadPage()
    await page.hydrateFromHost()
    await vi.advanceTimersByTimeAsync(49)
    expect(writesOf('settings')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(writesOf('settings')).toEqual([{ key: 'settings', value: settingsDocument }])
    expect(writesOf('appState')).toHaveLength(1)
  })

  test('three changes within 50 ms give one write of each document, 50 ms after the last', async () => {
    const page = await restoredPage()
    page.state().setSettings({ enterSubmit: true })
    await vi.advanceTimersByTimeAsync(20)
    page.state().setSettings({ apiMaxRetries: 3 })
    await vi.advanceTimersByTimeAsync(20)
    page.state().setSettings({ clearInputAfterSubmit: true })
    await vi.advanceTimersByTimeAsync(49)
    expect(host.callsOf('put_settings')).toEqual([])
    const held = host.hold('put_settings')
    await vi.advanceTimersByTimeAsync(1)
    // Both documents are on their way at once.
    expect(held.pending.map((call) => call.args.key)).toEqual(['settings', 'appState'])
    held.releaseAll()
    await vi.advanceTimersByTimeAsync(200)
    expect(host.callsOf('put_settings').map((args) => args.key)).toEqual(['settings', 'appState'])
    expect(writesOf('settings')[0].value).toMatchObject({ enterSubmit: true, apiMaxRetries: 3, clearInputAfterSubmit: true })
  })

  test('the snapshot carries reference images by id only', async () => {
    const page = await restoredPage()
    const dataUrl = fakeImageDataUrl('big picture')
    page.state().setInputImages([{ id: 'img-1', dataUrl }])
    page.state().setPrompt(`看 ${mentionToken(0)}`)
    page.state().dismissCodexCliPrompt('n1')
    page.state().setParams({ n: 4 })
    page.state().setSendToProfileIds(['p1', 'p2'])
    await vi.advanceTimersByTimeAsync(50)
    const snapshot = writesOf('appState')[0].value
    expect(snapshot).toEqual({
      settings: page.state().settings,
      params: { ...defaultParams, n: 4 },
      prompt: `看 ${mentionToken(0)}`,
      inputImages: [{ id: 'img-1', dataUrl: '' }],
      dismissedCodexCliPrompts: ['n1'],
      supportPromptDismissed: false,
      supportPromptOpen: false,
      supportPromptSkippedForImportedData: false,
      sendToProfileIds: ['p1', 'p2'],
    })
    expect(JSON.stringify(host.callsOf('put_settings'))).not.toContain(dataUrl.slice(22))
  })

  test('a failed write is dropped and the next change writes again', async () => {
    const page = await restoredPage()
    host.fail('put_settings', 'storage error: disk full')
    page.state().setPrompt('one')
    await vi.advanceTimersByTimeAsync(50)
    host.restore('put_settings')
    page.state().setPrompt('two')
    await vi.advanceTimersByTimeAsync(50)
    expect((host.settings.get('appState') as Record<string, unknown>).prompt).toBe('two')
  })
})

describe('cleanUpOrphanImages', () => {
  test('deletes only unreferenced images created by the time it was scheduled', async () => {
    const page = await loadPage()
    const t = Date.now()
    const [orphan, output, mask, input, undated, raw, drafted] = await storeImages(7, 'old', t - 1000)
    host.images.get(undated.id)!.createdAt = undefined as never
    page.state().setTasks([makeTask({ outputImages: [output.id], rawOutputImages: [raw.id], maskImageId: mask.id })])
    page.state().setInputImages([{ id: input.id, dataUrl: 'data:,' }])
    // The mask a draft holds by its stored id (no task names it yet).
    page.state().setMaskDraft({ targetImageId: input.id, maskDataUrl: 'brushloom://localhost/__images__/m', maskImageId: drafted.id, updatedAt: 1 })

    const pass = page.cleanUpOrphanImages()
    vi.setSystemTime(t + 10)
    const [fresh] = await storeImages(1, 'new')
    // Referenced between scheduling and the pass.
    const [lateReference] = await storeImages(1, 'late', t - 500)
    page.state().setInputImages([...page.state().inputImages, { id: lateReference.id, dataUrl: 'data:,' }])

    await vi.advanceTimersByTimeAsync(1499)
    expect(host.callsOf('get_unreferenced_images')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    await pass
    expect(host.callsOf('delete_image').map((args) => args.id).sort()).toEqual([orphan.id, undated.id].sort())
    expect([...host.images.keys()].sort()).toEqual([output.id, raw.id, mask.id, input.id, drafted.id, fresh.id, lateReference.id].sort())
  })

  test('waits for an idle moment when the web view has idle callbacks', async () => {
    const idle = vi.fn()
    vi.stubGlobal('requestIdleCallback', idle)
    const page = await loadPage()
    void page.cleanUpOrphanImages()
    expect(idle).toHaveBeenCalledWith(expect.any(Function), { timeout: 10_000 })
  })

  test('the first failure ends the pass quietly', async () => {
    const page = await loadPage()
    await storeImages(3, 'orphan', Date.now() - 1)
    host.fail('delete_image', 'image error: permission denied')
    const pass = page.cleanUpOrphanImages()
    await vi.advanceTimersByTimeAsync(1500)
    await expect(pass).resolves.toBeUndefined()
    expect(host.callsOf('delete_image')).toHaveLength(1)
  })
})

test('startPersistence restores once however often it is called', async () => {
  const page = await loadPage()
  await Promise.all([page.startPersistence(), page.startPersistence()])
  expect(host.callsOf('get_settings')).toHaveLength(2)
  page.state().setPrompt('after start')
  await vi.advanceTimersByTimeAsync(50)
  expect(writesOf('appState').at(-1)?.value).toMatchObject({ prompt: 'after start' })
})
