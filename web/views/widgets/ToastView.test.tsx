import { act, render, screen } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { appStore } from '../../core/store'
import { ToastView } from './ToastView'

describe('ToastView', () => {
  it.each([
    ['success', 'status'],
    ['error', 'alert'],
    ['info', 'status'],
  ] as const)('shows a %s toast with its icon and keeps line breaks', (type, role) => {
    render(<ToastView />)
    act(() => appStore.getState().showToast('第一行\n第二行', type))
    const toast = screen.getByRole(role)
    expect(toast.getAttribute('data-toast-type')).toBe(type)
    expect(toast.textContent).toBe('第一行\n第二行')
    expect(toast.querySelector('svg')).not.toBeNull()
  })

  it('a new toast replaces the old one at once, and it goes after 3 s', () => {
    vi.useFakeTimers()
    render(<ToastView />)
    act(() => appStore.getState().showToast('配置已创建', 'success'))
    act(() => appStore.getState().showToast('配置已删除', 'success'))
    expect(screen.getAllByRole('status').map((node) => node.textContent)).toEqual(['配置已删除'])
    act(() => vi.advanceTimersByTime(3000))
    expect(screen.queryByRole('status')).toBeNull()
  })
})
