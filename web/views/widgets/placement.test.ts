import { describe, expect, it } from 'vitest'
import { placeDropdown, placeTooltip, type Rect } from './placement'

function rect(left: number, top: number, width: number, height: number): Rect {
  return { left, top, width, height, right: left + width, bottom: top + height }
}

const viewport = { width: 1000, height: 800 }

describe('placeTooltip', () => {
  it.each([
    // anchor, bubble, expected
    ['centred above', rect(400, 200, 40, 20), { width: 100, height: 30 }, { left: 370, top: 162, side: 'above', arrowX: 50 }],
    ['exactly 8 px room above stays above', rect(400, 46, 40, 20), { width: 100, height: 30 }, { left: 370, top: 8, side: 'above', arrowX: 50 }],
    ['too little room above goes below', rect(400, 45, 40, 20), { width: 100, height: 30 }, { left: 370, top: 73, side: 'below', arrowX: 50 }],
    ['clamped at the left edge, arrow follows the anchor', rect(0, 200, 20, 20), { width: 100, height: 30 }, { left: 8, top: 162, side: 'above', arrowX: 2 }],
    ['clamped at the right edge', rect(980, 200, 20, 20), { width: 100, height: 30 }, { left: 892, top: 162, side: 'above', arrowX: 98 }],
    ['bubble wider than the viewport keeps the 8 px left margin', rect(500, 200, 20, 20), { width: 1200, height: 30 }, { left: 8, top: 162, side: 'above', arrowX: 502 }],
  ] as const)('%s', (_name, anchor, bubble, expected) => {
    expect(placeTooltip(anchor, bubble, viewport)).toEqual(expected)
  })

  it.each([
    ['no anchor', null],
    ['zero-size anchor', rect(10, 10, 0, 0)],
  ])('gives no placement for %s', (_name, anchor) => {
    expect(placeTooltip(anchor, { width: 50, height: 20 }, viewport)).toBeNull()
  })

  it('places an anchor with only a width or only a height', () => {
    expect(placeTooltip(rect(100, 100, 0, 20), { width: 20, height: 10 }, viewport)).not.toBeNull()
  })
})

describe('placeDropdown', () => {
  it.each([
    ['plenty of room below', rect(100, 100, 200, 36), 800, [], { direction: 'down', maxHeight: 240 }],
    ['less than 120 below, more above: upward', rect(100, 700, 200, 36), 800, [], { direction: 'up', maxHeight: 240 }],
    ['less than 120 below but even less above: downward', rect(100, 50, 200, 36), 200, [], { direction: 'down', maxHeight: 106 }],
    ['exactly 120 below stays downward', rect(100, 600, 200, 36), 764, [], { direction: 'down', maxHeight: 120 }],
    ['upward height is the space above, floored', rect(100, 150.7, 200, 36), 300, [], { direction: 'up', maxHeight: 142 }],
    ['scrolling container limits the room below', rect(100, 300, 200, 36), 800, [rect(0, 200, 400, 200)], { direction: 'up', maxHeight: 92 }],
    ['container limits both sides', rect(100, 260, 200, 36), 800, [rect(0, 200, 400, 300)], { direction: 'down', maxHeight: 196 }],
    ['the tightest of several containers wins', rect(100, 300, 200, 36), 800, [rect(0, 0, 400, 800), rect(0, 250, 400, 300)], { direction: 'down', maxHeight: 206 }],
    ['trigger scrolled out of its container: never negative', rect(100, 500, 200, 36), 800, [rect(0, 0, 400, 300)], { direction: 'up', maxHeight: 240 }],
    ['no room anywhere', rect(0, 0, 10, 10), 10, [rect(0, 0, 10, 10)], { direction: 'down', maxHeight: 0 }],
  ] as const)('%s', (_name, trigger, height, clips, expected) => {
    expect(placeDropdown(trigger, height, clips)).toEqual(expected)
  })
})
