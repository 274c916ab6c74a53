// An in-memory stand-in for the desktop host's command bridge, for page tests.
// It keeps tasks, settings and images the way the host does (documents with
// sorted members, content-derived image ids, failures as plain strings),
// records every call, and lets a test replace any command's behaviour.
import { vi } from 'vitest'
import type { HostBridge } from '../bridge/bridge'

export interface HostCall {
  command: string
  args: Record<string, unknown>
}

export type HostHandler = (args: Record<string, unknown>) => unknown

export interface FakeImageRow {
  id: string
  filePath: string
  source: string
  width: number | null
  height: number | null
  mimeType: string
  createdAt: number
}

// Thrown inside a handler to make the command fail with exactly this text.
export class HostFailure {
  readonly text: string
  constructor(text: string) {
    this.text = text
  }
}

const EXTENSIONS: Record<string, string> = {
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/jpg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
}

const MIME_BY_EXTENSION: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
}

// The host's own requests, not the page's: a test that watches the page's fetch never sees them.
const hostFetch: typeof fetch = globalThis.fetch.bind(globalThis)

type Json = null | boolean | number | string | Json[] | { [key: string]: Json }

// The host's JSON keeps object members sorted by key.
function sortedJson(value: unknown): Json {
  const plain = JSON.parse(JSON.stringify(value ?? null)) as Json
  const sort = (node: Json): Json => {
    if (Array.isArray(node)) return node.map(sort)
    if (node && typeof node === 'object') {
      return Object.fromEntries(
        Object.keys(node)
          .sort()
          .map((key) => [key, sort((node as Record<string, Json>)[key])]),
      )
    }
    return node
  }
  return sort(plain)
}

function argumentError(command: string, key: string): HostFailure {
  return new HostFailure(`invalid args \`${key}\` for command \`${command}\``)
}

function text(args: Record<string, unknown>, key: string, command: string): string {
  const value = args[key]
  if (typeof value !== 'string') throw argumentError(command, key)
  return value
}

function isInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value)
}

export function safeToken(value: string | null | undefined, fallback: string, maxLength: number): string {
  const replaced = Array.from(value ?? '', (char) => (/^[A-Za-z0-9_]$/.test(char) ? char : '-')).join('')
  const token = replaced.replace(/^-+|-+$/g, '').slice(0, maxLength)
  return token || fallback
}

function decodeBase64(payload: string): Uint8Array {
  const compact = payload.replace(/\s+/g, '')
  if (compact.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(compact)) {
    throw new HostFailure('base64 error: Invalid input length or symbol')
  }
  const binary = atob(compact)
  return Uint8Array.from(binary, (char) => char.charCodeAt(0))
}

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', bytes as BufferSource)
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('')
}

function parseImageDataUrl(dataUrl: string): { mimeType: string; extension: string; payload: string } {
  const comma = dataUrl.indexOf(',')
  if (comma < 0) throw new HostFailure('unsupported image data URL')
  const header = dataUrl.slice(0, comma)
  if (!header.startsWith('data:') || !header.endsWith(';base64')) throw new HostFailure('unsupported image data URL')
  const mimeType = header.slice(5, -7).toLowerCase()
  const extension = EXTENSIONS[mimeType]
  if (!extension) throw new HostFailure('unsupported image data URL')
  return { mimeType, extension, payload: dataUrl.slice(comma + 1).replace(/\s+/g, '') }
}

function sniffImageType(bytes: Uint8Array): string | undefined {
  const starts = (...values: number[]) => values.every((value, index) => bytes[index] === value)
  const ascii = (from: number, text: string) => [...text].every((char, index) => bytes[from + index] === char.charCodeAt(0))
  if (starts(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'image/png'
  if (starts(0xff, 0xd8, 0xff)) return 'image/jpeg'
  if (ascii(0, 'GIF87a') || ascii(0, 'GIF89a')) return 'image/gif'
  if (ascii(0, 'RIFF') && ascii(8, 'WEBP')) return 'image/webp'
  return undefined
}

export interface HeldCall {
  args: Record<string, unknown>
  release(): void
}

// Calls of a held command wait until the test releases them, which lets a
// test look at what the page does while answers are outstanding.
export class HeldCalls {
  readonly pending: HeldCall[] = []

  releaseAll(): void {
    for (const call of this.pending.splice(0)) call.release()
  }
}

// A stream of the bytes of `chunks`, one read each; `failure` makes the read
// after the last chunk fail with it instead of ending the stream.
export function byteStream(chunks: readonly string[], failure?: Error): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder()
  let next = 0
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (next < chunks.length) controller.enqueue(encoder.encode(chunks[next++]))
      else if (failure) controller.error(failure)
      else controller.close()
    },
  })
}

export class FakeHost implements HostBridge {
  readonly calls: HostCall[] = []
  readonly tasks = new Map<string, Json>()
  readonly settings = new Map<string, Json>()
  readonly images = new Map<string, FakeImageRow>()
  // File path to Base64 content.
  readonly files = new Map<string, string>()
  // Image and thumbnail addresses the page fetched, in order (see serveAddresses).
  readonly addressesFetched: string[] = []
  defaultImageDirectory = '/home/tester/Pictures/Brushloom Studio'
  backendBaseUrl = 'http://127.0.0.1:8788'
  backendToken = 'fake-service-token'
  pickedDirectory: string | null = null
  // Pictures the host saved into the Downloads folder, in order.
  readonly downloads: { fileName: string; imageId: string; taskId: string | null; metadataWritten: boolean }[] = []
  downloadsDirectory = '/home/tester/Downloads'
  now: () => number = () => Date.now()
  // How many documents one streamed piece of the history holds.
  historyPieceTasks = 50
  private readonly overrides = new Map<string, HostHandler>()
  private readonly holds = new Map<string, HeldCalls>()

  private readonly handlers: Record<string, HostHandler> = {
    get_all_tasks: () => this.newestFirst(),
    get_recent_tasks: (args) => {
      const limit = args.limit
      if (typeof limit !== 'number' || !Number.isInteger(limit) || limit < 0 || limit > 0x7fffffff) {
        throw new HostFailure(`invalid args \`limit\` for command \`get_recent_tasks\`: expected a count from 0 to 2147483647`)
      }
      return this.newestFirst().slice(0, limit)
    },
    get_tasks: (args) => {
      const ids = args.ids
      if (!Array.isArray(ids) || !ids.every((id) => typeof id === 'string')) throw argumentError('get_tasks', 'ids')
      const wanted = new Set(ids)
      return this.newestFirst().filter((task) => wanted.has((task as Record<string, Json>).id as string))
    },
    put_task: (args) => {
      const task = args.task as Record<string, unknown> | undefined
      if (!task || typeof task !== 'object' || Array.isArray(task) || typeof task.id !== 'string') {
        throw new HostFailure('path unavailable: task.id missing')
      }
      this.tasks.set(task.id, sortedJson(task))
      return null
    },
    delete_task: (args) => {
      this.tasks.delete(text(args, 'id', 'delete_task'))
      return null
    },
    clear_tasks: () => {
      this.tasks.clear()
      return null
    },
    get_settings: (args) => this.settings.get(text(args, 'key', 'get_settings')) ?? null,
    put_settings: (args) => {
      const key = text(args, 'key', 'put_settings')
      if (!('value' in args)) throw argumentError('put_settings', 'value')
      this.settings.set(key, sortedJson(args.value))
      return null
    },
    clear_settings: () => {
      this.settings.clear()
      return null
    },
    store_image_from_data_url: (args) => this.storeImage(args, 'store_image_from_data_url'),
    put_image_from_data_url: (args) => this.storeImage(args, 'put_image_from_data_url'),
    get_image: (args) => {
      const row = this.images.get(text(args, 'id', 'get_image'))
      return row ? { ...row } : null
    },
    get_all_images: () => [...this.images.values()].sort((a, b) => b.createdAt - a.createdAt).map((row) => ({ ...row })),
    get_unreferenced_images: () => {
      const named = new Set<unknown>()
      for (const task of this.tasks.values()) {
        const record = task as Record<string, unknown>
        for (const key of ['inputImageIds', 'outputImages', 'rawOutputImages']) {
          const ids = record[key]
          if (Array.isArray(ids)) for (const id of ids) named.add(id)
        }
        named.add(record.maskImageId)
      }
      return (this.handlers.get_all_images({}) as FakeImageRow[]).filter((row) => !named.has(row.id))
    },
    get_all_image_ids: () => [...this.images.keys()],
    read_image_data_url: (args) => {
      const filePath = text(args, 'filePath', 'read_image_data_url')
      const content = this.files.get(filePath)
      if (content === undefined) throw new HostFailure(`image not found: ${filePath}`)
      const extension = /\.([^./]+)$/.exec(filePath)?.[1]?.toLowerCase() ?? ''
      return `data:${MIME_BY_EXTENSION[extension] ?? 'image/png'};base64,${content}`
    },
    delete_image: (args) => {
      const id = text(args, 'id', 'delete_image')
      const row = this.images.get(id)
      if (row) this.files.delete(row.filePath)
      this.images.delete(id)
      return null
    },
    clear_images: () => {
      for (const row of this.images.values()) this.files.delete(row.filePath)
      this.images.clear()
      return null
    },
    get_default_image_directory: () => this.defaultImageDirectory,
    set_image_directory: (args) => {
      this.settings.set('imageDirectory', text(args, 'directory', 'set_image_directory'))
      return null
    },
    pick_image_directory: () => this.pickedDirectory,
    // Saves under a new name; the metadata goes in for an output of the named task only.
    save_image_download: (args) => {
      const imageId = text(args, 'imageId', 'save_image_download')
      const fileStem = text(args, 'fileStem', 'save_image_download')
      const taskId = args.taskId
      if (taskId !== null && typeof taskId !== 'string') throw argumentError('save_image_download', 'taskId')
      if (typeof args.withMetadata !== 'boolean') throw argumentError('save_image_download', 'withMetadata')
      const row = this.images.get(imageId)
      if (!row || !this.files.has(row.filePath)) throw new HostFailure(`image not found: ${imageId}`)
      const extension = row.mimeType === 'image/jpeg' ? 'jpeg' : (EXTENSIONS[row.mimeType] ?? 'png')
      let fileName = `${fileStem}.${extension}`
      for (let n = 1; this.downloads.some((saved) => saved.fileName === fileName); n += 1) {
        fileName = `${fileStem} (${n}).${extension}`
      }
      const task = taskId ? (this.tasks.get(taskId) as Record<string, unknown> | undefined) : undefined
      const names = (key: string) => Array.isArray(task?.[key]) && (task[key] as unknown[]).includes(imageId)
      const metadataWritten = args.withMetadata && (names('outputImages') || names('rawOutputImages'))
      this.downloads.push({ fileName, imageId, taskId, metadataWritten })
      return { path: `${this.downloadsDirectory}/${fileName}`, fileName, metadataWritten }
    },
    ensure_backend_service: () => ({ baseUrl: this.backendBaseUrl, token: this.backendToken }),
    // As the host: the output is fetched from the service (with the token) and stored, the type
    // from its first bytes or the answer's media type; only ids the service could have made pass.
    store_service_output: async (args) => {
      const jobId = text(args, 'jobId', 'store_service_output')
      if (!/^[A-Za-z0-9_-]{1,128}$/.test(jobId)) throw argumentError('store_service_output', 'jobId')
      if (!isInteger(args.index) || args.index < 0) throw argumentError('store_service_output', 'index')
      const request = args.request as Record<string, unknown> | undefined
      if (!request || typeof request !== 'object') throw argumentError('store_service_output', 'request')
      const response = await hostFetch(`${this.backendBaseUrl.trim().replace(/\/+$/, '')}/api/images/jobs/${jobId}/images/${args.index}`, {
        headers: { 'X-Brushloom-Token': this.backendToken },
      })
      if (!response.ok) throw new HostFailure(`HTTP ${response.status}`)
      const bytes = new Uint8Array(await response.arrayBuffer())
      const declared = (response.headers.get('content-type') ?? '').split(';')[0].trim()
      const type = sniffImageType(bytes) ?? (EXTENSIONS[declared] ? declared : undefined)
      if (!type) throw new HostFailure('unsupported image: not a PNG, JPEG, WebP or GIF')
      const dataUrl = `data:${type};base64,${btoa(Array.from(bytes, (byte) => String.fromCharCode(byte)).join(''))}`
      return this.storeImage({ request: { ...request, dataUrl } }, 'store_service_output')
    },
    // Stands in for the pixel work: a new generated image whose content names
    // its three inputs and the format, stored like any other.
    composite_masked_output: async (args) => {
      const ids = ['targetImageId', 'maskImageId', 'outputImageId'].map((key) => text(args, key, 'composite_masked_output'))
      const format = text(args, 'format', 'composite_masked_output')
      const type = { png: 'image/png', jpeg: 'image/jpeg', webp: 'image/webp' }[format]
      if (!type) throw argumentError('composite_masked_output', 'format')
      for (const [index, id] of ids.entries()) {
        if (!this.images.has(id)) throw new HostFailure(`找不到${['原图', '遮罩', '服务商输出'][index]}（${id}）`)
      }
      const content = `composite:${ids.join('|')}:${format}:${String(args.compression ?? null)}`
      return this.storeImage(
        { request: { dataUrl: `data:${type};base64,${btoa(content)}`, source: 'generated', directory: args.directory } },
        'composite_masked_output',
      )
    },
  }

  private newestFirst(): Json[] {
    return [...this.tasks.values()]
      .map((task, order) => ({ task, order }))
      .sort((a, b) => this.taskCreatedAt(b.task) - this.taskCreatedAt(a.task) || a.order - b.order)
      .map(({ task }) => task)
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    // Picture bytes: the bridge sends the Blob itself, the other members go beside it.
    if (command === 'store_image_bytes') return this.storeBytes(args)
    // The history comes as a stream of bytes, not as JSON.
    if (command === 'stream_task_history') return this.streamHistory()
    // The host only ever sees JSON.
    const received = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>
    this.calls.push({ command, args: received })
    const held = this.holds.get(command)
    if (held) await new Promise<void>((release) => held.pending.push({ args: received, release }))
    const handler = this.overrides.get(command) ?? this.handlers[command]
    try {
      if (!handler) throw new HostFailure(`command ${command} not found`)
      const answer = await handler(received)
      return answer === undefined ? null : JSON.parse(JSON.stringify(answer))
    } catch (failure) {
      if (failure instanceof HostFailure) throw failure.text
      throw failure instanceof Error ? failure.message : String(failure)
    }
  }

  // Replaces a command's behaviour until restore(); the handler may be async.
  on(command: string, handler: HostHandler): this {
    this.overrides.set(command, handler)
    return this
  }

  // The built-in behaviour of a command, for overrides that only change some calls.
  callDefault(command: string, args: Record<string, unknown>): unknown {
    const handler = this.handlers[command]
    if (!handler) throw new HostFailure(`command ${command} not found`)
    return handler(args)
  }

  fail(command: string, failureText: string): this {
    return this.on(command, () => {
      throw new HostFailure(failureText)
    })
  }

  hold(command: string): HeldCalls {
    const held = new HeldCalls()
    this.holds.set(command, held)
    return held
  }

  // Stops holding new calls; calls already held still wait for their release.
  unhold(command: string): this {
    this.holds.delete(command)
    return this
  }

  restore(command?: string): this {
    if (command) this.overrides.delete(command)
    else this.overrides.clear()
    return this
  }

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args)
  }

  commands(): string[] {
    return this.calls.map((call) => call.command)
  }

  clearCalls(): void {
    this.calls.length = 0
  }

  // Makes the page run as the desktop shell's own page: its origin is the app's
  // and `fetch` answers the image and thumbnail addresses from the stored files
  // (a thumbnail is the file itself here), 404 for an unknown id or a missing
  // file, like the host. Every other address goes to the real fetch. Undone
  // with the other stubbed globals after each test.
  serveAddresses(): this {
    const realFetch = globalThis.fetch
    vi.stubGlobal('location', { ...globalThis.location, origin: 'brushloom://localhost' })
    vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
      const address = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url
      const match = /^brushloom:\/\/localhost\/__(images|thumbnails)__\/([^/?#]+)$/.exec(address)
      if (!match) return realFetch(input, init)
      this.addressesFetched.push(address)
      const row = this.images.get(decodeURIComponent(match[2]))
      const content = row ? this.files.get(row.filePath) : undefined
      if (!row || content === undefined) return new Response('not found', { status: 404 })
      return new Response(decodeBase64(content).buffer as ArrayBuffer, { headers: { 'content-type': row.mimeType } })
    })
    return this
  }

  // The history as the host streams it: pieces of `historyPieceTasks`
  // documents, one JSON array a line, then the end line with their count.
  historyLines(tasks: readonly unknown[] = this.newestFirst()): string[] {
    const lines: string[] = []
    for (let start = 0; start < tasks.length; start += this.historyPieceTasks) {
      lines.push(`${JSON.stringify(tasks.slice(start, start + this.historyPieceTasks))}\n`)
    }
    lines.push(`${JSON.stringify({ end: tasks.length })}\n`)
    return lines
  }

  // The snapshot is taken when the stream opens (after a held call is released).
  // An override answers the stream itself (see byteStream) or throws.
  private async streamHistory(): Promise<unknown> {
    const command = 'stream_task_history'
    this.calls.push({ command, args: {} })
    const held = this.holds.get(command)
    if (held) await new Promise<void>((release) => held.pending.push({ args: {}, release }))
    try {
      const override = this.overrides.get(command)
      if (override) return await override({})
      return byteStream(this.historyLines())
    } catch (failure) {
      if (failure instanceof HostFailure) throw failure.text
      throw failure instanceof Error ? failure.message : String(failure)
    }
  }

  // Puts an image straight into the store, as an earlier session would have.
  async addImage(
    dataUrl: string,
    options: { id?: string; source?: string; width?: number | null; height?: number | null; createdAt?: number } = {},
  ): Promise<FakeImageRow> {
    const row = (await this.handlers.store_image_from_data_url({
      request: { dataUrl, source: options.source ?? 'upload', imageId: options.id, createdAt: options.createdAt },
    })) as FakeImageRow
    const stored = this.images.get(row.id) as FakeImageRow
    stored.width = options.width ?? null
    stored.height = options.height ?? null
    return { ...stored }
  }

  private taskCreatedAt(task: Json): number {
    const createdAt = (task as Record<string, Json>).createdAt
    return isInteger(createdAt) ? createdAt : 0
  }

  // As the host: the type from the bytes' first bytes, else (fake pictures carry no real header)
  // the Blob's own type when it is one the store takes. The call is recorded with the Blob's size
  // and type in place of its bytes.
  private async storeBytes(args: Record<string, unknown>): Promise<unknown> {
    const { body, ...fields } = args ?? {}
    const received = JSON.parse(JSON.stringify(fields)) as Record<string, unknown>
    if (body instanceof Blob) received.body = { size: body.size, type: body.type }
    this.calls.push({ command: 'store_image_bytes', args: received })
    const held = this.holds.get('store_image_bytes')
    if (held) await new Promise<void>((release) => held.pending.push({ args: received, release }))
    const override = this.overrides.get('store_image_bytes')
    try {
      if (override) return JSON.parse(JSON.stringify((await override({ ...received, body })) ?? null))
      if (!(body instanceof Blob)) throw new HostFailure('invalid args for command `store_image_bytes`: `body` must be a Blob')
      const bytes = new Uint8Array(await body.arrayBuffer())
      const type = sniffImageType(bytes) ?? (EXTENSIONS[body.type] ? body.type : undefined)
      if (!type) throw new HostFailure('unsupported image: not a PNG, JPEG, WebP or GIF')
      const dataUrl = `data:${type};base64,${btoa(Array.from(bytes, (byte) => String.fromCharCode(byte)).join(''))}`
      return { ...(await this.storeImage({ request: { ...received, body: undefined, dataUrl } }, 'store_image_bytes')) }
    } catch (failure) {
      if (failure instanceof HostFailure) throw failure.text
      throw failure instanceof Error ? failure.message : String(failure)
    }
  }

  private async storeImage(args: Record<string, unknown>, command: string): Promise<FakeImageRow> {
    const request = args.request as Record<string, unknown> | undefined
    if (!request || typeof request !== 'object') throw argumentError(command, 'request')
    if (typeof request.dataUrl !== 'string' || typeof request.source !== 'string') throw argumentError(command, 'request')
    for (const key of ['index', 'createdAt', 'width', 'height']) {
      if (request[key] != null && !isInteger(request[key])) throw argumentError(command, 'request')
    }
    const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== ''
    const configured = this.settings.get('imageDirectory')
    const directory = nonBlank(request.directory)
      ? request.directory
      : nonBlank(configured)
        ? configured
        : this.defaultImageDirectory
    const { mimeType, extension, payload } = parseImageDataUrl(request.dataUrl)
    const bytes = decodeBase64(payload)
    const id = nonBlank(request.imageId) ? request.imageId : await sha256Hex(bytes)
    const createdAt = isInteger(request.createdAt) ? request.createdAt : this.now()
    const position = String(isInteger(request.index) ? request.index + 1 : 1).padStart(2, '0')
    const taskToken = safeToken(typeof request.taskId === 'string' ? request.taskId : null, 'task', 8)
    const fileName = `${createdAt}_${taskToken}_${position}_${safeToken(id, 'image', 12)}.${extension}`
    const filePath = `${directory}/${fileName}`
    this.files.set(filePath, payload)
    const record: FakeImageRow = {
      id,
      filePath,
      source: request.source,
      width: isInteger(request.width) ? request.width : null,
      height: isInteger(request.height) ? request.height : null,
      mimeType,
      createdAt,
    }
    const existing = this.images.get(id)
    this.images.set(
      id,
      existing
        ? {
            ...record,
            createdAt: existing.createdAt,
            width: record.width ?? existing.width,
            height: record.height ?? existing.height,
          }
        : record,
    )
    return record
  }
}

export function installFakeHost(host: FakeHost = new FakeHost()): FakeHost {
  window.__BRUSHLOOM_HOST__ = host
  return host
}

export function removeFakeHost(): void {
  if (typeof window !== 'undefined') delete window.__BRUSHLOOM_HOST__
}

// A small Base64 data URL with distinct content per label, for tests that do
// not look at pixels.
export function fakeImageDataUrl(label: string, type = 'image/png'): string {
  const bytes = new TextEncoder().encode(label)
  return `data:${type};base64,${btoa(String.fromCharCode(...bytes))}`
}
