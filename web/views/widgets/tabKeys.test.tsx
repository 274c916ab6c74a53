import { render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { useState } from 'react'
import { describe, expect, it } from 'vitest'
import { onTabListKeyDown, tabKeyTarget } from './tabKeys'

describe('tabKeyTarget', () => {
  it.each([
    ['ArrowRight', 0, 1],
    ['ArrowDown', 1, 2],
    ['ArrowRight', 2, 0],
    ['ArrowLeft', 0, 2],
    ['ArrowUp', 2, 1],
    ['Home', 2, 0],
    ['End', 0, 2],
    ['Enter', 1, null],
    ['a', 1, null],
  ] as const)('%s from tab %i goes to %s', (key, from, to) => {
    expect(tabKeyTarget(key, from, 3)).toBe(to)
  })
})

function Tabs() {
  const names = ['one', 'two', 'three']
  const [chosen, setChosen] = useState(0)
  return (
    <div role="tablist" onKeyDown={(event) => onTabListKeyDown(event, setChosen)}>
      {names.map((name, index) => (
        <button key={name} type="button" role="tab" aria-selected={chosen === index} tabIndex={chosen === index ? 0 : -1} onClick={() => setChosen(index)}>
          {name}
        </button>
      ))}
    </div>
  )
}

describe('onTabListKeyDown', () => {
  it('moves focus and the choice together, and the chosen tab is the only Tab stop', async () => {
    const user = userEvent.setup()
    render(<Tabs />)
    await user.tab()
    expect(document.activeElement).toBe(screen.getByRole('tab', { name: 'one' }))
    await user.keyboard('{ArrowDown}')
    expect(document.activeElement).toBe(screen.getByRole('tab', { name: 'two' }))
    expect(screen.getByRole('tab', { name: 'two' }).getAttribute('aria-selected')).toBe('true')
    await user.keyboard('{ArrowLeft}{ArrowLeft}')
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('three')
    expect(screen.getAllByRole('tab').map((tab) => tab.tabIndex)).toEqual([-1, -1, 0])
    await user.keyboard('{Control>}{Home}{/Control}')
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('three')
  })
})
