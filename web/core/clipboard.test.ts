import { afterEach, describe, expect, test, vi } from 'vitest'
import {
  CLIPBOARD_UNAVAILABLE_TEXT,
  copyFailureText,
  copyImage,
  copyText,
  FRAMED_PERMISSION_TEXT,
  isPermissionRefusal,
} from './clipboard'
import { bytesToBase64, imageFromRgba, RGBA_SIZE_MISMATCH_TEXT, shellImageArgs } from '../bridge/image'

// jsdom has neither an async clipboard nor execCommand; each test gives what it needs.
function stubClipboard(clipboard: Partial<Clipboard> | undefined) {
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true })
}

function stubExecCommand(result: boolean | Error) {
  const copied: string[] = []
  const execCommand = vi.fn((command: string) => {
    if (result instanceof Error) throw result
    const area = document.activeElement as HTMLTextAreaElement
    copied.push(`${command}:${area.value.slice(area.selectionStart, area.selectionEnd)}`)
    return result
  })
  Object.defineProperty(document, 'execCommand', { value: execCommand, configurable: true })
  return copied
}

afterEach(() => {
  Reflect.deleteProperty(navigator, 'clipboard')
  Reflect.deleteProperty(document, 'execCommand')
})

describe('copyText', () => {
  test('uses the async clipboard when it works', async () => {
    const writeText = vi.fn(async () => {})
    stubClipboard({ writeText })
    const copied = stubExecCommand(true)
    await copyText('提示词')
    expect(writeText).toHaveBeenCalledWith('提示词')
    expect(copied).toEqual([])
  })

  test('falls back to a hidden text area when the async clipboard refuses, and cleans up', async () => {
    stubClipboard({ writeText: vi.fn(async () => Promise.reject(new DOMException('denied', 'NotAllowedError'))) })
    const copied = stubExecCommand(true)
    const button = document.createElement('button')
    document.body.append(button)
    button.focus()
    await copyText('line one\nline two')
    expect(copied).toEqual(['copy:line one\nline two'])
    expect(document.querySelector('textarea')).toBeNull()
    expect(document.activeElement).toBe(button)
    button.remove()
  })

  test('falls back when there is no async clipboard', async () => {
    stubClipboard(undefined)
    const copied = stubExecCommand(true)
    await copyText('x')
    expect(copied).toEqual(['copy:x'])
  })

  test('both failing raises the async clipboard failure', async () => {
    const refusal = new DOMException('Write permission denied.', 'NotAllowedError')
    stubClipboard({ writeText: vi.fn(async () => Promise.reject(refusal)) })
    stubExecCommand(false)
    await expect(copyText('x')).rejects.toBe(refusal)
    expect(document.querySelector('textarea')).toBeNull()
  })

  test('without any clipboard: "Clipboard API is not available"', async () => {
    stubClipboard(undefined)
    stubExecCommand(new Error('not supported'))
    await expect(copyText('x')).rejects.toThrow(CLIPBOARD_UNAVAILABLE_TEXT)
  })
})

describe('copy failure wording', () => {
  test.each([
    [new DOMException('whatever', 'NotAllowedError'), true],
    [new Error('Write permission denied.'), true],
    [new Error('Blocked by Permissions Policy'), true],
    [new Error('Document is NOT ALLOWED to write'), true],
    [new Error('Access denied'), true],
    [new Error('Clipboard API is not available'), false],
    ['permission denied', false],
    [null, false],
  ])('%s is a permission refusal: %s', (error, refusal) => {
    expect(isPermissionRefusal(error)).toBe(refusal)
  })

  test.each([
    [true, new DOMException('x', 'NotAllowedError'), FRAMED_PERMISSION_TEXT],
    [false, new DOMException('x', 'NotAllowedError'), '复制失败'],
    [true, new Error('Clipboard API is not available'), '复制失败'],
  ])('framed %s: %s', (framed, error, text) => {
    expect(copyFailureText('复制失败', error, framed)).toBe(text)
  })

  test('an unframed page is detected as such', () => {
    expect(copyFailureText('复制失败', new DOMException('x', 'NotAllowedError'))).toBe('复制失败')
  })
})

test('outside the shell, a browser without clipboard items cannot copy images', async () => {
  stubClipboard({ writeText: vi.fn() })
  await expect(copyImage(new Blob(['x'], { type: 'image/png' }))).rejects.toThrow('Clipboard image API is not available')
})

describe('the shell image handed to the clipboard', () => {
  test.each([0, 1, 2, 3, 4, 5, 0x8000 - 1, 0x8000, 0x8000 * 3 + 7])('Base64 of %d bytes is the standard form', (size) => {
    const bytes = Uint8Array.from({ length: size }, (_, index) => (index * 37 + 11) & 0xff)
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'))
  })

  test('an image takes exactly width × height × 4 bytes', () => {
    const image = imageFromRgba(new Uint8ClampedArray([1, 2, 3, 4, 5, 6, 7, 8]), 2, 1)
    expect(shellImageArgs(image)).toEqual({ rgba: 'AQIDBAUGBwg=', width: 2, height: 1 })
    for (const [length, width, height] of [
      [8, 1, 1],
      [8, 2, 2],
      [0, 0, 0],
      [8, 2.5, 1],
      [8, -2, -1],
    ]) {
      expect(() => imageFromRgba(new Uint8Array(length), width, height)).toThrow(RGBA_SIZE_MISMATCH_TEXT)
    }
  })
})
