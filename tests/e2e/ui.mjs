// What a person does in the real window, through WebDriver: find by text or label, click, type,
// press keys. Screenshots go to a temporary folder, never into the repository.
import { mkdirSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { waitFor } from './harness.mjs'

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
export const KEYS = { escape: '\uE00C', tab: '\uE004', enter: '\uE007', backspace: '\uE003', control: '\uE009' }
export const screenshotDir = process.env.BRUSHLOOM_SCREENSHOTS ?? join(tmpdir(), 'brushloom-screenshots')

// A text as an XPath literal, whatever quotes it holds.
function literal(text) {
  if (!text.includes("'")) return `'${text}'`
  if (!text.includes('"')) return `"${text}"`
  return `concat('${text.split("'").join(`', "'", '`)}')`
}

export function ui(app) {
  const find = async (using, value) => {
    const found = await app.command('POST', '/elements', { using, value })
    return found.length > 0 ? found[0][ELEMENT] : null
  }
  const displayed = async (id) => app.command('GET', `/element/${id}/displayed`)

  const self = {
    // The first visible element matching a CSS selector, waited for. Elements are handles
    // ({ id }), so a text and an element never get mixed up.
    async css(selector, { timeout = 15000 } = {}) {
      return waitFor(async () => {
        const id = await find('css selector', selector)
        return id && (await displayed(id)) ? { id } : null
      }, { timeout, what: selector })
    },
    // A button, label, tab, option or link whose visible text or accessible label is `text`.
    async control(text, { timeout = 15000 } = {}) {
      const t = literal(text)
      const xpath =
        `//*[(self::button or self::label or @role='tab' or @role='option' or self::a)` +
        ` and (normalize-space(.)=${t} or @aria-label=${t})]`
      return waitFor(async () => {
        const all = await app.command('POST', '/elements', { using: 'xpath', value: xpath })
        for (const element of all) if (await displayed(element[ELEMENT])) return { id: element[ELEMENT] }
        return null
      }, { timeout, what: `control ${text}` })
    },
    // The input a visible label names.
    async field(label) {
      const id = await waitFor(() => app.execute(
        `const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === arguments[0])
         return label && label.htmlFor ? label.htmlFor : null`, [label]), { what: `field ${label}` })
      return self.css(`[id="${id}"]`)
    },
    // Clicks an element handle, or the control whose text or label is the given string.
    async click(target) {
      const element = typeof target === 'string' ? await self.control(target) : target
      await app.command('POST', `/element/${element.id}/click`, {})
      return element
    },
    async type(element, text) {
      await app.command('POST', `/element/${element.id}/value`, { text })
    },
    async clear(element) {
      await app.command('POST', `/element/${element.id}/clear`, {})
    },
    async press(key) {
      await app.command('POST', '/actions', {
        actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
      })
      await app.command('DELETE', '/actions')
    },
    // Chooses `option` in the dropdown select named `name`.
    async choose(name, option) {
      await self.click(name)
      await self.click(option)
      // A press while the list is still open would only close it, so nothing else goes on first.
      await waitFor(() => app.execute(`return !document.querySelector('[role="listbox"]')`), { what: `the list of ${name} to close` })
    },
    async textVisible(text, { timeout = 15000 } = {}) {
      return waitFor(() => app.execute(
        `return [...document.querySelectorAll('body *')].some((e) => e.childElementCount === 0 && e.textContent.trim() === arguments[0] && e.getClientRects().length > 0)`,
        [text]), { timeout, what: `text ${text}` })
    },
    async textGone(text, { timeout = 15000 } = {}) {
      return waitFor(async () => !(await app.execute(
        `return [...document.querySelectorAll('body *')].some((e) => e.childElementCount === 0 && e.textContent.trim() === arguments[0] && e.getClientRects().length > 0)`,
        [text])), { timeout, what: `text ${text} to go` })
    },
    // Waits for painted frames (two animation frames) after fonts and animations settled.
    async painted(ms = 350) {
      await app.executeAsync(`const done = arguments[0]
        document.fonts.ready.then(() => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => done())), ${ms}))`)
    },
    async screenshot(name) {
      const png = await app.command('GET', '/screenshot')
      mkdirSync(screenshotDir, { recursive: true })
      const file = join(screenshotDir, `${name}.png`)
      writeFileSync(file, Buffer.from(png, 'base64'))
      return file
    },
  }
  return self
}
