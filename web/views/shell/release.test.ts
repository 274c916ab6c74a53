// @vitest-environment node
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterEach, describe, expect, it } from 'vitest'
import { checkLatestRelease, compareVersions, newerRelease } from './release'

describe('compareVersions', () => {
  it.each([
    ['0.4', '0.4.0', 0],
    ['0.4.0', '0.4.0', 0],
    ['0.4.1', '0.4.0', 1],
    ['0.10.0', '0.4.0', 1],
    ['0.3.9', '0.4.0', -1],
    ['1', '0.99.99', 1],
    ['0.4.x', '0.4.0', 0],
    ['0.4.1-beta', '0.4.0', 1],
    ['', '0.0.0', 0],
  ])('%s vs %s → %i', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected)
  })
})

describe('newerRelease', () => {
  const project = 'https://example.org/brushloom'
  it.each([
    [{ tag_name: 'v0.4.0', html_url: 'r' }, null],
    [{ tag_name: '0.4', html_url: 'r' }, null],
    [{ tag_name: 'v0.4.1', html_url: 'https://example.org/r/v0.4.1' }, { tag: 'v0.4.1', url: 'https://example.org/r/v0.4.1' }],
    [{ tag_name: '0.10.0' }, { tag: '0.10.0', url: 'https://example.org/brushloom/releases/latest' }],
    [{ tag_name: 'v' }, null],
    [{}, null],
    [null, null],
    ['text', null],
  ])('%o', (answer, expected) => {
    expect(newerRelease(answer, '0.4.0', project)).toEqual(expected)
  })
})

describe('checkLatestRelease against a local endpoint', () => {
  let server: Server | undefined
  afterEach(() => new Promise<void>((done) => (server ? server.close(() => done()) : done())))

  async function serve(status: number, body: string): Promise<{ url: string; accept: () => string | undefined }> {
    let accept: string | undefined
    server = createServer((request, response) => {
      accept = request.headers.accept
      response.writeHead(status, { 'content-type': 'application/json' })
      response.end(body)
    })
    await new Promise<void>((ready) => server!.listen(0, '127.0.0.1', ready))
    return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/latest`, accept: () => accept }
  }

  it('announces a newer release and sends the expected Accept header', async () => {
    const endpoint = await serve(200, JSON.stringify({ tag_name: 'v0.5.0', html_url: 'https://example.org/r' }))
    expect(await checkLatestRelease(endpoint.url, '0.4.13', '')).toEqual({ tag: 'v0.5.0', url: 'https://example.org/r' })
    expect(endpoint.accept()).toBe('application/vnd.github.v3+json')
  })

  it.each([
    ['an error status', 404, JSON.stringify({ tag_name: 'v9.0.0' })],
    ['a body that is not JSON', 200, '<html>'],
  ])('treats %s as no release', async (_name, status, body) => {
    const endpoint = await serve(status, body)
    expect(await checkLatestRelease(endpoint.url, '0.4.0', '')).toBeNull()
  })

  it('treats an unreachable endpoint and an empty setting as no release', async () => {
    const endpoint = await serve(200, '{}')
    await new Promise<void>((done) => server!.close(() => done()))
    server = undefined
    expect(await checkLatestRelease(endpoint.url, '0.4.0', '')).toBeNull()
    expect(await checkLatestRelease('', '0.4.0', '')).toBeNull()
  })
})
