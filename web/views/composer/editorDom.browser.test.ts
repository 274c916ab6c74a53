import { afterEach, describe, expect, it } from 'vitest'
import { mentionToken } from '../../core/mentions'
import {
  highlightTags,
  placeCaret,
  promptMarkup,
  readSelection,
  readVisibleOffset,
  serializeEditor,
  editorMarkup,
} from './editorDom'

const M1 = mentionToken(0)
const M2 = mentionToken(1)
const images = [{ id: 'a' }, { id: 'b' }]

let editor: HTMLDivElement
function mount(raw: string): HTMLDivElement {
  const before = document.createElement('p')
  before.textContent = 'before'
  editor = document.createElement('div')
  editor.contentEditable = 'true'
  editor.className = 'prompt-editor'
  editor.innerHTML = promptMarkup(raw, images)
  const after = document.createElement('p')
  after.textContent = 'after'
  document.body.replaceChildren(before, editor, after)
  return editor
}

afterEach(() => document.body.replaceChildren())

describe('promptMarkup', () => {
  it.each([
    ['plain text is escaped', 'a<b>&c', [], 'a&lt;b&gt;&amp;c'],
    [
      'a mention becomes a chip',
      `画${M1}猫`,
      images,
      `画<span class="mention-tag" contenteditable="false" data-mention-text="${M1}">@图1</span>猫`,
    ],
    ['a mention of a missing image stays text', `画${mentionToken(4)}`, images, '画@图5'],
    ['a trailing line break gets its <br>', 'a\n', [], 'a\n<br>'],
  ])('%s', (_name, raw, list, expected) => {
    expect(promptMarkup(raw, list)).toBe(expected)
  })

  it('matches what the browser writes back, so an unchanged prompt never rebuilds', () => {
    for (const raw of [`x ${M1} y ${M2}\n`, 'a<b>&c\u00a0d', `${M1}${M2}`]) {
      mount(raw)
      expect(editorMarkup(editor)).toBe(promptMarkup(raw, images))
    }
  })
})

describe('serializeEditor', () => {
  it('gives back the raw prompt with markers, ignoring the <br> and browser wrappers', () => {
    mount(`画${M1} 和 ${M2}\n`)
    expect(serializeEditor(editor)).toBe(`画${M1} 和 ${M2}\n`)
    editor.append(document.createElement('div'))
    editor.lastElementChild!.textContent = 'x\r\ny'
    expect(serializeEditor(editor)).toBe(`画${M1} 和 ${M2}\nx\ny`)
  })
})

describe('readVisibleOffset', () => {
  // visible text: "ab@图1cd" — text "ab", tag (3), text "cd"
  const raw = `ab${M1}cd`
  const text1 = () => editor.childNodes[0]
  const tagText = () => editor.childNodes[1].firstChild!
  const text2 = () => editor.childNodes[2]
  it.each([
    ['start of the first text', () => [text1(), 0], 'caret', 0],
    ['inside the first text', () => [text1(), 1], 'caret', 1],
    ['editor position before the tag', () => [editor, 1], 'caret', 2],
    ['editor position after the tag', () => [editor, 2], 'caret', 5],
    ['editor end', () => [editor, 3], 'caret', 7],
    ['inside the tag near its start', () => [tagText(), 1], 'caret', 2],
    ['inside the tag near its end', () => [tagText(), 2], 'caret', 5],
    ['inside the tag as a range start', () => [tagText(), 2], 'start', 2],
    ['inside the tag as a range end', () => [tagText(), 1], 'end', 5],
    ['the tag element itself', () => [editor.childNodes[1], 0], 'caret', 2],
    ['second text', () => [text2(), 1], 'caret', 6],
    ['a node before the editor', () => [document.body.firstChild!, 0], 'caret', 0],
    ['the body, an ancestor', () => [document.body, 0], 'end', 0],
    ['a node after the editor', () => [document.body.lastChild!, 0], 'start', 7],
    ['a detached node as a range start', () => [document.createElement('i'), 0], 'start', 0],
    ['a detached node as a range end', () => [document.createElement('i'), 0], 'end', 7],
  ] as const)('%s', (_name, position, edge, expected) => {
    mount(raw)
    const [node, offset] = position() as [Node, number]
    expect(readVisibleOffset(editor, node, offset, edge)).toBe(expected)
  })
})

describe('placeCaret', () => {
  it.each([
    [0, 0],
    [1, 1],
    [2, 2],
    [3, 2], // inside the tag, near its start: before it
    [4, 5], // near its end: after it
    [5, 5],
    [7, 7],
    [99, 7],
  ])('offset %s reads back as %s', (offset, expected) => {
    mount(`ab${M1}cd`)
    editor.focus()
    placeCaret(editor, offset)
    expect(readSelection(editor, window.getSelection())).toEqual({ start: expected, end: expected, collapsed: true })
  })

  it('places after a tag that ends the text and into an empty editor', () => {
    mount(`ab${M1}`)
    editor.focus()
    placeCaret(editor, 9)
    expect(readSelection(editor, window.getSelection())?.start).toBe(5)
    mount('')
    editor.focus()
    placeCaret(editor, 3)
    expect(readSelection(editor, window.getSelection())?.start).toBe(0)
  })
})

describe('highlightTags', () => {
  it('marks exactly the tags a non-empty selection intersects', () => {
    mount(`a${M1}b${M2}c`)
    const [first, second] = editor.querySelectorAll('.mention-tag')
    const range = document.createRange()
    range.setStart(editor.childNodes[0], 0)
    range.setEnd(editor.childNodes[2], 1)
    const selection = window.getSelection()!
    selection.removeAllRanges()
    selection.addRange(range)
    highlightTags(editor, selection)
    expect([first.classList.contains('selected'), second.classList.contains('selected')]).toEqual([true, false])
    expect(readSelection(editor, selection)).toEqual({ start: 0, end: 5, collapsed: false })
    selection.collapseToEnd()
    highlightTags(editor, selection)
    expect(editor.querySelectorAll('.selected')).toHaveLength(0)
  })
})
