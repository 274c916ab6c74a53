// The image provider the end-to-end tests point their profiles at: an HTTP server on loopback
// that keeps every request it gets, in order, and answers what its test file tells it to.
//
//   const provider = await startFakeProvider((request) => ({ json: openaiImages([png]) }))
//   profile baseUrl: provider.openaiUrl (…/v1) or provider.origin (Gemini)
//   provider.requests.find((r) => r.url === '/v1/images/edits').field('prompt')
//   await provider.close()
import { createServer } from 'node:http'

// Standard OpenAI images answer: one `b64_json` per picture. `extra(index)` adds fields to one entry.
export function openaiImages(pictures, extra = () => ({})) {
  return { created: 1, data: pictures.map((picture, index) => ({ b64_json: base64(picture), ...extra(index) })) }
}

// Gemini generateContent answer with one inline PNG.
export function geminiImage(picture) {
  return { candidates: [{ content: { parts: [{ inlineData: { mimeType: 'image/png', data: base64(picture) } }] } }] }
}

const base64 = (picture) => (Buffer.isBuffer(picture) ? picture.toString('base64') : picture)

function headerParameter(header, name) {
  return (new RegExp(`;\\s*${name}="([^"]*)"`, 'i').exec(header) ?? new RegExp(`;\\s*${name}=([^;]+)`, 'i').exec(header))?.[1]
}

// One request as the provider received it.
export class ProviderRequest {
  constructor(req, bytes) {
    this.method = req.method
    this.url = req.url
    this.auth = req.headers.authorization
    this.type = String(req.headers['content-type'] ?? '')
    this.bytes = bytes
  }

  json() {
    return JSON.parse(this.bytes.toString('utf8'))
  }

  // Every part of a multipart body, in the order sent: {name, filename?, type?, bytes}.
  parts() {
    const boundary = headerParameter(this.type, 'boundary')
    if (!boundary) throw new Error(`not a multipart request: ${this.type || 'no content type'}`)
    const delimiter = Buffer.from(`\r\n--${boundary}`)
    // The first delimiter has no line break before it.
    let at = this.bytes.indexOf(delimiter.subarray(2))
    const parts = []
    while (at >= 0) {
      // Past "--boundary" and its line break.
      const headersStart = at + delimiter.length
      if (this.bytes.subarray(headersStart - 2, headersStart).toString() === '--') break
      const headersEnd = this.bytes.indexOf('\r\n\r\n', headersStart)
      const next = this.bytes.indexOf(delimiter, headersEnd + 4)
      if (headersEnd < 0 || next < 0) throw new Error('a multipart body cut short')
      const head = this.bytes.subarray(headersStart, headersEnd).toString('utf8')
      const disposition = /content-disposition:([^\r\n]*)/i.exec(head)?.[1] ?? ''
      parts.push({
        name: headerParameter(disposition, 'name'),
        filename: headerParameter(disposition, 'filename'),
        type: /content-type:\s*([^\r\n]+)/i.exec(head)?.[1],
        bytes: this.bytes.subarray(headersEnd + 4, next),
      })
      at = next + 2
    }
    return parts
  }

  // The text of the multipart field `name`, or null when it was not sent.
  field(name) {
    const part = this.parts().find((p) => p.name === name && p.filename === undefined)
    return part ? part.bytes.toString('utf8') : null
  }

  // The file parts, in order.
  files() {
    return this.parts().filter((p) => p.filename !== undefined)
  }
}

// `answer(request)` gives `{ status = 200, json }`; the body goes out as JSON.
export async function startFakeProvider(answer) {
  const requests = []
  const server = createServer((req, res) => {
    const chunks = []
    req.on('data', (chunk) => chunks.push(chunk))
    req.on('end', () => {
      const request = new ProviderRequest(req, Buffer.concat(chunks))
      requests.push(request)
      let reply
      try {
        reply = answer(request)
      } catch (error) {
        reply = { status: 500, json: { error: { message: `fake provider: ${error.message}` } } }
      }
      res.statusCode = reply.status ?? 200
      res.setHeader('content-type', 'application/json')
      res.end(JSON.stringify(reply.json))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const origin = `http://127.0.0.1:${server.address().port}`
  return {
    origin,
    openaiUrl: `${origin}/v1`,
    requests,
    // The addresses asked since `from` (an earlier requests.length), for failure messages.
    urls: (from = 0) => requests.slice(from).map((request) => request.url),
    // The service keeps its connections alive; they are cut, not waited for.
    close: () =>
      new Promise((resolve) => {
        server.close(resolve)
        server.closeAllConnections()
      }),
  }
}
