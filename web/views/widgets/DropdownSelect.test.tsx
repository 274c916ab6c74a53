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

  // Options hold no focusable controls (an option's content is presentational): an action is a
  // pointer target inside the option, and its key on the focused option runs it from the keyboard.
  it.each([
    ['a click on its icon', async (user: ReturnType<typeof userEvent.setup>, option: HTMLElement) => {
      await user.click(option.querySelector('[data-option-action="删除"]')!)
    }],
    ['its key on the focused option', async (user: ReturnType<typeof userEvent.setup>, option: HTMLElement) => {
      option.focus()
      await user.keyboard('{Delete}')
    }],
  ])('an option action runs on %s, without choosing the option, and focus goes back to the trigger', async (_how, run) => {
    const user = userEvent.setup()
    const onChange = vi.fn()
    const remove = vi.fn()
    const rename = vi.fn()
    const options: DropdownOption[] = [
      { label: 'one', value: '1' },
      {
        label: 'two',
        value: '2',
        actions: [
          { label: '重命名', key: 'F2', onClick: rename },
          { label: '删除', key: 'Delete', onClick: remove, variant: 'danger' },
        ],
      },
    ]
    render(<Harness options={options} initial="1" onChange={onChange} />)
    const trigger = screen.getByRole('combobox', { name: '服务商' })
    await user.click(trigger)
    const second = screen.getAllByRole('option')[1]
    expect(second.getAttribute('aria-keyshortcuts')).toBe('F2 Delete')
    expect(within(second).queryAllByRole('button')).toEqual([])
    const icon = second.querySelector<HTMLElement>('[data-option-action="删除"]')!
    expect(icon.getAttribute('aria-hidden')).toBe('true')
    expect(icon.getAttribute('title')).toBe('删除（Delete）')
    expect(icon.querySelector('svg')).not.toBeNull()
    expect(icon.className).toContain('text-danger')
    expect(second.querySelector('[data-option-action="重命名"]')?.textContent).toBe('重命名')
    await run(user, second)
    expect(remove).toHaveBeenCalledTimes(1)
    expect(rename).not.toHaveBeenCalled()
    expect(onChange).not.toHaveBeenCalled()
    expect(screen.queryByRole('listbox')).toBeNull()
    expect(document.activeElement).toBe(trigger)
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
