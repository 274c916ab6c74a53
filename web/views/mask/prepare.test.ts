import { describe, expect, it } from 'vitest'
import { aspectMatches, isPngDataUrl, replaceInputImage, resizeNoticeText } from './prepare'

const image = (id: string) => ({ id, dataUrl: `data:${id}` })
const ids = (list: { id: string }[]) => list.map((entry) => entry.id)

describe('replaceInputImage', () => {
  it.each([
    // list, old id, new id → ids
    [['a', 'b', 'c'], 'b', 'n', ['a', 'n', 'c']],
    [['a', 'b', 'c'], 'a', 'n', ['n', 'b', 'c']],
    // the new image already present: the first of either takes its place, later ones go
    [['n', 'a', 'b'], 'b', 'n', ['n', 'a']],
    [['a', 'b', 'n'], 'b', 'n', ['a', 'n']],
    [['b', 'a', 'b', 'n'], 'b', 'n', ['n', 'a']],
    // an unchanged image (same id) stays where it is
    [['a', 'b'], 'b', 'b', ['a', 'b']],
    // neither present: the new image leads
    [['a', 'c'], 'b', 'n', ['n', 'a', 'c']],
    [[], 'b', 'n', ['n']],
  ])('%j replacing %s by %s', (list, oldId, newId, expected) => {
    const next = image(newId)
    const result = replaceInputImage(list.map(image), oldId, next)
    expect(ids(result)).toEqual(expected)
    expect(result.find((entry) => entry.id === newId)).toBe(next)
  })
})

describe('isPngDataUrl', () => {
  it.each([
    ['data:image/png;base64,AAAA', true],
    ['DATA:IMAGE/PNG;base64,AAAA', true],
    ['data:image/png,raw', true],
    ['data:image/png', true],
    ['data:image/pngx;base64,AAAA', false],
    ['data:image/jpeg;base64,AAAA', false],
    ['blob:brushloom://localhost/1', false],
    ['brushloom://localhost/image.png', false],
  ])('%s → %s', (address, expected) => {
    expect(isPngDataUrl(address)).toBe(expected)
  })
})

describe('aspectMatches', () => {
  it.each([
    [{ width: 1920, height: 1440 }, { width: 1920, height: 1440 }, true],
    [{ width: 4000, height: 3000 }, { width: 1920, height: 1440 }, true],
    // 1000 × 667 vs 3 : 2 differs by 0.0007
    [{ width: 1000, height: 667 }, { width: 1500, height: 1000 }, true],
    [{ width: 1000, height: 666 }, { width: 1500, height: 1000 }, false],
    [{ width: 1024, height: 1024 }, { width: 1024, height: 1023 }, true],
    [{ width: 100, height: 100 }, { width: 100, height: 90 }, false],
    [{ width: 100, height: 0 }, { width: 100, height: 90 }, false],
  ])('%o vs %o → %s', (a, b, expected) => {
    expect(aspectMatches(a, b)).toBe(expected)
  })
})

it('names both sizes in the resize notice', () => {
  expect(resizeNoticeText({ originalWidth: 4000, originalHeight: 3000, width: 1920, height: 1440 })).toBe(
    '已为遮罩编辑按官方要求调整图片尺寸：\n4000×3000 → 1920×1440',
  )
})
