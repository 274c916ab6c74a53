// The picture half's chip row in real layout: it lines up with the image's left edge even when
// it is measured while the dialog around it is scaled (its opening animation).
import { cleanup, render, waitFor } from '@testing-library/react'
import { page } from 'vitest/browser'
import { afterEach, beforeEach, expect, test } from 'vitest'
import { makeTask } from '../../test/appHarness'
import { installFakeHost, removeFakeHost, type FakeHost } from '../../test/fakeHost'
import { paintedImageUrl } from '../../test/paintedImage'
import { PictureHalf } from './PictureHalf'

let host: FakeHost

beforeEach(async () => {
  await page.viewport(1280, 800)
  host = installFakeHost()
  document.body.style.margin = '0'
})

afterEach(() => {
  cleanup()
  removeFakeHost()
})

test.each([
  ['not scaled', 'none'],
  ['scaled as the dialog opens', 'translateY(10px) scale(0.95)'],
  ['scaled further', 'scale(0.6)'],
])('the chip row starts at the image, %s', async (_, transform) => {
  const { id } = await host.addImage(paintedImageUrl(300, 600))
  const task = makeTask({ status: 'done', outputImages: [id] })
  const { container } = render(
    <div style={{ transform, width: 1200, height: 560, display: 'flex' }}>
      <PictureHalf
        task={task}
        outputs={[id]}
        index={0}
        setIndex={() => {}}
        raw={false}
        setRaw={null}
        onOpenLinks={() => {}}
        onOpenRaw={() => {}}
      />
    </div>,
  )
  const row = await waitFor(() => {
    const found = container.querySelector<HTMLElement>('[data-chip-row]')!
    expect(found.textContent).toContain('300×600')
    return found
  })
  const image = container.querySelector('img')!
  // A portrait image in a wide half sits well right of the row's minimum offset.
  const scale = image.getBoundingClientRect().width / image.offsetWidth
  const rowLeft = row.getBoundingClientRect().left
  const imageLeft = image.getBoundingClientRect().left
  expect(Math.abs(rowLeft - imageLeft) / scale).toBeLessThan(1)
  expect(row.offsetLeft).toBeGreaterThan(100)
})
