import { describe, expect, it } from 'vitest'
import { installViewportGuard, VIEWPORT_CONTENT } from './viewportGuard'

function fire(target: Element, type: string, touches = 0) {
  const event = new Event(type, { bubbles: true, cancelable: true })
  Object.defineProperty(event, 'touches', { value: { length: touches } })
  target.dispatchEvent(event)
  return event.defaultPrevented
}

describe('viewport and gesture guard', () => {
  it('resets the viewport and allows pinching only inside the image viewer', () => {
    const doc = document.implementation.createHTMLDocument('t')
    doc.head.innerHTML = '<meta name="viewport" content="width=device-width">'
    doc.body.innerHTML = '<div id="grid"></div><div data-lightbox-root><img id="photo"></div>'
    installViewportGuard(doc)
    expect(doc.querySelector('meta[name="viewport"]')!.getAttribute('content')).toBe(VIEWPORT_CONTENT)
    const grid = doc.getElementById('grid')!
    const photo = doc.getElementById('photo')!
    expect(fire(grid, 'gesturestart')).toBe(true)
    expect(fire(grid, 'gesturechange')).toBe(true)
    expect(fire(grid, 'touchmove', 2)).toBe(true)
    expect(fire(grid, 'touchmove', 1)).toBe(false)
    expect(fire(photo, 'gesturestart')).toBe(false)
    expect(fire(photo, 'touchmove', 2)).toBe(false)
  })
})
