import { act, render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { appStore } from '../../core/store'
import { AppHeader } from './AppHeader'

const endpoint = 'http://127.0.0.1:9/releases/latest'

function answerWith(body: unknown, status = 200) {
  const fetchMock = vi.fn(async () => new Response(JSON.stringify(body), { status }))
  vi.stubGlobal('fetch', fetchMock)
  return fetchMock
}

afterEach(() => sessionStorage.clear())

describe('AppHeader', () => {
  it('without build settings: a plain title, no release check', () => {
    const fetchMock = answerWith({ tag_name: 'v9.9.9' })
    render(<AppHeader projectUrl="" releaseUrl="" version="0.4.0" />)
    expect(screen.getByText('Brushloom Studio').tagName).toBe('SPAN')
    expect(fetchMock).not.toHaveBeenCalled()
    expect(screen.getByRole('banner').hasAttribute('data-no-drag-select')).toBe(true)
  })

  it('links the title to the project page in a new window', () => {
    answerWith({})
    render(<AppHeader projectUrl="https://example.org/brushloom" releaseUrl="" version="0.4.0" />)
    const link = screen.getByRole('link', { name: 'Brushloom Studio' })
    expect(link.getAttribute('href')).toBe('https://example.org/brushloom')
    expect(link.getAttribute('target')).toBe('_blank')
    expect(link.getAttribute('rel')).toBe('noopener noreferrer')
  })

  it('shows the "新" badge for a newer release; clicking it dismisses it for the session', async () => {
    const fetchMock = answerWith({ tag_name: 'v0.4.1', html_url: 'https://example.org/r/v0.4.1' })
    const { unmount } = render(<AppHeader projectUrl="" releaseUrl={endpoint} version="0.4.0" />)
    const badge = await screen.findByTitle('新版本 v0.4.1')
    expect(badge.textContent).toBe('新')
    expect(badge.getAttribute('href')).toBe('https://example.org/r/v0.4.1')
    expect(fetchMock).toHaveBeenCalledWith(endpoint, expect.objectContaining({ headers: { Accept: 'application/vnd.github.v3+json' } }))
    badge.addEventListener('click', (event) => event.preventDefault())
    await userEvent.click(badge)
    expect(screen.queryByTitle('新版本 v0.4.1')).toBeNull()
    expect(sessionStorage.getItem('version-dismissed')).toBe('true')

    unmount()
    render(<AppHeader projectUrl="" releaseUrl={endpoint} version="0.4.0" />)
    await act(async () => {})
    expect(screen.queryByText('新')).toBeNull()
  })

  it.each([
    ['same version', { tag_name: 'v0.4.0' }, 200],
    ['error status', { tag_name: 'v1.0.0' }, 500],
  ])('no badge for %s', async (_name, body, status) => {
    const fetchMock = answerWith(body, status)
    render(<AppHeader projectUrl="" releaseUrl={endpoint} version="0.4.0" />)
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalled())
    await act(async () => {})
    expect(screen.queryByText('新')).toBeNull()
  })

  it('an answer arriving after unmount is ignored', async () => {
    let answer: (response: Response) => void = () => {}
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((resolve) => (answer = resolve))))
    const errors = vi.spyOn(console, 'error')
    const { unmount } = render(<AppHeader projectUrl="" releaseUrl={endpoint} version="0.4.0" />)
    unmount()
    await act(async () => answer(new Response(JSON.stringify({ tag_name: 'v2.0.0' }))))
    expect(errors).not.toHaveBeenCalled()
  })

  it('the gear opens the settings and its tooltip does not come back after the dialog closes', async () => {
    const user = userEvent.setup()
    render(<AppHeader projectUrl="" releaseUrl="" version="0.4.0" />)
    const gear = screen.getByRole('button', { name: '设置' })
    await user.hover(gear)
    expect(screen.getByRole('tooltip').textContent).toBe('设置')
    await user.click(gear)
    expect(appStore.getState().showSettings).toBe(true)
    expect(screen.queryByRole('tooltip')).toBeNull()
    act(() => appStore.getState().setShowSettings(false))
    await new Promise((done) => setTimeout(done, 350))
    expect(screen.queryByRole('tooltip')).toBeNull()
    await user.unhover(gear)
    await user.hover(gear)
    expect(screen.getByRole('tooltip')).toBeTruthy()
  })
})
