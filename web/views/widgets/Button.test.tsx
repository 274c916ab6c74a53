import { act, fireEvent, render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, it, vi } from 'vitest'
import { dismissTooltips } from '../../core/tooltips'
import { IconButton } from './Button'
import { Tooltip } from './Tooltip'

function renderGear(onClick: () => void = vi.fn()) {
  render(<IconButton label="设置" icon={<svg />} onClick={onClick} />)
  return screen.getByRole('button', { name: '设置' })
}

const tooltip = () => screen.queryByRole('tooltip')

describe('IconButton with its hover tooltip', () => {
  it('shows the label as tooltip on hover and focus, hides it on leave and blur', async () => {
    const user = userEvent.setup()
    const button = renderGear()
    await user.hover(button)
    expect(tooltip()).toHaveProperty('textContent', '设置')
    await user.unhover(button)
    expect(tooltip()).toBeNull()
    act(() => button.focus())
    expect(tooltip()).not.toBeNull()
    act(() => button.blur())
    expect(tooltip()).toBeNull()
  })

  it('a click shows the tooltip after 300 ms; a tap ending cancels a pending timer', () => {
    vi.useFakeTimers()
    const button = renderGear()
    fireEvent.click(button)
    act(() => vi.advanceTimersByTime(299))
    expect(tooltip()).toBeNull()
    act(() => vi.advanceTimersByTime(1))
    expect(tooltip()).not.toBeNull()

    fireEvent.mouseLeave(button)
    fireEvent.click(button)
    fireEvent.touchEnd(button)
    act(() => vi.advanceTimersByTime(1000))
    expect(tooltip()).toBeNull()
  })

  it('after a dismiss broadcast the click timer does not bring it back until the pointer re-enters', () => {
    vi.useFakeTimers()
    // The button opens a dialog, which broadcasts the dismissal.
    const button = renderGear(() => dismissTooltips())
    fireEvent.mouseEnter(button)
    expect(tooltip()).not.toBeNull()
    fireEvent.click(button)
    expect(tooltip()).toBeNull()
    act(() => vi.advanceTimersByTime(1000))
    expect(tooltip()).toBeNull()
    fireEvent.mouseEnter(button)
    expect(tooltip()).not.toBeNull()
  })

  it('runs its own handlers beside the tooltip ones', () => {
    const onClick = vi.fn()
    const onMouseEnter = vi.fn()
    render(<IconButton label="关闭" icon={<svg />} onClick={onClick} onMouseEnter={onMouseEnter} />)
    const button = screen.getByRole('button', { name: '关闭' })
    fireEvent.mouseEnter(button)
    fireEvent.click(button)
    expect(onMouseEnter).toHaveBeenCalledTimes(1)
    expect(onClick).toHaveBeenCalledTimes(1)
  })
})

describe('Tooltip bubble', () => {
  it('a broadcast hides a shown bubble until visible goes false and true again', () => {
    const { rerender } = render(
      <div>
        <Tooltip visible>hint</Tooltip>
      </div>,
    )
    expect(tooltip()).not.toBeNull()
    act(() => dismissTooltips())
    expect(tooltip()).toBeNull()
    rerender(
      <div>
        <Tooltip visible>hint</Tooltip>
      </div>,
    )
    expect(tooltip()).toBeNull()
    rerender(
      <div>
        <Tooltip visible={false}>hint</Tooltip>
      </div>,
    )
    rerender(
      <div>
        <Tooltip visible>hint</Tooltip>
      </div>,
    )
    expect(tooltip()).not.toBeNull()
  })

  it('stays invisible when its anchor has no layout box', () => {
    render(
      <div>
        <Tooltip visible>hint</Tooltip>
      </div>,
    )
    // jsdom gives elements no boxes, just like a hidden element in a browser.
    expect(tooltip()?.className).toContain('invisible')
  })
})
