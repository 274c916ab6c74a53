// The page-wide style rules that carry behaviour, in real Chromium layout.
import { afterEach, describe, expect, it } from 'vitest'
import { page } from 'vitest/browser'

afterEach(() => {
  document.body.replaceChildren()
  document.body.className = ''
})

function mount(html: string): HTMLElement {
  const holder = document.createElement('div')
  holder.innerHTML = html
  document.body.append(holder)
  return holder
}

const style = (selector: string) => getComputedStyle(document.querySelector(selector)!)

describe('page-wide style rules', () => {
  it('text is not selectable except in fields, editable text and marked blocks; drag-selecting blocks all', () => {
    mount(`<p id="plain">text</p><input id="field"><textarea id="area"></textarea><div id="edit" contenteditable="true">x</div>
      <div data-selectable-text><span id="marked">x</span></div>`)
    expect(style('#plain').userSelect).toBe('none')
    for (const selector of ['#field', '#area', '#edit', '#marked']) expect(style(selector).userSelect, selector).toBe('text')
    document.body.classList.add('drag-selecting')
    expect(style('#marked').userSelect).toBe('none')
    expect(style('#field').userSelect).toBe('none')
  })

  it('images are neither draggable nor selectable, except saveable ones', () => {
    mount(`<img id="plain" alt=""><img id="saveable" class="saveable-image" alt="">`)
    expect(style('#plain').userSelect).toBe('none')
    expect(style('#plain').getPropertyValue('-webkit-user-drag')).toBe('none')
    expect(style('#saveable').userSelect).toBe('auto')
  })

  it('safe areas, the header row height and the fonts', () => {
    mount(`<div id="x" class="safe-area-x safe-area-top"><div id="row" class="safe-header-inner"></div></div><code id="code">1024x1024</code>`)
    expect(style('#x').paddingLeft).toBe('16px')
    expect(style('#x').paddingRight).toBe('16px')
    expect(style('#x').paddingTop).toBe('0px')
    expect(style('#row').minHeight).toBe('56px')
    expect(getComputedStyle(document.body).fontFamily).toMatch(/^"HarmonyOS Sans SC", "Noto Sans SC", "PingFang SC", "Microsoft YaHei"/)
    expect(style('#code').fontFamily).toMatch(/^"Maple Mono", "Cascadia Code", "SF Mono", Menlo, Consolas, monospace/)
  })

  it('a collapsed section shrinks to no height, animating height and opacity', async () => {
    const holder = mount(`<div id="section" class="collapse-section"><div><p style="height: 80px; margin: 0">content</p></div></div>`)
    const section = holder.querySelector<HTMLElement>('#section')!
    expect(section.getBoundingClientRect().height).toBe(80)
    expect(getComputedStyle(section).transitionDuration).toBe('0.25s')
    expect(getComputedStyle(section.firstElementChild!).transitionDuration).toBe('0.2s')
    section.classList.add('collapsed')
    await new Promise((done) => setTimeout(done, 400))
    expect(section.getBoundingClientRect().height).toBe(0)
    expect(getComputedStyle(section.firstElementChild!).opacity).toBe('0')
  })

  it('fields use 16 px text up to 640 px wide, their own size above', async () => {
    mount(`<input id="field" class="text-sm">`)
    await page.viewport(640, 800)
    expect(style('#field').fontSize).toBe('16px')
    await page.viewport(641, 800)
    expect(style('#field').fontSize).toBe('14px')
  })
})
