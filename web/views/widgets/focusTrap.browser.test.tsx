import { cleanup, render, screen } from '@testing-library/react'
import { useRef, useState } from 'react'
import { afterEach, describe, expect, it } from 'vitest'
import { userEvent } from 'vitest/browser'
import { dismissTooltips } from '../../core/tooltips'
import { IconButton } from './Button'
import { useEscapeLayer } from './escapeStack'
import { focusLayerCount, useFocusTrap } from './focusTrap'
import { ModalFrame } from './ModalFrame'

afterEach(() => cleanup())

// A page with an opener, a modal frame that can open a second layer, and a control behind.
function Page({ withField = false }: { withField?: boolean }) {
  const [outer, setOuter] = useState(false)
  const [inner, setInner] = useState(false)
  useEscapeLayer(outer, () => {
    setOuter(false)
    setInner(false)
  })
  return (
    <div>
      <button type="button" onClick={() => setOuter(true)}>
        open
      </button>
      <button type="button">behind</button>
      {outer && (
        <ModalFrame layerClassName="z-50" className="p-4" onBackdropClick={() => setOuter(false)} label="outer">
          <button type="button" onClick={() => setOuter(false)} data-modal-close>
            close
          </button>
          {withField && <input aria-label="name" />}
          <button type="button" disabled>
            disabled
          </button>
          <button type="button" className="hidden">
            not shown
          </button>
          <button type="button" onClick={() => setInner(true)}>
            more
          </button>
          {inner && <Inner onClose={() => setInner(false)} />}
        </ModalFrame>
      )}
    </div>
  )
}

function Inner({ onClose }: { onClose(): void }) {
  const card = useRef<HTMLDivElement>(null)
  useFocusTrap(true, card)
  return (
    <div ref={card} role="dialog" aria-label="inner" className="fixed inset-0">
      <button type="button">copy</button>
      <button type="button" onClick={onClose} data-modal-close>
        close inner
      </button>
    </div>
  )
}

const button = (name: string) => screen.getByRole('button', { name })
const focused = () => (document.activeElement as HTMLElement | null)?.textContent || document.activeElement?.getAttribute('aria-label')

describe('focus trap', () => {
  it.each([
    ['the close control, when there is no field', false, 'close'],
    ['the first field', true, null],
  ])('moves focus to %s on open', async (_what, withField, expected) => {
    render(<Page withField={withField} />)
    await userEvent.click(button('open'))
    expect(focused()).toBe(expected ?? 'name')
  })

  it('keeps Tab and Shift+Tab inside the layer, skipping disabled and hidden controls', async () => {
    render(<Page />)
    button('open').focus()
    await userEvent.keyboard('{Enter}')
    expect(focused()).toBe('close')
    const order: (string | null | undefined)[] = []
    for (let i = 0; i < 3; i += 1) {
      await userEvent.keyboard('{Tab}')
      order.push(focused())
    }
    expect(order).toEqual(['more', 'close', 'more'])
    await userEvent.keyboard('{Shift>}{Tab}{/Shift}')
    expect(focused()).toBe('close')
    await userEvent.keyboard('{Shift>}{Tab}{/Shift}')
    expect(focused()).toBe('more')
  })

  it.each([
    ['its close button', async () => userEvent.click(button('close'))],
    ['Escape', async () => userEvent.keyboard('{Escape}')],
    ['the backdrop', async () => userEvent.click(document.querySelector('[data-no-drag-select] > [aria-hidden="true"]')!, { position: { x: 5, y: 5 } })],
  ])('gives focus back to the opener when closed by %s', async (_how, close) => {
    render(<Page />)
    button('open').focus()
    await userEvent.keyboard('{Enter}')
    expect(focused()).toBe('close')
    await close()
    expect(screen.queryByRole('dialog')).toBeNull()
    await expect.poll(focused).toBe('open')
    expect(focusLayerCount()).toBe(0)
  })

  it('traps in the top layer only and returns to the control that opened it', async () => {
    render(<Page />)
    await userEvent.click(button('open'))
    button('more').focus()
    await userEvent.keyboard('{Enter}')
    expect(focused()).toBe('close inner')
    await userEvent.keyboard('{Tab}')
    expect(focused()).toBe('copy')
    await userEvent.keyboard('{Shift>}{Tab}{/Shift}')
    expect(focused()).toBe('close inner')
    await userEvent.keyboard('{Enter}')
    await expect.poll(focused).toBe('more')
    expect(focusLayerCount()).toBe(1)
  })

  it('a layer closing with its parent leaves focus to the parent opener', async () => {
    render(<Page />)
    button('open').focus()
    await userEvent.keyboard('{Enter}')
    button('more').focus()
    await userEvent.keyboard('{Enter}')
    expect(focused()).toBe('close inner')
    await userEvent.keyboard('{Escape}')
    expect(screen.queryByRole('dialog')).toBeNull()
    await expect.poll(focused).toBe('open')
    expect(focusLayerCount()).toBe(0)
  })
})

// Icon buttons on both ends: the opener and the layer's close control.
function IconPage() {
  const [open, setOpen] = useState(false)
  useEscapeLayer(open, () => setOpen(false))
  return (
    <div>
      <IconButton
        label="设置"
        icon="S"
        onClick={() => {
          // as every opener in the app does through the store
          dismissTooltips()
          setOpen(true)
        }}
      />
      {open && (
        <ModalFrame layerClassName="z-50" className="p-4" onBackdropClick={() => setOpen(false)} label="layer">
          <IconButton label="关闭" icon="X" onClick={() => setOpen(false)} data-modal-close />
          <button type="button">more</button>
        </ModalFrame>
      )}
    </div>
  )
}

// Two frames: long enough for a tooltip that was going to show to have rendered.
const settled = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))

const focusedLabel = () => document.activeElement?.getAttribute('aria-label')

describe('tooltips and moved focus', () => {
  it('focus the layer moves shows no tooltip; the person tabbing back to the control does', async () => {
    render(<IconPage />)
    screen.getByRole('button', { name: '设置' }).focus()
    expect((await screen.findByRole('tooltip')).textContent).toBe('设置')
    await userEvent.keyboard('{Enter}')
    expect(focusedLabel()).toBe('关闭')
    await settled()
    expect(screen.queryByRole('tooltip')).toBeNull()
    await userEvent.keyboard('{Tab}')
    await userEvent.keyboard('{Shift>}{Tab}{/Shift}')
    expect(focusedLabel()).toBe('关闭')
    expect((await screen.findByRole('tooltip')).textContent).toBe('关闭')
    await userEvent.keyboard('{Escape}')
    await expect.poll(focusedLabel).toBe('设置')
    await settled()
    expect(screen.queryByRole('tooltip')).toBeNull()
  })
})
