// A stand-in for the local generation service on a real loopback socket, for
// page tests that use the real `fetch`. It parses multipart bodies itself, so
// tests see the field order, file names and media types exactly as sent.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'

export interface MultipartPart {
  name: string
  filename?: string
  contentType?: string
  // Text fields carry `value`; file parts carry `bytes`.
  value?: string
  bytes?: Buffer
}

export interface ServiceRequest {
  method: string
  path: string
  headers: IncomingMessage['headers']
  body: Buffer
  json?: unknown
  parts?: MultipartPart[]
}

export interface ServiceAnswer {
  status?: number
  json?: unknown
  // A raw body instead of JSON.
  text?: string
  bytes?: Uint8Array
  contentType?: string
}

export interface FakeJob {
  id: string
  form: MultipartPart[]
  polls: number
  deleted: boolean
}

export type PollResponder = (job: FakeJob) => ServiceAnswer
export type RouteHandler = (request: ServiceRequest) => ServiceAnswer | Promise<ServiceAnswer>

// A real 1×1 PNG.
export const PNG_1X1_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='

function headerParameter(header: string, name: string): string | undefined {
  const match = new RegExp(`;\\s*${name}="([^"]*)"`, 'i').exec(header) ?? new RegExp(`;\\s*${name}=([^;]+)`, 'i').exec(header)
  return match?.[1]
}

// RFC 7578 form data: parts between "--boundary" lines, each with its own
// headers, a blank line and the content up to the CRLF before the next boundary.
export function parseMultipart(contentType: string, body: Buffer): MultipartPart[] {
  const boundary = headerParameter(contentType, 'boundary')
  if (!boundary) throw new Error(`no boundary in ${contentType}`)
  const delimiter = Buffer.from(`--${boundary}`)
  const parts: MultipartPart[] = []
  let start = body.indexOf(delimiter)
  if (start < 0) throw new Error('no opening boundary')
  for (;;) {
    const afterDelimiter = start + delimiter.length
    if (body.subarray(afterDelimiter, afterDelimiter + 2).toString() === '--') break
    const headersStart = afterDelimiter + 2
    const headersEnd = body.indexOf('\r\n\r\n', headersStart)
    if (headersEnd < 0) throw new Error('unterminated part headers')
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delimiter]), headersEnd)
    if (next < 0) throw new Error('no closing boundary')
    const headers = new Map<string, string>()
    for (const line of body.subarray(headersStart, headersEnd).toString('utf8').split('\r\n')) {
      const colon = line.indexOf(':')
      if (colon > 0) headers.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim())
    }
    const disposition = headers.get('content-disposition') ?? ''
    const content = body.subarray(headersEnd + 4, next)
    const part: MultipartPart = { name: headerParameter(disposition, 'name') ?? '' }
    const filename = headerParameter(disposition, 'filename')
    if (filename !== undefined) {
      part.filename = filename
      part.contentType = headers.get('content-type')
      part.bytes = Buffer.from(content)
    } else {
      part.value = content.toString('utf8')
    }
    parts.push(part)
    start = next + 2
  }
  return parts
}

export function succeededJob(images: { base64: string; mediaType?: string }[], revisedPrompts?: string[]): ServiceAnswer {
  const result: Record<string, unknown> = { images }
  if (revisedPrompts) result.revisedPrompts = revisedPrompts
  return { json: { status: 'succeeded', result } }
}

export class FakeService {
  readonly requests: ServiceRequest[] = []
  readonly jobs = new Map<string, FakeJob>()
  readonly profiles = new Map<string, Record<string, unknown>>()
  // What a poll of a live job answers; by default it succeeds with one PNG.
  respondToPoll: PollResponder = () => succeededJob([{ base64: PNG_1X1_BASE64, mediaType: 'image/png' }])
  url = ''
  private readonly server: Server
  private readonly overrides: { method: string; path: string | RegExp; handler: RouteHandler }[] = []
  private readonly waiters: { predicate: (request: ServiceRequest) => boolean; resolve: (request: ServiceRequest) => void }[] = []
  private jobSerial = 0
  private profileSerial = 0

  constructor() {
    this.server = createServer((req, res) => void this.handle(req, res))
  }

  async start(): Promise<this> {
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve))
    this.url = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`
    return this
  }

  async close(): Promise<void> {
    this.server.closeAllConnections()
    await new Promise<void>((resolve) => this.server.close(() => resolve()))
  }

  // Answers one route with the handler instead of the default behaviour.
  on(method: string, path: string | RegExp, handler: RouteHandler): this {
    this.overrides.unshift({ method, path, handler })
    return this
  }

  requestsTo(method: string, path: string | RegExp): ServiceRequest[] {
    return this.requests.filter((request) => request.method === method && matches(path, request.path))
  }

  // Resolves with the `index`-th request (0-based) of that method and path,
  // already received or still to come. Waiting on socket events rather than
  // timers keeps this usable under fake timers.
  waitForRequest(method: string, path: string | RegExp, index = 0): Promise<ServiceRequest> {
    const predicate = (request: ServiceRequest) => request.method === method && matches(path, request.path)
    const seen = this.requests.filter(predicate)
    if (seen.length > index) return Promise.resolve(seen[index])
    let remaining = index - seen.length
    return new Promise((resolve) => {
      this.waiters.push({
        predicate: (request) => predicate(request) && remaining-- === 0,
        resolve,
      })
    })
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const chunks: Buffer[] = []
    for await (const chunk of req) chunks.push(chunk as Buffer)
    const body = Buffer.concat(chunks)
    const path = new URL(req.url ?? '/', 'http://service').pathname
    const request: ServiceRequest = { method: req.method ?? 'GET', path, headers: req.headers, body }
    const type = String(req.headers['content-type'] ?? '')
    let answer: ServiceAnswer
    try {
      if (type.startsWith('multipart/form-data')) request.parts = parseMultipart(type, body)
      else if (type.startsWith('application/json') && body.length > 0) request.json = JSON.parse(body.toString('utf8'))
      this.requests.push(request)
      for (const waiter of this.waiters.slice()) {
        if (waiter.predicate(request)) {
          this.waiters.splice(this.waiters.indexOf(waiter), 1)
          waiter.resolve(request)
        }
      }
      const override = this.overrides.find((route) => route.method === request.method && matches(route.path, path))
      answer = override ? await override.handler(request) : this.defaultAnswer(request)
    } catch (error) {
      answer = { status: 500, json: { error: { message: String(error) } } }
    }
    if (res.destroyed) return
    const content = answer.bytes ?? answer.text ?? JSON.stringify(answer.json ?? {})
    res.writeHead(answer.status ?? 200, { 'content-type': answer.contentType ?? 'application/json' })
    res.end(content)
  }

  private defaultAnswer(request: ServiceRequest): ServiceAnswer {
    const { method, path } = request
    if (path === '/api/provider-profiles') {
      if (method === 'GET') return { json: { profiles: [...this.profiles.values()] } }
      if (method === 'POST') {
        this.profileSerial += 1
        const profile = this.profileOf(`profile-${this.profileSerial}`, request.json)
        this.profiles.set(profile.id as string, profile)
        return { status: 201, json: { profile } }
      }
    }
    const profileMatch = /^\/api\/provider-profiles\/([^/]+)$/.exec(path)
    if (profileMatch) {
      const id = decodeURIComponent(profileMatch[1])
      const existing = this.profiles.get(id)
      if (!existing) return { status: 404, json: { error: { message: `服务商配置不存在：${id}` } } }
      if (method === 'PUT') {
        const updated = { ...existing, ...this.profileOf(id, request.json, existing.hasApiKey === true) }
        this.profiles.set(id, updated)
        return { json: { profile: updated } }
      }
      if (method === 'DELETE') {
        this.profiles.delete(id)
        return { json: { ok: true, id } }
      }
    }
    if (path === '/api/images/generate' && method === 'POST') {
      this.jobSerial += 1
      const job: FakeJob = { id: `job ${this.jobSerial}`, form: request.parts ?? [], polls: 0, deleted: false }
      this.jobs.set(job.id, job)
      return { status: 202, json: { jobId: job.id, status: 'queued' } }
    }
    const jobMatch = /^\/api\/images\/jobs\/([^/]+)$/.exec(path)
    if (jobMatch) {
      const job = this.jobs.get(decodeURIComponent(jobMatch[1]))
      if (!job || job.deleted) return { status: 404, json: { error: { message: '生成任务不存在或已过期' } } }
      if (method === 'GET') {
        job.polls += 1
        return this.respondToPoll(job)
      }
      if (method === 'DELETE') {
        job.deleted = true
        return { json: { ok: true, id: job.id } }
      }
    }
    return { status: 404, json: { error: { message: `no route ${method} ${path}` } } }
  }

  private profileOf(id: string, body: unknown, hadKey = false): Record<string, unknown> {
    const source = (body ?? {}) as Record<string, unknown>
    const apiKey = typeof source.apiKey === 'string' ? source.apiKey : ''
    return {
      id,
      name: source.name,
      type: source.type,
      baseUrl: source.baseUrl,
      model: source.model,
      mode: source.mode,
      hasApiKey: hadKey || apiKey !== '',
    }
  }
}

function matches(pattern: string | RegExp, path: string): boolean {
  return typeof pattern === 'string' ? pattern === path : pattern.test(path)
}

export async function startFakeService(): Promise<FakeService> {
  return new FakeService().start()
}

// Text fields in order, as [name, value] pairs.
export function formFields(parts: readonly MultipartPart[]): [string, string][] {
  return parts.filter((part) => part.value !== undefined).map((part) => [part.name, part.value as string])
}

// File parts in order, as {name, filename, contentType, size}.
export function formFiles(parts: readonly MultipartPart[]) {
  return parts
    .filter((part) => part.bytes !== undefined)
    .map((part) => ({ name: part.name, filename: part.filename, contentType: part.contentType, size: part.bytes?.length }))
}
