import { cleanup, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { userEvent } from 'vitest/browser'
import { activeScrollLocks } from '../widgets/scrollLock'
import { SizePickerDialog } from './SizePickerDialog'

afterEach(() => cleanup())

function open(currentSize: string, allowAuto = true) {
  const onSelect = vi.fn()
  const onClose = vi.fn()
  render(<SizePickerDialog currentSize={currentSize} onSelect={onSelect} onClose={onClose} allowAuto={allowAuto} />)
  return { onSelect, onClose }
}

const result = () => document.querySelector('[data-size-result]')?.textContent ?? null
const confirm = () => screen.getByRole('button', { name: '确定' }) as HTMLButtonElement
const tab = (name: string) => screen.getByRole('tab', { name })
const pressed = (name: string) => screen.getByRole('button', { name }).getAttribute('aria-pressed')
const warning = () => screen.queryByRole('img', { name: '尺寸已调整' })

describe('SizePickerDialog', () => {
  it('opens on "auto" in automatic mode and confirms "auto"', async () => {
    const { onSelect, onClose } = open('auto')
    expect(tab('自动').getAttribute('aria-selected')).toBe('true')
    expect(screen.getByText('自动尺寸')).toBeTruthy()
    expect(screen.getByText('当前：').textContent).toBe('当前：auto')
    await userEvent.click(confirm())
    expect(onSelect).toHaveBeenCalledWith('auto')
    expect(onClose).toHaveBeenCalledTimes(1)
  })

  it('opens a tier size in ratio mode with tier and ratio highlighted', () => {
    open('2048x1152')
    expect(tab('按比例').getAttribute('aria-selected')).toBe('true')
    expect([pressed('2K'), pressed('16:9'), pressed('1K'), pressed('1:1')]).toEqual(['true', 'true', 'false', 'false'])
    expect(result()).toBe('2048x1152')
  })

  it('opens 1000x1000 as explicit dimensions with the adjusted result and its warning', async () => {
    open('1000x1000')
    expect(tab('自定义宽高').getAttribute('aria-selected')).toBe('true')
    expect((screen.getByLabelText('宽度 (Width)') as HTMLInputElement).value).toBe('1000')
    expect((screen.getByLabelText('高度 (Height)') as HTMLInputElement).value).toBe('1000')
    expect(result()).toBe('1008x1008')
    expect(warning()).not.toBeNull()
    expect(screen.getAllByText('由于模型限制，最终输出会自动规整到合法尺寸：')).toHaveLength(1)
    await userEvent.hover(warning()!)
    expect(screen.getByRole('tooltip').textContent).toContain('宽高均为 16 的倍数')
  })

  it.each([
    ['4:1', '2880x960', true],
    ['5:4', '1280x1024', false],
  ])('custom ratio %s gives %s (warning %s)', async (text, size, warns) => {
    open('auto')
    await userEvent.click(tab('按比例'))
    await userEvent.click(screen.getByRole('button', { name: '自定义比例' }))
    const field = screen.getByLabelText('输入自定义比例')
    await userEvent.clear(field)
    await userEvent.type(field, text)
    expect(result()).toBe(size)
    expect(warning() !== null).toBe(warns)
  })

  it('an unreadable ratio or dimension shows "尺寸无效" and disables confirming', async () => {
    open('auto')
    await userEvent.click(tab('按比例'))
    await userEvent.click(screen.getByRole('button', { name: '自定义比例' }))
    const ratio = screen.getByLabelText('输入自定义比例')
    await userEvent.clear(ratio)
    await userEvent.type(ratio, 'abc')
    expect(screen.getByText('尺寸无效')).toBeTruthy()
    expect(ratio.getAttribute('aria-invalid')).toBe('true')
    expect(confirm().disabled).toBe(true)
    await userEvent.click(tab('自定义宽高'))
    expect(confirm().disabled).toBe(false)
    const width = screen.getByLabelText('宽度 (Width)')
    await userEvent.clear(width)
    await userEvent.type(width, '0')
    expect(confirm().disabled).toBe(true)
    await userEvent.clear(width)
    await userEvent.type(width, '1024')
    await userEvent.clear(screen.getByLabelText('高度 (Height)'))
    expect(screen.getByText('尺寸无效')).toBeTruthy()
  })

  it('holds the scroll lock, ignores Escape, and closes by backdrop, cross or cancel without choosing', async () => {
    const { onSelect, onClose } = open('1024x1024')
    expect(activeScrollLocks()).toBe(1)
    await userEvent.keyboard('{Escape}')
    expect(onClose).not.toHaveBeenCalled()
    await userEvent.click(screen.getByRole('button', { name: '关闭' }))
    await userEvent.click(screen.getByRole('button', { name: '取消' }))
    const backdrop = document.querySelector('[data-no-drag-select] > [aria-hidden="true"]') as HTMLElement
    await userEvent.click(backdrop, { position: { x: 5, y: 5 } })
    expect(onClose).toHaveBeenCalledTimes(3)
    expect(onSelect).not.toHaveBeenCalled()
    cleanup()
    expect(activeScrollLocks()).toBe(0)
  })

  it('without auto starts in ratio mode on 4:3 and has no automatic tab', () => {
    open('', false)
    expect(screen.queryByRole('tab', { name: '自动' })).toBeNull()
    expect(pressed('4:3')).toBe('true')
    expect(result()).toBe('1360x1024')
  })
})
