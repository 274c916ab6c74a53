// @vitest-environment node
import { expect, test } from 'vitest'
import { additiveKeyHeld, additiveKeyName, isApplePlatform } from './platform'

test.each([
  ['MacIntel', true],
  ['iPhone', true],
  ['iPad', true],
  ['iPod touch', true],
  ['Linux x86_64', false],
  ['Win32', false],
  ['', false],
])('platform %s is Apple: %s', (platform, apple) => {
  expect(isApplePlatform(platform)).toBe(apple)
})

test.each([
  [true, { ctrlKey: false, metaKey: true }, true],
  [true, { ctrlKey: true, metaKey: false }, false],
  [false, { ctrlKey: true, metaKey: false }, true],
  [false, { ctrlKey: false, metaKey: true }, false],
])('Apple %s with %o is additive: %s', (apple, keys, additive) => {
  expect(additiveKeyHeld(keys, apple)).toBe(additive)
})

test('the key named in the wheel hint', () => {
  expect(additiveKeyName(true)).toBe('⌘')
  expect(additiveKeyName(false)).toBe('Ctrl')
})
