import { afterEach, describe, expect, it } from 'vitest'
import { activeScrollLocks, acquireScrollLock } from './scrollLock'

afterEach(() => {
  document.body.removeAttribute('style')
  document.documentElement.removeAttribute('style')
  document.body.replaceChildren()
})

function wheelOn(target: Element) {
  const event = new WheelEvent('wheel', { bubbles: true, cancelable: true })
  target.dispatchEvent(event)
  return event.defaultPrevented
}

describe('scroll lock', () => {
  it('nested locks restore the saved inline values only when the last one is released', () => {
    document.body.style.overflow = 'scroll'
    document.documentElement.style.overscrollBehavior = 'contain'
    const releaseOuter = acquireScrollLock()
    const releaseInner = acquireScrollLock()
    expect(document.body.style.overflow).toBe('hidden')
    expect(document.body.style.overscrollBehavior).toBe('none')
    expect(document.documentElement.style.overscrollBehavior).toBe('none')

    releaseOuter()
    expect(document.body.style.overflow).toBe('hidden')
    releaseOuter()
    expect(activeScrollLocks()).toBe(1)

    releaseInner()
    expect(activeScrollLocks()).toBe(0)
    expect(document.body.style.overflow).toBe('scroll')
    expect(document.body.style.overscrollBehavior).toBe('')
    expect(document.documentElement.style.overscrollBehavior).toBe('contain')
  })

  it('cancels wheel and touch scrolling except inside the allowed elements', () => {
    const card = document.createElement('div')
    const inner = document.createElement('p')
    card.append(inner)
    const outside = document.createElement('div')
    document.body.append(card, outside)

    const release = acquireScrollLock(() => [card])
    expect(wheelOn(inner)).toBe(false)
    expect(wheelOn(outside)).toBe(true)
    const touch = new Event('touchmove', { bubbles: true, cancelable: true })
    outside.dispatchEvent(touch)
    expect(touch.defaultPrevented).toBe(true)

    release()
    expect(wheelOn(outside)).toBe(false)
  })

  it('a lock taken while another is held keeps its own allowed area', () => {
    const settingsCard = document.createElement('div')
    const confirmCard = document.createElement('div')
    document.body.append(settingsCard, confirmCard)
    const releaseSettings = acquireScrollLock(() => [settingsCard])
    const releaseConfirm = acquireScrollLock(() => [confirmCard])
    // Every lock cancels outside its own area, so the settings card is frozen under the confirm dialog.
    expect(wheelOn(settingsCard)).toBe(true)
    releaseConfirm()
    expect(wheelOn(settingsCard)).toBe(false)
    releaseSettings()
  })
})
