import { useLayoutEffect } from 'react'
import { flushSync } from 'react-dom'
import { createRoot } from 'react-dom/client'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { escapeLayerCount, registerEscapeLayer, useEscapeLayer } from './escapeStack'

const cleanups: (() => void)[] = []
afterEach(() => {
  cleanups.splice(0).forEach((release) => release())
})

function register(handler: () => void) {
  const release = registerEscapeLayer(handler)
  cleanups.push(release)
  return release
}

function pressEscape(key = 'Escape') {
  const event = new KeyboardEvent('keydown', { key, cancelable: true })
  window.dispatchEvent(event)
  return event
}

describe('Escape stack', () => {
  it('runs only the most recently registered layer and cancels the default action', () => {
    const settings = vi.fn()
    const confirm = vi.fn()
    register(settings)
    const releaseConfirm = register(confirm)
    const event = pressEscape()
    expect(event.defaultPrevented).toBe(true)
    expect(confirm).toHaveBeenCalledTimes(1)
    expect(settings).not.toHaveBeenCalled()

    releaseConfirm()
    pressEscape()
    expect(settings).toHaveBeenCalledTimes(1)
    expect(confirm).toHaveBeenCalledTimes(1)
  })

  it('removing a lower layer keeps the top one in charge', () => {
    const lower = vi.fn()
    const upper = vi.fn()
    const releaseLower = register(lower)
    register(upper)
    releaseLower()
    releaseLower()
    pressEscape()
    expect(upper).toHaveBeenCalledTimes(1)
    expect(lower).not.toHaveBeenCalled()
    expect(escapeLayerCount()).toBe(1)
  })

  it('ignores other keys and leaves Escape alone when no layer is open', () => {
    const handler = vi.fn()
    const release = register(handler)
    expect(pressEscape('Enter').defaultPrevented).toBe(false)
    release()
    expect(pressEscape().defaultPrevented).toBe(false)
    expect(handler).not.toHaveBeenCalled()
  })

  it('a layer takes Escape from the commit that shows it, before effects run after the paint', () => {
    const below = vi.fn()
    register(below)
    const shown = vi.fn()
    // A key pressed between the commit and the paint: the new layer must already be on top.
    function EscapeAtCommit() {
      useLayoutEffect(() => {
        pressEscape()
      }, [])
      return null
    }
    function Layer() {
      useEscapeLayer(true, shown)
      return null
    }
    const root = createRoot(document.createElement('div'))
    flushSync(() =>
      root.render(
        <>
          <Layer />
          <EscapeAtCommit />
        </>,
      ),
    )
    expect(shown).toHaveBeenCalledTimes(1)
    expect(below).not.toHaveBeenCalled()
    root.unmount()
    expect(escapeLayerCount()).toBe(1)
  })
})
