// The whole history as the host streams it: lines of text, each a JSON array
// of task documents (newest first), then one last line {"end":N} with the
// number of documents sent. The lines are parsed as they arrive, a slice of
// work at a time, so the window keeps painting and taking input while tens of
// megabytes come in. Only a stream that ends with its end line, whose count
// matches, is the whole history; anything else is refused as cut short.
import { HostError, invokeHost } from './host'

export const HISTORY_STREAM_COMMAND = 'stream_task_history'
export const HISTORY_CUT_SHORT_TEXT = '历史记录读取中断'

// Parsing stops for a turn of the event loop after this long, so a frame is
// never held up by more than about this much of it.
export const HISTORY_SLICE_MS = 8

// Hands the documents read so far to the page at most this often, and only
// once at least as many wait as were handed over before: each hand-over merges
// into the store and redraws the gallery at a cost that grows with the whole
// list, so with parts that double the whole history costs about two such
// redraws rather than one per part.
export const HISTORY_TAKE_EVERY_MS = 120

function cutShort(detail?: string): HostError {
  return new HostError(HISTORY_STREAM_COMMAND, detail ? `${HISTORY_CUT_SHORT_TEXT}：${detail}` : HISTORY_CUT_SHORT_TEXT)
}

// A turn of the event loop: the page may paint and handle input before the
// next slice. A message, not a timer: chained timers are held back to 4 ms each.
function nextTurn(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel()
    channel.port1.onmessage = () => {
      channel.port1.close()
      resolve()
    }
    channel.port2.postMessage(null)
  })
}

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

// Reads the whole history and hands it to `take` in parts, in order. Resolves
// with the number of documents once the end line has come and `take` has
// had them all; rejects (a HostError) on a stream cut short, a read error, a
// damaged line, or an error line from the host.
export async function readTaskHistory(take: (tasks: unknown[]) => Promise<void> | void): Promise<number> {
  const body = await invokeHost<ReadableStream<Uint8Array>>(HISTORY_STREAM_COMMAND)
  if (!body || typeof (body as ReadableStream<Uint8Array>).getReader !== 'function') throw cutShort('no stream')
  const reader = body.getReader()
  const decoder = new TextDecoder()
  let text = ''
  let received = 0
  let ended: number | null = null
  let pending: unknown[] = []
  let handed = 0
  let lastTake = performance.now()
  let sliceStart = performance.now()

  const handOver = async () => {
    if (pending.length === 0) return
    const part = pending
    pending = []
    handed += part.length
    await take(part)
    lastTake = performance.now()
  }

  // Parses every whole line in `text`, yielding between slices.
  const parseLines = async () => {
    let start = 0
    for (let newline = text.indexOf('\n'); newline >= 0; newline = text.indexOf('\n', start)) {
      const line = text.slice(start, newline)
      start = newline + 1
      if (ended !== null) throw cutShort('data after the end')
      let value: unknown
      try {
        value = JSON.parse(line)
      } catch {
        throw cutShort('damaged line')
      }
      if (Array.isArray(value)) {
        received += value.length
        for (const task of value) pending.push(task)
      } else if (value && typeof value === 'object' && typeof (value as { end?: unknown }).end === 'number') {
        ended = (value as { end: number }).end
      } else if (value && typeof value === 'object' && typeof (value as { error?: unknown }).error === 'string') {
        throw new HostError(HISTORY_STREAM_COMMAND, (value as { error: string }).error)
      } else {
        throw cutShort('damaged line')
      }
      if (pending.length >= handed && performance.now() - lastTake >= HISTORY_TAKE_EVERY_MS) await handOver()
      if (performance.now() - sliceStart >= HISTORY_SLICE_MS) {
        await nextTurn()
        sliceStart = performance.now()
      }
    }
    text = text.slice(start)
  }

  try {
    for (;;) {
      let chunk: ReadableStreamReadResult<Uint8Array>
      try {
        chunk = await reader.read()
      } catch (error) {
        throw cutShort(describe(error))
      }
      sliceStart = performance.now()
      if (chunk.done) break
      text += decoder.decode(chunk.value, { stream: true })
      await parseLines()
    }
    text += decoder.decode()
    await parseLines()
    if (text !== '' || ended === null || ended !== received) throw cutShort()
    await handOver()
    return received
  } catch (error) {
    // Nothing more is wanted from a stream that went wrong.
    reader.cancel().catch(() => undefined)
    throw error
  } finally {
    reader.releaseLock()
  }
}
