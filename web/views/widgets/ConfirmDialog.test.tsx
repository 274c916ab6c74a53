import { act, render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, it, vi } from 'vitest'
import { appStore } from '../../core/store'
import { ConfirmDialog } from './ConfirmDialog'
import { activeScrollLocks } from './scrollLock'

function ask(overrides: Partial<Parameters<ReturnType<typeof appStore.getState>['setConfirmDialog']>[0] & object> = {}) {
  const action = vi.fn()
  const request = { title: '删除配置', message: '确定删除服务商配置「主力」吗？', action, ...overrides }
  act(() => appStore.getState().setConfirmDialog(request))
  return request.action
}

describe('ConfirmDialog', () => {
  it('shows nothing without a request', () => {
    render(<ConfirmDialog />)
    expect(screen.queryByRole('alertdialog')).toBeNull()
  })

  it('shows title, marked-up message and inferred danger button; confirm runs the action, then closes', async () => {
    const user = userEvent.setup()
    render(<ConfirmDialog />)
    const order: string[] = []
    const action = ask({ action: vi.fn(() => void order.push(`action, open=${appStore.getState().confirmDialog !== null}`)) })
    const dialog = screen.getByRole('alertdialog', { name: '删除配置' })
    expect(dialog.querySelector('strong')?.textContent).toBe('「主力」')
    expect(dialog.closest('[data-no-drag-select]')).not.toBeNull()
    const confirm = screen.getByRole('button', { name: '确认删除' })
    expect(confirm.className).toContain('bg-danger')
    expect(activeScrollLocks()).toBe(1)
    await user.click(confirm)
    expect(action).toHaveBeenCalledTimes(1)
    expect(order).toEqual(['action, open=true'])
    expect(appStore.getState().confirmDialog).toBeNull()
    expect(activeScrollLocks()).toBe(0)
  })

  it('a warning request with its own label gets an orange button', () => {
    render(<ConfirmDialog />)
    ask({ title: '确认编辑整张图片？', message: 'x', tone: 'warning', confirmText: '继续' })
    expect(screen.getByRole('button', { name: '继续' }).className).toContain('bg-warning')
    // Focus starts on the safe choice, so Enter alone never confirms.
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '取消' }))
  })

  it.each([
    ['cancel button', async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole('button', { name: '取消' }))],
    ['backdrop', async (user: ReturnType<typeof userEvent.setup>) => user.click(document.querySelector('[data-no-drag-select] > [aria-hidden="true"]')!)],
    ['Escape', async (user: ReturnType<typeof userEvent.setup>) => user.keyboard('{Escape}')],
  ])('closing through the %s does not run the action', async (_how, close) => {
    const user = userEvent.setup()
    render(<ConfirmDialog />)
    const action = ask()
    await close(user)
    expect(appStore.getState().confirmDialog).toBeNull()
    expect(action).not.toHaveBeenCalled()
  })

  it('a failing action is reported as an error toast', async () => {
    const user = userEvent.setup()
    render(<ConfirmDialog />)
    ask({ title: '重试', message: 'x', action: () => Promise.reject(new Error('服务不可用')) })
    await user.click(screen.getByRole('button', { name: '确认' }))
    await vi.waitFor(() => expect(appStore.getState().toast).toEqual({ message: '服务不可用', type: 'error' }))
  })

  it('an action that puts up the next question leaves that one open', async () => {
    const user = userEvent.setup()
    render(<ConfirmDialog />)
    const next = { title: '再次确认', message: 'y', action: vi.fn() }
    ask({ title: '第一步', message: 'x', action: () => appStore.getState().setConfirmDialog(next) })
    await user.click(screen.getByRole('button', { name: '确认' }))
    expect(appStore.getState().confirmDialog).toBe(next)
  })
})
