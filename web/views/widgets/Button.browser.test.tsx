// White labels on the filled buttons stay readable (WCAG AA, 4.5:1) in light and dark, resting
// and hovered: the audited screens do not show every tone (a warning confirm, a hovered fill).
import { cleanup, render, screen } from '@testing-library/react'
import { commands } from 'vitest/browser'
import { afterEach, describe, expect, it } from 'vitest'
import type {} from '../../test/browserContext'
import { Button, type ButtonVariant } from './Button'

afterEach(async () => {
  cleanup()
  await commands.setColorScheme('light')
})

// Parses the colours a computed style reports ("rgb(…)" or a hex custom property).
function rgb(colour: string): number[] {
  const hex = /^#([0-9a-f]{6})$/i.exec(colour.trim())
  if (hex) return [0, 2, 4].map((at) => parseInt(hex[1].slice(at, at + 2), 16))
  const parts = /rgba?\(([^)]+)\)/.exec(colour)
  if (!parts) throw new Error(`not a colour: ${colour}`)
  return parts[1].split(/[ ,/]+/).slice(0, 3).map(Number)
}

function luminance(colour: string): number {
  const [r, g, b] = rgb(colour).map((c) => c / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

function contrast(a: string, b: string): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (light + 0.05) / (dark + 0.05)
}

const cases = (['light', 'dark'] as const).flatMap((scheme) =>
  (
    [
      ['primary', 'accent-hover'],
      ['danger', 'danger-hover'],
      ['warning', 'warning-hover'],
    ] as [ButtonVariant, string][]
  ).map(([variant, hover]) => [scheme, variant, hover] as const),
)

describe('filled buttons', () => {
  it.each(cases)('%s %s: the label reaches 4.5:1 on its fill and on its hover fill', async (scheme, variant, hover) => {
    await commands.setColorScheme(scheme)
    render(<Button variant={variant}>继续</Button>)
    const style = getComputedStyle(screen.getByRole('button', { name: '继续' }))
    expect(contrast(style.color, style.backgroundColor)).toBeGreaterThanOrEqual(4.5)
    const hoverFill = getComputedStyle(document.documentElement).getPropertyValue(`--bl-${hover}`)
    expect(contrast(style.color, hoverFill)).toBeGreaterThanOrEqual(4.5)
  })
})
