// @vitest-environment node
// The fake host is shared by every page test, so the host behaviours those
// tests lean on are pinned down here.
import { describe, expect, test } from 'vitest'
import { FakeHost, safeToken } from './fakeHost'

const png = (text: string) => `data:image/png;base64,${btoa(text)}`

describe('fake host', () => {
  test('failures arrive as plain strings and calls are recorded with JSON arguments', async () => {
    const host = new FakeHost()
    await expect(host.invoke('delete_task', { id: 5 })).rejects.toBe('invalid args `id` for command `delete_task`')
    await expect(host.invoke('no_such_command')).rejects.toBe('command no_such_command not found')
    await expect(host.invoke('read_image_data_url', { filePath: '/x.png' })).rejects.toBe('image not found: /x.png')
    expect(host.calls[0]).toEqual({ command: 'delete_task', args: { id: 5 } })
  })

  test('storing is an upsert keyed by content that keeps the first creation time', async () => {
    let now = 1000
    const host = new FakeHost()
    host.now = () => now
    const first = (await host.invoke('store_image_from_data_url', {
      request: { dataUrl: png('abc'), source: 'upload', taskId: 'Job #7', width: 10, height: 20 },
    })) as Record<string, unknown>
    now = 2000
    const second = (await host.invoke('put_image_from_data_url', {
      request: { dataUrl: png('abc'), source: 'generated', index: 9 },
    })) as Record<string, unknown>
    expect(first.filePath).toBe('/home/tester/Pictures/Brushloom Studio/1000_Job--7_01_ba7816bf8f01.png')
    expect(second).toMatchObject({ id: first.id, createdAt: 2000, width: null })
    expect(await host.invoke('get_image', { id: first.id })).toEqual({
      id: first.id,
      filePath: '/home/tester/Pictures/Brushloom Studio/2000_task_10_ba7816bf8f01.png',
      source: 'generated',
      width: 10,
      height: 20,
      mimeType: 'image/png',
      createdAt: 1000,
    })
  })

  test.each([
    ['data:IMAGE/PNG;base64,YWJj', null],
    ['DATA:image/png;base64,YWJj', 'unsupported image data URL'],
    ['data:image/svg+xml;base64,YWJj', 'unsupported image data URL'],
    ['data:image/png;base64,YW', 'base64 error: Invalid input length or symbol'],
    ['data:image/png;base64,Y W\nJj', null],
  ])('data URL %j', async (dataUrl, failure) => {
    const answer = new FakeHost().invoke('store_image_from_data_url', { request: { dataUrl, source: 'upload' } })
    if (failure) await expect(answer).rejects.toBe(failure)
    else await expect(answer).resolves.toMatchObject({ mimeType: 'image/png' })
  })

  test.each([
    ['Job #7', 'task', 8, 'Job--7'],
    ['---', 'task', 8, 'task'],
    [null, 'task', 8, 'task'],
    ['é', 'image', 12, 'image'],
    ['abcdefghijklmnop', 'image', 12, 'abcdefghijkl'],
  ])('safeToken(%j)', (value, fallback, max, expected) => {
    expect(safeToken(value, fallback, max)).toBe(expected)
  })

  test('held calls wait for their release', async () => {
    const host = new FakeHost()
    const held = host.hold('get_settings')
    let answered = false
    const answer = host.invoke('get_settings', { key: 'settings' }).then((value) => {
      answered = true
      return value
    })
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(answered).toBe(false)
    expect(held.pending.map((call) => call.args)).toEqual([{ key: 'settings' }])
    held.releaseAll()
    await expect(answer).resolves.toBeNull()
  })
})
