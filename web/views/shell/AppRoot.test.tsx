import { render, screen } from '@testing-library/react'
import { StrictMode } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { appStore } from '../../core/store'
import { installFakeHost } from '../../test/fakeHost'

// The start-up runs once per page, so every test loads fresh modules.
async function freshRoot() {
  vi.resetModules()
  const { AppRoot } = await import('./AppRoot')
  const { appStore: store } = await import('../../core/store')
  return { AppRoot, store }
}

beforeEach(() => {
  window.history.replaceState(null, '', '/')
})
afterEach(() => {
  vi.restoreAllMocks()
  window.history.replaceState(null, '', '/')
})

describe('AppRoot', () => {
  it('renders the header and the marked main region, in order', async () => {
    installFakeHost()
    const { AppRoot } = await freshRoot()
    const { container } = render(<AppRoot />)
    const main = container.querySelector('main')!
    expect(main.hasAttribute('data-home-main')).toBe(true)
    expect(main.hasAttribute('data-drag-select-surface')).toBe(true)
    expect(screen.getByRole('banner').compareDocumentPosition(main) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy()
    expect(screen.getByRole('button', { name: '设置' })).toBeTruthy()
  })

  it('applies settings from the address, drops those keys keeping the rest and the hash, and restores once under strict mode', async () => {
    const host = installFakeHost()
    host.on('get_settings', () => null)
    window.history.replaceState(null, '', '/index.html?backendUrl=http%3A%2F%2F127.0.0.1%3A9000%2F&keep=1&settings=%7B%7D#frag')
    const replace = vi.spyOn(window.history, 'replaceState')
    const { AppRoot, store } = await freshRoot()
    render(
      <StrictMode>
        <AppRoot />
      </StrictMode>,
    )
    expect(window.location.pathname + window.location.search + window.location.hash).toBe('/index.html?keep=1#frag')
    expect(replace).toHaveBeenCalledTimes(1)
    await vi.waitFor(() => expect(host.callsOf('get_recent_tasks')).toHaveLength(1))
    expect(host.callsOf('get_settings')).toHaveLength(2) // "settings" and "appState", once each
    // Nothing stored: the address's service address stays, and changes are written back.
    expect(store.getState().settings.backendBaseUrl).toBe('http://127.0.0.1:9000')
    store.getState().setSettings({ enterSubmit: true })
    await vi.waitFor(() => expect(host.callsOf('put_settings').length).toBeGreaterThanOrEqual(2))
  })

  it('leaves an address without those keys untouched', async () => {
    installFakeHost()
    window.history.replaceState(null, '', '/?x=1#h')
    const replace = vi.spyOn(window.history, 'replaceState')
    const { AppRoot } = await freshRoot()
    render(<AppRoot />)
    expect(replace).not.toHaveBeenCalled()
    expect(window.location.search + window.location.hash).toBe('?x=1#h')
  })

  it('cancels dragging any image of the page, not other elements', async () => {
    installFakeHost()
    const { AppRoot } = await freshRoot()
    render(<AppRoot />)
    const image = document.createElement('img')
    const inside = document.createElement('span')
    const picture = document.createElement('picture')
    picture.append(image)
    const other = document.createElement('div')
    document.body.append(picture, other)
    const drag = (target: Element) => {
      const event = new Event('dragstart', { bubbles: true, cancelable: true })
      target.dispatchEvent(event)
      return event.defaultPrevented
    }
    expect(drag(image)).toBe(true)
    expect(drag(other)).toBe(false)
    expect(drag(inside)).toBe(false)
    picture.remove()
    other.remove()
  })
})

// The shared store of this file's imports is untouched by the fresh modules above.
it('keeps the test store independent', () => {
  expect(appStore.getState().showSettings).toBe(false)
})
