import { cleanup, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { page, userEvent } from 'vitest/browser'
import { mentionToken } from '../../core/mentions'
import { appStore } from '../../core/store'
import { PromptEditor, type PromptEditorHandle } from './PromptEditor'

const M1 = mentionToken(0)
const M2 = mentionToken(1)
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
const state = () => appStore.getState()

function setup({ images = 2, prompt = '', enterSubmit = false, canSubmit = true } = {}) {
  state().setInputImages(Array.from({ length: images }, (_, index) => ({ id: `img-${index}`, dataUrl: PIXEL })))
  state().setPrompt(prompt)
  state().setSettings({ enterSubmit })
  const onSubmit = vi.fn()
  const handle: { current: PromptEditorHandle | null } = { current: null }
  render(
    <div style={{ position: 'fixed', bottom: 40, left: 40, width: 600 }}>
      <PromptEditor canSubmit={canSubmit} onSubmit={onSubmit} stripHeight={0} layoutKey="" ref={handle} />
    </div>,
  )
  const editor = screen.getByRole('textbox', { name: '提示词' })
  return { editor, onSubmit, handle }
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0))
const popupRows = () => screen.queryAllByRole('option').map((row) => row.textContent)

afterEach(() => cleanup())

describe('typing', () => {
  it('stores what is typed and keeps the caret where it was', async () => {
    const { editor } = setup({ prompt: `左${M1}右` })
    await userEvent.click(editor)
    // Put the caret after "左" and type there: the caret must not jump to the end.
    const range = document.createRange()
    range.setStart(editor.firstChild!, 1)
    window.getSelection()!.removeAllRanges()
    window.getSelection()!.addRange(range)
    await userEvent.keyboard('ab')
    expect(state().prompt).toBe(`左ab${M1}右`)
    expect(editor.querySelectorAll('.mention-tag')).toHaveLength(1)
  })

  it('shows the placeholder only while empty', async () => {
    const { editor } = setup()
    expect(screen.getByText('描述你想生成的图片，可输入 @ 指定当前参考图...')).toBeTruthy()
    await userEvent.type(editor, 'x')
    expect(screen.queryByText('描述你想生成的图片，可输入 @ 指定当前参考图...')).toBeNull()
  })

  it('rebuilds the markup when the prompt changes from elsewhere (images reordered)', async () => {
    const { editor } = setup({ prompt: `看${M2}` })
    expect(editor.textContent).toBe('看@图2')
    state().moveInputImage(1, 0)
    await tick()
    expect(editor.textContent).toBe('看@图1')
    expect(editor.querySelector('.mention-tag')?.getAttribute('data-mention-text')).toBe(M1)
  })
})

describe('mention autocomplete', () => {
  it('offers every image after "@", narrows by number, and Enter chooses the mention', async () => {
    const { editor } = setup()
    await userEvent.type(editor, '画@')
    expect(popupRows()).toEqual(['@图1', '@图2'])
    expect(screen.getByText('选择当前参考图')).toBeTruthy()
    await userEvent.keyboard('2')
    expect(popupRows()).toEqual(['@图2'])
    await userEvent.keyboard('{Enter}')
    expect(state().prompt).toBe(`画${M2}`)
    expect(popupRows()).toEqual([])
    await tick()
    await userEvent.keyboard('猫')
    expect(state().prompt).toBe(`画${M2}猫`)
  })

  it('stays inside the window when the "@" is typed near its right edge', async () => {
    const { editor } = setup()
    await userEvent.type(editor, 'a long line of words that runs on to the right-hand end @')
    const popup = document.querySelector<HTMLElement>('[data-mention-popup]')!
    expect(popup).toBeTruthy()
    const caret = window.getSelection()!.getRangeAt(0).getBoundingClientRect().left
    // the caret is far enough right that a popup starting there would run past the window
    expect(caret + popup.offsetWidth).toBeGreaterThan(window.innerWidth)
    expect(popup.getBoundingClientRect().right).toBeLessThanOrEqual(window.innerWidth - 8)
    expect(popup.getBoundingClientRect().left).toBeGreaterThanOrEqual(8)
  })

  it('hides after a blank and never shows right after a tag', async () => {
    const { editor } = setup({ prompt: `${M1}` })
    await userEvent.click(editor)
    await userEvent.keyboard('{End}')
    expect(popupRows()).toEqual([])
    await userEvent.keyboard(' @')
    expect(popupRows()).toHaveLength(2)
    await userEvent.keyboard(' ')
    expect(popupRows()).toEqual([])
  })

  it('moves the highlight with wrap-around and Tab chooses it', async () => {
    const { editor } = setup({ images: 3 })
    await userEvent.type(editor, '@')
    const selected = () => screen.getAllByRole('option').findIndex((row) => row.getAttribute('aria-selected') === 'true')
    expect(selected()).toBe(0)
    await userEvent.keyboard('{ArrowUp}')
    expect(selected()).toBe(2)
    await userEvent.keyboard('{ArrowDown}')
    expect(selected()).toBe(0)
    await userEvent.keyboard('{ArrowDown}{Tab}')
    expect(state().prompt).toBe(M2)
  })

  it('Escape takes the focus away and puts the highlight back on the first row', async () => {
    const { editor } = setup()
    await userEvent.type(editor, '@')
    await userEvent.keyboard('{ArrowDown}{Escape}')
    expect(document.activeElement).not.toBe(editor)
    expect(screen.getAllByRole('option')[0].getAttribute('aria-selected')).toBe('true')
  })

  it('pressing a row chooses it without taking the focus from the editor', async () => {
    const { editor } = setup()
    await userEvent.type(editor, 'x @')
    await userEvent.click(screen.getByRole('option', { name: '@图2' }))
    expect(state().prompt).toBe(`x ${M2}`)
    expect(document.activeElement).toBe(editor)
  })
})

describe('submit keys', () => {
  it.each([
    [true, '{Enter}', 1, 'ab'],
    [true, '{Shift>}{Enter}{/Shift}', 0, 'ab\n'],
    [true, '{Control>}{Enter}{/Control}', 0, 'ab'],
    [false, '{Enter}', 0, 'ab\n'],
    [false, '{Shift>}{Enter}{/Shift}', 0, 'ab\n'],
    [false, '{Control>}{Enter}{/Control}', 1, 'ab'],
    [false, '{Meta>}{Enter}{/Meta}', 1, 'ab'],
  ])('enterSubmit %s, %s → %s submits, prompt %j', async (enterSubmit, keys, submits, prompt) => {
    const { editor, onSubmit } = setup({ enterSubmit })
    await userEvent.type(editor, 'ab')
    await userEvent.keyboard(keys)
    expect(onSubmit).toHaveBeenCalledTimes(submits)
    expect(state().prompt).toBe(prompt)
  })

  it('does not submit when it cannot', async () => {
    const { editor, onSubmit } = setup({ enterSubmit: true, canSubmit: false })
    await userEvent.type(editor, 'ab{Enter}')
    expect(onSubmit).not.toHaveBeenCalled()
    expect(state().prompt).toBe('ab')
  })

  it('a line break typed at the end shows its empty line and the caret lands on it', async () => {
    const { editor } = setup()
    await userEvent.type(editor, 'ab{Shift>}{Enter}{/Shift}')
    await tick()
    await userEvent.keyboard('c')
    expect(state().prompt).toBe('ab\nc')
  })
})

describe('clipboard', () => {
  function clipboardEvent(type: 'copy' | 'paste', data = new DataTransfer()) {
    return new ClipboardEvent(type, { clipboardData: data, bubbles: true, cancelable: true })
  }

  it('copying exactly one tag gives its label without markers', async () => {
    const { editor } = setup({ prompt: `画 ${M1} 猫` })
    await userEvent.click(editor.querySelector('.mention-tag')!)
    expect(editor.querySelector('.mention-tag')!.classList.contains('selected')).toBe(true)
    const event = clipboardEvent('copy')
    editor.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    expect(event.clipboardData!.getData('text/plain')).toBe('@图1')
  })

  it('pasting text inserts plain text at the caret, line breaks as LF, never a tag', async () => {
    const { editor } = setup({ prompt: '前后' })
    await userEvent.click(editor)
    const range = document.createRange()
    range.setStart(editor.firstChild!, 1)
    window.getSelection()!.removeAllRanges()
    window.getSelection()!.addRange(range)
    const data = new DataTransfer()
    data.setData('text/plain', '@图1\r\nx')
    const event = clipboardEvent('paste', data)
    editor.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    expect(state().prompt).toBe('前@图1\nx后')
    await tick()
    expect(editor.querySelectorAll('.mention-tag')).toHaveLength(0)
    await userEvent.keyboard('!')
    expect(state().prompt).toBe('前@图1\nx!后')
  })

  it('pasting an image inserts no text and leaves the paste to the page-wide intake', async () => {
    const { editor } = setup({ prompt: 'a' })
    const data = new DataTransfer()
    data.items.add(new File([new Uint8Array([1])], 'p.png', { type: 'image/png' }))
    data.setData('text/plain', 'name.png')
    const event = clipboardEvent('paste', data)
    editor.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(false)
    expect(state().prompt).toBe('a')
  })
})

describe('inserting a mention from outside', () => {
  it('puts the mention at the caret and the caret after it', async () => {
    const { editor, handle } = setup({ prompt: 'ab' })
    await userEvent.click(editor)
    const range = document.createRange()
    range.setStart(editor.firstChild!, 1)
    window.getSelection()!.removeAllRanges()
    window.getSelection()!.addRange(range)
    handle.current!.insertMentionAtCaret(1)
    expect(state().prompt).toBe(`a${M2}b`)
    await tick()
    expect(document.activeElement).toBe(editor)
    await userEvent.keyboard('X')
    expect(state().prompt).toBe(`a${M2}Xb`)
  })
})

describe('automatic height', () => {
  it('grows with the content up to the budget, then scrolls', async () => {
    const { editor } = setup({ prompt: 'one line' })
    await new Promise((resolve) => setTimeout(resolve, 200))
    expect(editor.getBoundingClientRect().height).toBeGreaterThanOrEqual(42)
    expect(editor.getBoundingClientRect().height).toBeLessThan(60)
    state().setPrompt('line\n'.repeat(80))
    await new Promise((resolve) => setTimeout(resolve, 250))
    const budget = Math.max(window.innerHeight * 0.4 - 140, 80)
    expect(editor.getBoundingClientRect().height).toBeCloseTo(budget, 0)
    expect(getComputedStyle(editor).overflowY).toBe('auto')
    // Typing into the full editor keeps it at the budget; a short prompt brings it back down.
    await userEvent.click(editor)
    await userEvent.keyboard('{End}more')
    await new Promise((resolve) => setTimeout(resolve, 250))
    expect(editor.getBoundingClientRect().height).toBeCloseTo(budget, 0)
    expect(getComputedStyle(editor).overflowY).toBe('auto')
    state().setPrompt('short again')
    await new Promise((resolve) => setTimeout(resolve, 250))
    expect(editor.getBoundingClientRect().height).toBeLessThan(60)
    expect(getComputedStyle(editor).overflowY).toBe('hidden')
  })
})

describe('mention popup placement', () => {
  it('stands over the caret and follows it as the query grows', async () => {
    // Wide enough that the caret is far from the right edge, where the popup would be held inside the window.
    await page.viewport(1280, 800)
    const { editor } = setup()
    await userEvent.type(editor, '一段较长的开头文字 @')
    const caretX = () => window.getSelection()!.getRangeAt(0).getClientRects()[0].left - editor.getBoundingClientRect().left
    const popupX = () => parseFloat((document.querySelector('[data-mention-popup]') as HTMLElement).style.left)
    expect(popupX()).toBeGreaterThan(50)
    expect(popupX()).toBeCloseTo(caretX(), 0)
    await userEvent.keyboard('1')
    expect(popupX()).toBeCloseTo(caretX(), 0)
  })
})
