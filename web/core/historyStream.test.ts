import { afterEach, describe, expect, test, vi } from 'vitest'
import { byteStream, installFakeHost, removeFakeHost } from '../test/fakeHost'
import { HISTORY_TAKE_EVERY_MS, readTaskHistory } from './historyStream'

// A stream of `pieces` lines of `perPiece` documents each, then the end line. Reading a line
// moves the page's clock on by `msPerPiece`, as parsing and drawing would on a slow machine.
function slowHistory(pieces: number, perPiece: number, msPerPiece: number) {
  let clock = 0
  vi.spyOn(performance, 'now').mockImplementation(() => clock)
  const lines: string[] = []
  for (let piece = 0; piece < pieces; piece += 1) {
    const documents = Array.from({ length: perPiece }, (_, index) => ({ id: `t${piece * perPiece + index}` }))
    lines.push(`${JSON.stringify(documents)}\n`)
  }
  lines.push(`${JSON.stringify({ end: pieces * perPiece })}\n`)
  const bytes = byteStream(lines)
  const reader = bytes.getReader()
  const stream = new ReadableStream<Uint8Array>({
    async pull(controller) {
      const chunk = await reader.read()
      clock += msPerPiece
      if (chunk.done) controller.close()
      else controller.enqueue(chunk.value)
    },
  })
  installFakeHost().on('stream_task_history', () => stream)
}

afterEach(() => {
  vi.restoreAllMocks()
  removeFakeHost()
})

describe('readTaskHistory', () => {
  test.each([
    // Every piece takes longer than the hand-over interval: the parts still double.
    ['slow pieces', 200, 10, HISTORY_TAKE_EVERY_MS * 2],
    ['pieces just over the interval', 300, 7, HISTORY_TAKE_EVERY_MS + 1],
    // Pieces faster than the interval: fewer, larger parts.
    ['fast pieces', 200, 10, 5],
  ])('hands the history over in parts that at least double, in order (%s)', async (_, pieces, perPiece, ms) => {
    slowHistory(pieces, perPiece, ms)
    const parts: string[][] = []
    const count = await readTaskHistory((part) => {
      parts.push(part.map((task) => (task as { id: string }).id))
    })
    const total = pieces * perPiece
    expect(count).toBe(total)
    expect(parts.flat()).toEqual(Array.from({ length: total }, (_, index) => `t${index}`))
    // Each part but the last (the rest at the end line) is at least as long as all before it:
    // the redraws a hand-over costs add up to about twice the whole list, not once per piece.
    let before = 0
    for (const part of parts.slice(0, -1)) {
      expect(part.length).toBeGreaterThanOrEqual(before)
      before += part.length
    }
    expect(parts.length).toBeLessThanOrEqual(Math.ceil(Math.log2(total / perPiece)) + 2)
  })
})
