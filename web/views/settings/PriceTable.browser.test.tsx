// The price table in real Chromium layout: a price that is not a number stays
// marked in the danger colour even while its field has focus, and the table
// scrolls inside its card on a narrow window instead of widening the page.
// Screenshots, light and dark, go to a temporary folder to be looked at.
import { cleanup, render } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, inject, it } from 'vitest'
import { commands, page, userEvent } from 'vitest/browser'
import type {} from '../../test/browserContext'
import { PriceTable } from './PriceTable'

beforeEach(() => {
  render(
    <div className="p-4">
      <PriceTable />
    </div>,
  )
})

afterEach(async () => {
  cleanup()
  await commands.setColorScheme('light')
})

const field = (label: string) => document.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!
// A colour as the page computes it, for comparing a border with a theme token.
function tokenColour(name: string): string {
  const probe = document.createElement('span')
  probe.style.color = `var(${name})`
  document.body.append(probe)
  const colour = getComputedStyle(probe).color
  probe.remove()
  return colour
}

describe('price table layout', () => {
  it.each(['light', 'dark'] as const)('an invalid price is marked while focused, %s', async (scheme) => {
    await commands.setColorScheme(scheme)
    await page.viewport(900, 700)
    const cell = field('gpt-image-2 图片输出')
    await userEvent.click(cell)
    await userEvent.keyboard('x')
    // Past the colour transition.
    await new Promise((done) => setTimeout(done, 400))
    expect(cell.getAttribute('aria-invalid')).toBe('true')
    expect(document.activeElement).toBe(cell)
    expect(getComputedStyle(cell).borderTopColor).toBe(tokenColour('--bl-danger'))
    expect(getComputedStyle(field('gpt-image-2 文本输入')).borderTopColor).toBe(tokenColour('--bl-line'))
    await page.screenshot({ path: `${inject('screenshotDir')}/price-table-900-${scheme}.png` })
  })

  it('on a narrow window the table scrolls inside its card', async () => {
    await page.viewport(390, 700)
    const scroller = document.querySelector<HTMLElement>('[data-price-table]')!
    expect(scroller.scrollWidth).toBeGreaterThan(scroller.clientWidth)
    expect(document.documentElement.scrollWidth).toBeLessThanOrEqual(390)
    await page.screenshot({ path: `${inject('screenshotDir')}/price-table-390-light.png` })
  })
})
