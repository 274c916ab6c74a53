import { afterEach, describe, expect, test, vi } from 'vitest'
import { byteStream, installFakeHost, removeFakeHost } from '../test/fakeHost'
import { HISTORY_CUT_SHORT_TEXT, HISTORY_TAKE_EVERY_MS, readTaskHistory } from './historyStream'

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

// The host's answer as the bridge hands it over: zlib bytes, inflated on the way.
async function deflated(lines: readonly string[]): Promise<Uint8Array> {
  const compressed = (byteStream(lines) as ReadableStream<BufferSource>).pipeThrough(new CompressionStream('deflate'))
  return new Uint8Array(await new Response(compressed).arrayBuffer())
}

function inflating(bytes: Uint8Array): ReadableStream<Uint8Array> {
  const source = new ReadableStream<BufferSource>({
    start(controller) {
      // In a few chunks, as a socket delivers them.
      const step = Math.max(1, Math.ceil(bytes.length / 5))
      for (let at = 0; at < bytes.length; at += step) controller.enqueue(bytes.slice(at, at + step))
      controller.close()
    },
  })
  return source.pipeThrough(new DecompressionStream('deflate'))
}

describe('readTaskHistory over the compressed answer', () => {
  const lines = [
    `${JSON.stringify([{ id: 't0', prompt: '中文'.repeat(50) }, { id: 't1' }])}\n`,
    `${JSON.stringify([{ id: 't2', prompt: 'p'.repeat(300) }])}\n`,
    `${JSON.stringify({ end: 3 })}\n`,
  ]

  test('reads the whole history once inflated', async () => {
    const bytes = await deflated(lines)
    installFakeHost().on('stream_task_history', () => inflating(bytes))
    const ids: string[] = []
    await expect(readTaskHistory((part) => void ids.push(...part.map((task) => (task as { id: string }).id)))).resolves.toBe(3)
    expect(ids).toEqual(['t0', 't1', 't2'])
  })

  // Cut anywhere before its end, the answer is refused: the end line is missing, a line is left
  // half, or the decoder fails on an unfinished stream. Nothing cut short ever resolves.
  test('refuses every answer cut short', async () => {
    const bytes = await deflated(lines)
    const host = installFakeHost()
    for (let cut = 0; cut < bytes.length - 4; cut += Math.max(1, Math.floor(bytes.length / 40))) {
      host.on('stream_task_history', () => inflating(bytes.slice(0, cut)))
      await expect(readTaskHistory(() => undefined), `cut at ${cut} of ${bytes.length}`).rejects.toThrow(HISTORY_CUT_SHORT_TEXT)
    }
  })
})
