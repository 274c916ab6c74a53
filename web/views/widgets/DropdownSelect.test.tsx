import { fireEvent, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { useState } from 'react'
import { describe, expect, it, vi } from 'vitest'
import { DropdownSelect, type DropdownOption } from './DropdownSelect'

function Harness({ options, initial, onChange }: { options: DropdownOption[]; initial: string; onChange?: (v: string) => void }) {
  const [value, setValue] = useState(initial)
  return (
    <div>
      <DropdownSelect
        ariaLabel="服务商"
        value={value}
        options={options}
        onChange={(next) => {
          setValue(next)
          onChange?.(next)
        }}
      />
      <p>outside</p>
    </div>
  )
}

const presets: DropdownOption[] = [
  { label: 'OpenAI', value: 'a' },
  { label: 'Google Gemini', value: 'b' },
]

describe('DropdownSelect', () => {
  it('shows the chosen option or the raw value when no option matches', () => {
    const { unmount } = render(<Harness options={presets} initial="b" />)
    expect(screen.getByRole('combobox', { name: '服务商' }).textContent).toBe('Google Gemini')
    unmount()
    render(<Harness options={presets} initial="custom-value" />)
    expect(screen.getByRole('combobox', { name: '服务商' }).textContent).toBe('custom-value')
  })

  it('opens on click, marks the selected option, chooses and closes', async () => {
    const user = userEvent.setup()
    const onChange = vi.fn()
    render(<Harness options={presets} initial="a" onChange={onChange} />)
    const trigger = screen.getByRole('combobox', { name: '服务商' })
    await user.click(trigger)
    expect(trigger.getAttribute('aria-expanded')).toBe('true')
    const options = screen.getAllByRole('option')
    expect(options.map((option) => option.getAttribute('data-option-value'))).toEqual(['a', 'b'])
    expect(options[0].getAttribute('aria-selected')).toBe('true')
    await user.click(options[1])
    expect(onChange).toHaveBeenCalledWith('b')
    expect(screen.queryByRole('listbox')).toBeNull()
    expect(trigger.textContent).toBe('Google Gemini')
  })

  it('a second trigger click and a press outside both close the list', async () => {
    const user = userEvent.setup()
    render(<Harness options={presets} initial="a" />)
    const trigger = screen.getByRole('combobox', { name: '服务商' })
    await user.click(trigger)
    await user.click(trigger)
    expect(screen.queryByRole('listbox')).toBeNull()
    await user.click(trigger)
    fireEvent.mouseDown(screen.getByText('outside'))
    expect(screen.queryByRole('listbox')).toBeNull()
  })

  it('option actions run without selecting the option; "删除" is a trash icon with its title', async () => {
    const user = userEvent.setup()
    const onChange = vi.fn()
    const remove = vi.fn()
    const rename = vi.fn()
    const options: DropdownOption[] = [
      { label: 'one', value: '1' },
      { label: 'two', value: '2', actions: [{ label: '重命名', onClick: rename }, { label: '删除', onClick: remove, variant: 'danger' }] },
    ]
    render(<Harness options={options} initial="1" onChange={onChange} />)
    await user.click(screen.getByRole('combobox', { name: '服务商' }))
    const second = screen.getAllByRole('option')[1]
    const deleteButton = within(second).getByRole('button', { name: '删除' })
    expect(deleteButton.getAttribute('title')).toBe('删除')
    expect(deleteButton.textContent).toBe('')
    expect(deleteButton.querySelector('svg')).not.toBeNull()
    expect(deleteButton.className).toContain('text-danger')
    expect(within(second).getByRole('button', { name: '重命名' }).textContent).toBe('重命名')
    await user.click(deleteButton)
    expect(remove).toHaveBeenCalledTimes(1)
    expect(rename).not.toHaveBeenCalled()
    expect(onChange).not.toHaveBeenCalled()
    expect(screen.queryByRole('listbox')).toBeNull()
  })

  it('chooses with the keyboard', async () => {
    const user = userEvent.setup()
    const onChange = vi.fn()
    render(<Harness options={presets} initial="a" onChange={onChange} />)
    await user.click(screen.getByRole('combobox', { name: '服务商' }))
    screen.getAllByRole('option')[1].focus()
    await user.keyboard('{Enter}')
    expect(onChange).toHaveBeenCalledWith('b')
  })

  it.each([
    ['{ArrowDown}', '{ArrowDown}{Enter}', 'c'],
    ['{Enter}', '{End}{ArrowUp}{ }', 'b'],
    ['{ }', '{Home}{Enter}', 'a'],
    ['{ArrowUp}', '{Enter}', 'c'],
  ])('the list by keyboard: %s opens it on the chosen option, %s chooses %s, focus back on the trigger', async (open, keys, chosen) => {
    const user = userEvent.setup()
    const onChange = vi.fn()
    const three = [...presets, { label: 'Custom', value: 'c' }]
    render(<Harness options={three} initial="b" onChange={onChange} />)
    const trigger = screen.getByRole('combobox', { name: '服务商' })
    trigger.focus()
    await user.keyboard(open)
    const options = screen.getAllByRole('option')
    expect(document.activeElement).toBe(open === '{ArrowUp}' ? options[2] : options[1])
    expect(options.filter((option) => option.tabIndex === 0)).toHaveLength(1)
    await user.keyboard(keys)
    expect(onChange).toHaveBeenCalledWith(chosen)
    expect(screen.queryByRole('listbox')).toBeNull()
    expect(document.activeElement).toBe(trigger)
  })

  it('Escape closes only the list, choosing nothing; the trigger names the field and shows the value', async () => {
    const user = userEvent.setup()
    const onChange = vi.fn()
    const windowEscape = vi.fn()
    window.addEventListener('keydown', windowEscape)
    render(<Harness options={presets} initial="a" onChange={onChange} />)
    const trigger = screen.getByRole('combobox', { name: '服务商' })
    expect(trigger.textContent).toBe('OpenAI')
    trigger.focus()
    await user.keyboard('{ArrowDown}{ArrowDown}{Escape}')
    window.removeEventListener('keydown', windowEscape)
    expect(screen.queryByRole('listbox')).toBeNull()
    expect(onChange).not.toHaveBeenCalled()
    expect(document.activeElement).toBe(trigger)
    expect(windowEscape.mock.calls.map(([event]) => (event as KeyboardEvent).key)).not.toContain('Escape')
  })
})
