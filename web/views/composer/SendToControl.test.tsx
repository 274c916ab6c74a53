import { act, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, test } from 'vitest'
import { normalizeSettings } from '../../core/settings'
import { appStore } from '../../core/store'
import { SEND_TO_LIMIT_TEXT, SendToControl } from './SendToControl'

const state = () => appStore.getState()

function useProfiles(count: number) {
  const profiles = ['甲', '乙', '丙', '丁', '戊'].slice(0, count).map((name, index) => ({
    id: `p${index}`,
    name,
    type: index % 2 ? 'gemini' : 'openai',
    hasApiKey: true,
  }))
  act(() => state().setSettings(normalizeSettings({ profiles, activeProfileId: 'p0' })))
}

const trigger = () => screen.getByRole('button', { name: /^发送到：/ })
const options = () => within(screen.getByRole('listbox', { name: '发送到' })).getAllByRole('option')
const selected = () => options().map((option) => option.getAttribute('aria-selected') === 'true')

describe('"发送到"', () => {
  test('is absent with a single profile', () => {
    useProfiles(1)
    render(<SendToControl />)
    expect(screen.queryByRole('button', { name: /^发送到/ })).toBeNull()
  })

  test('works from the keyboard: open, move, toggle, close and give the focus back', async () => {
    useProfiles(3)
    const user = userEvent.setup()
    render(<SendToControl />)
    expect(trigger().getAttribute('aria-label')).toBe('发送到：甲')
    trigger().focus()
    await user.keyboard('{ArrowDown}')
    const list = screen.getByRole('listbox', { name: '发送到' })
    expect(list.getAttribute('aria-multiselectable')).toBe('true')
    expect(document.activeElement).toBe(list)
    expect(trigger().getAttribute('aria-expanded')).toBe('true')
    // Only the active profile is chosen at first.
    expect(selected()).toEqual([true, false, false])
    await user.keyboard('{ArrowDown}{ }')
    expect(selected()).toEqual([true, true, false])
    expect(state().sendToProfileIds).toEqual(['p0', 'p1'])
    expect(list.getAttribute('aria-activedescendant')).toBe(options()[1].id)
    await user.keyboard('{End}{Enter}')
    expect(state().sendToProfileIds).toEqual(['p0', 'p1', 'p2'])
    await user.keyboard('{Escape}')
    expect(screen.queryByRole('listbox')).toBeNull()
    expect(document.activeElement).toBe(trigger())
    expect(trigger().textContent).toContain('3 个服务商')
  })

  test('taking all but one away makes that one the active profile; the last one stays', async () => {
    useProfiles(3)
    act(() => state().setSendToProfileIds(['p0', 'p2']))
    const user = userEvent.setup()
    render(<SendToControl />)
    await user.click(trigger())
    await user.click(options()[0])
    expect(state().sendToProfileIds).toEqual([])
    expect(state().settings.activeProfileId).toBe('p2')
    expect(selected()).toEqual([false, false, true])
    await user.click(options()[2])
    expect(selected()).toEqual([false, false, true])
  })

  test('a fifth profile is not taken and says why', async () => {
    useProfiles(5)
    act(() => state().setSendToProfileIds(['p0', 'p1', 'p2', 'p3']))
    const user = userEvent.setup()
    render(<SendToControl />)
    await user.click(trigger())
    expect(options()[4].getAttribute('aria-disabled')).toBe('true')
    await user.click(options()[4])
    expect(state().sendToProfileIds).toEqual(['p0', 'p1', 'p2', 'p3'])
    expect(state().toast?.message).toBe(SEND_TO_LIMIT_TEXT)
  })
})
