import { describe, expect, it } from 'vitest'
import { keepsSystemImageMenu } from './ImageContextMenu'

const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15'
const IPAD = 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15'
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15'
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15'

describe('keepsSystemImageMenu', () => {
  it.each([
    // user agent, platform, touch points, coarse pointer → the system menu stays
    [IPHONE, 'iPhone', 5, true, true],
    [IPAD, 'iPad', 5, true, true],
    // an iPad that reports itself as a Mac
    [MAC, 'MacIntel', 5, true, true],
    // a real Mac, with or without a touch screen reported
    [MAC, 'MacIntel', 0, false, false],
    [MAC, 'MacIntel', 5, false, false],
    // phones with a mouse attached use the page's menu
    [IPHONE, 'iPhone', 5, false, false],
    // other touch devices keep the page's menu
    [LINUX, 'Linux x86_64', 10, true, false],
  ])('%s on %s, %i touch points, coarse %s → %s', (userAgent, platform, touchPoints, coarse, expected) => {
    expect(keepsSystemImageMenu(userAgent, platform, touchPoints, coarse)).toBe(expected)
  })
})
