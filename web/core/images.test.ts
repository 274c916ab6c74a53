// @vitest-environment node
// The pixel arithmetic and list helpers of the mask routines; the canvas side
// runs in Chromium (images.browser.test.ts).
import { describe, expect, test } from 'vitest'
import {
  assertMaskPainted,
  findMaskTargetImage,
  maskTintPixels,
  measureMaskCoverage,
  orderImagesForMask,
} from './images'

// RGBA pixels from a list of alpha values.
const alphas = (...values: number[]) => values.flatMap((alpha) => [255, 255, 255, alpha])

describe('measureMaskCoverage', () => {
  test.each([
    ['opaque everywhere', alphas(255, 255, 255), 'empty'],
    ['cleared everywhere', alphas(0, 0, 0), 'full'],
    ['one faint pixel', alphas(255, 254, 255), 'partial'],
    ['cleared and soft edge', alphas(0, 128, 0), 'partial'],
    ['cleared and kept', alphas(0, 255), 'partial'],
  ])('%s is %s', (_name, pixels, expected) => {
    expect(measureMaskCoverage(pixels)).toBe(expected)
  })

  test('only an empty mask fails the painted check', () => {
    expect(() => assertMaskPainted('empty')).toThrow('请先涂抹需要编辑的区域')
    expect(() => assertMaskPainted('full')).not.toThrow()
    expect(() => assertMaskPainted('partial')).not.toThrow()
  })
})

test('the tint is blue at 0.58 of the painted amount', () => {
  expect(Array.from(maskTintPixels(alphas(0, 255, 128)))).toEqual([
    59, 130, 246, 148,
    59, 130, 246, 0,
    59, 130, 246, 74,
  ])
})

describe('mask target', () => {
  const images = [{ id: 'a' }, { id: 'b' }, { id: 'c' }]

  test('found, or the exact failure text', () => {
    expect(findMaskTargetImage(images, 'b')).toBe(images[1])
    expect(() => findMaskTargetImage(images, 'z')).toThrow('遮罩主图已不存在，请重新选择遮罩区域')
  })

  test.each([
    ['c', ['c', 'a', 'b']],
    ['a', ['a', 'b', 'c']],
    ['z', ['a', 'b', 'c']],
  ])('ordering for target %s', (target, expected) => {
    expect(orderImagesForMask(images, target).map((image) => image.id)).toEqual(expected)
  })
})
