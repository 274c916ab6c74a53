// @vitest-environment node
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { installFakeHost, removeFakeHost, type FakeHost } from '../test/fakeHost'
import {
  formFields,
  formFiles,
  PNG_1X1_BASE64,
  startFakeService,
  succeededJob,
  type FakeService,
  type ServiceAnswer,
} from '../test/fakeService'
import { nextMacrotask, untilTimersPending, useNodeWindow } from '../test/pageGlobals'
import { blobToPngBlob } from './images'
import {
  createProviderProfile,
  deleteProviderProfile,
  generateImages,
  GENERATE_PATH,
  IMAGE_INCOMPLETE_TEXT,
  listProviderProfiles,
  POLL_INTERVAL_MS,
  readErrorText,
  NO_SERVICE_ADDRESS_TEXT,
  resolveService,
  resolveServiceUrl,
  updateProviderProfile,
  type GenerationRequest,
} from './serviceClient'
import { defaultParams, normalizeSettings, type GenerationParams } from './settings'

// Canvas work has its own browser tests; here the redraw is a recorded stand-in
// that returns a PNG.
vi.mock('./images', async (importOriginal) => {
  const original = await importOriginal<typeof import('./images')>()
  return {
    ...original,
    blobToPngBlob: vi.fn(async (blob: Blob) => new Blob(['redrawn:', blob], { type: 'image/png' })),
  }
})

const MIB = 1_048_576

// What a list of blobs holds: each one's type and bytes as Base64.
async function contentOf(blobs: readonly Blob[]) {
  return Promise.all(
    blobs.map(async (blob) => ({
      type: blob.type,
      base64: btoa(Array.from(new Uint8Array(await blob.arrayBuffer()), (byte) => String.fromCharCode(byte)).join('')),
    })),
  )
}
const JOBS = /^\/api\/images\/jobs\//

let service: FakeService
let host: FakeHost

beforeEach(async () => {
  useNodeWindow()
  service = await startFakeService()
  host = installFakeHost()
  host.backendBaseUrl = `${service.url}/`
  vi.mocked(blobToPngBlob).mockClear()
})

afterEach(async () => {
  await service.close()
})

const file = (type: string, text: string) => new Blob([text], { type })

function settingsFor(type: 'openai' | 'gemini', extra: Record<string, unknown> = {}) {
  return normalizeSettings({
    backendBaseUrl: 'http://127.0.0.1:1',
    apiMaxRetries: 2,
    profiles: [{ id: 'p 1', name: 'Relay', type, model: 'm', hasApiKey: true }],
    activeProfileId: 'p 1',
    ...extra,
  })
}

function request(overrides: Partial<GenerationRequest> = {}, params: Partial<GenerationParams> = {}): GenerationRequest {
  return {
    settings: settingsFor('openai'),
    prompt: 'a fox [image 1]',
    params: { ...defaultParams, ...params },
    inputImages: [],
    mask: null,
    ...overrides,
  }
}

// Runs a generation to its end, stepping the poll timer whenever it is armed.
async function generateAtOnce(req: GenerationRequest) {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  let settled = false
  const run = generateImages(req)
  run.then(
    () => (settled = true),
    () => (settled = true),
  )
  const deadline = performance.now() + 5000
  while (!settled && performance.now() < deadline) {
    await nextMacrotask()
    if (vi.getTimerCount() > 0) await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS)
  }
  return run
}

describe('resolveServiceUrl', () => {
  test('uses the host answer without trailing slashes', async () => {
    host.backendBaseUrl = ' http://127.0.0.1:9123// '
    expect(await resolveServiceUrl('http://127.0.0.1:1')).toBe('http://127.0.0.1:9123')
  })

  test.each([
    ['the host fails', (h: FakeHost) => h.fail('ensure_backend_service', 'backend error: 启动超时'), 'backend error: 启动超时'],
    ['the host answers no address', (h: FakeHost) => h.on('ensure_backend_service', () => ({ baseUrl: '' })), NO_SERVICE_ADDRESS_TEXT],
  ])('inside the desktop shell, never falls back when %s', async (_case, setUp, text) => {
    setUp(host)
    await expect(resolveServiceUrl(service.url)).rejects.toThrow(text)
    await expect(listProviderProfiles(service.url)).rejects.toThrow(text)
    await expect(createProviderProfile(service.url, { name: 'n', type: 'openai', baseUrl: 'https://relay.example/v1', model: 'm', mode: 'normal', apiKey: 'sk-secret' })).rejects.toThrow(text)
    await expect(generateImages(request({ settings: settingsFor('openai', { backendBaseUrl: service.url }) }))).rejects.toThrow(text)
    expect(service.requests).toEqual([])
  })

  test('outside the desktop shell, the given address is used without a token', async () => {
    removeFakeHost()
    expect(await resolveService('http://127.0.0.1:8788/')).toEqual({ baseUrl: 'http://127.0.0.1:8788' })
    expect(await listProviderProfiles(`${service.url}/`)).toEqual([])
    expect(service.requests[0].headers['x-brushloom-token']).toBeUndefined()
  })

  test('hands out the token the host announced', async () => {
    expect(await resolveService('x')).toEqual({ baseUrl: service.url, token: 'fake-service-token' })
  })

  test('concurrent callers share one host call; a later caller asks again', async () => {
    const held = host.hold('ensure_backend_service')
    const first = resolveServiceUrl('x')
    const second = resolveServiceUrl('y')
    await nextMacrotask()
    expect(held.pending).toHaveLength(1)
    held.releaseAll()
    expect(await Promise.all([first, second])).toEqual([service.url, service.url])
    host.unhold('ensure_backend_service')
    await resolveServiceUrl('z')
    expect(host.callsOf('ensure_backend_service')).toHaveLength(2)
  })
})

describe('readErrorText', () => {
  test.each([
    ['error.message', 500, JSON.stringify({ error: { message: 'quota exceeded' }, detail: 'no' }), 'quota exceeded'],
    ['detail as text', 400, JSON.stringify({ detail: 'bad size', error: 'no' }), 'bad size'],
    ['detail as list', 422, JSON.stringify({ detail: ['first', { loc: ['n'], msg: 'too big' }] }), 'first\n{"loc":["n"],"msg":"too big"}'],
    ['error as text', 403, JSON.stringify({ error: 'forbidden', message: 'no' }), 'forbidden'],
    ['message', 409, JSON.stringify({ message: 'busy' }), 'busy'],
    ['an empty error.message falls through', 500, JSON.stringify({ error: { message: '' }, message: 'later' }), 'later'],
    ['none of the known members', 418, JSON.stringify({ other: 1 }), 'HTTP 418'],
    ['a JSON value that is not an object', 502, '"oops"', 'HTTP 502'],
    ['plain text', 502, 'Bad Gateway from nginx', 'Bad Gateway from nginx'],
    ['an empty body', 503, '', 'HTTP 503'],
  ])('%s', async (_case, status, body, expected) => {
    expect(await readErrorText(new Response(body, { status }))).toBe(expected)
  })

  test('an unreadable body gives the status', async () => {
    const response = new Response('x', { status: 500 })
    await response.text()
    expect(await readErrorText(response)).toBe('HTTP 500')
  })
})

describe('provider profiles', () => {
  const body = { name: '中转', type: 'openai', baseUrl: 'https://relay.example/v1', model: 'gpt-image-2', mode: 'normal' }

  test('the four operations send JSON with caching disabled and return the service records', async () => {
    const created = await createProviderProfile('http://127.0.0.1:1', { ...body, apiKey: 'sk-test' })
    expect(created).toEqual({ id: 'profile-1', ...body, hasApiKey: true })
    const updated = await updateProviderProfile('http://127.0.0.1:1', 'profile-1', { ...body, name: '改名' })
    expect(updated).toMatchObject({ id: 'profile-1', name: '改名', hasApiKey: true })
    expect(await listProviderProfiles('http://127.0.0.1:1')).toEqual([updated])
    await deleteProviderProfile('http://127.0.0.1:1', 'profile-1')
    expect(await listProviderProfiles('http://127.0.0.1:1')).toEqual([])

    expect(service.requests.map((r) => `${r.method} ${r.path}`)).toEqual([
      'POST /api/provider-profiles',
      'PUT /api/provider-profiles/profile-1',
      'GET /api/provider-profiles',
      'DELETE /api/provider-profiles/profile-1',
      'GET /api/provider-profiles',
    ])
    for (const sent of service.requests) {
      expect(sent.headers['content-type']).toBe('application/json')
      expect(sent.headers['cache-control']).toBe('no-cache')
      expect(sent.headers['x-brushloom-token']).toBe('fake-service-token')
    }
    expect(service.requests[0].json).toEqual({ ...body, apiKey: 'sk-test' })
  })

  test('ids are URL-encoded in the path', async () => {
    service.on('PUT', /./, () => ({ json: { profile: { id: 'a/b c' } } }))
    await updateProviderProfile('x', 'a/b c', { name: 'n' })
    expect(service.requests[0].path).toBe('/api/provider-profiles/a%2Fb%20c')
  })

  test('an error answer raises its text', async () => {
    await expect(deleteProviderProfile('x', 'missing')).rejects.toThrow('服务商配置不存在：missing')
  })

  test('a delete answered with an empty body fails', async () => {
    service.on('DELETE', /./, () => ({ text: '' }))
    await expect(deleteProviderProfile('x', 'p')).rejects.toThrow()
  })

})

describe('generateImages: the form', () => {
  const openaiFields = (extra: [string, string][] = []) => [
    ['profileId', 'p 1'],
    ['maxRetries', '2'],
    ['prompt', 'a fox [image 1]'],
    ['n', '3'],
    ['size', '1024x1536'],
    ['quality', 'high'],
    ['moderation', 'low'],
    ...extra,
  ]

  test.each([
    ['png never sends a compression', { output_format: 'png', output_compression: 80 }, []],
    ['webp with 80 sends "80"', { output_format: 'webp', output_compression: 80 }, [['output_compression', '80']]],
    ['jpeg with 0 sends "0"', { output_format: 'jpeg', output_compression: 0 }, [['output_compression', '0']]],
    ['jpeg without a compression sends none', { output_format: 'jpeg', output_compression: null }, []],
  ] as [string, Partial<GenerationParams>, [string, string][]][])(
    'OpenAI fields in order: %s',
    async (_case, params, extra) => {
      await generateAtOnce(request({}, { n: 3, size: '1024x1536', quality: 'high', moderation: 'low', ...params }))
      const fields = formFields(service.requestsTo('POST', GENERATE_PATH)[0].parts ?? [])
      const expected = openaiFields(extra)
      expected.splice(6, 0, ['output_format', String(params.output_format)])
      expect(fields).toEqual(expected)
    },
  )

  test('Gemini sends its three fields (defaults for missing ones) and none of the OpenAI ones', async () => {
    const params = { geminiVariant: 'pro', geminiAspectRatio: '', geminiResolution: '4k', output_format: 'webp', output_compression: 50 }
    await generateAtOnce(request({ settings: settingsFor('gemini') }, params))
    const sent = service.requestsTo('POST', GENERATE_PATH)[0]
    expect(formFields(sent.parts ?? [])).toEqual([
      ['profileId', 'p 1'],
      ['maxRetries', '2'],
      ['prompt', 'a fox [image 1]'],
      ['n', '1'],
      ['variant', 'pro'],
      ['aspectRatio', '1:1'],
      ['resolution', '4k'],
    ])
    expect(sent.headers['cache-control']).toBe('no-cache')
  })

  test('reference images go up as the files they are, named by position and subtype', async () => {
    const images = [file('image/png', 'one'), file('image/jpeg', 'two'), file('image/png', 'three'), file('image/webp', 'four')]
    await generateAtOnce(request({ inputImages: images }))
    const parts = service.requestsTo('POST', GENERATE_PATH)[0].parts ?? []
    expect(formFiles(parts)).toEqual([
      { name: 'images', filename: 'input-1.png', contentType: 'image/png', size: 3 },
      { name: 'images', filename: 'input-2.jpeg', contentType: 'image/jpeg', size: 3 },
      { name: 'images', filename: 'input-3.png', contentType: 'image/png', size: 5 },
      { name: 'images', filename: 'input-4.webp', contentType: 'image/webp', size: 4 },
    ])
    expect(parts.at(-1)?.bytes?.toString()).toBe('four')
    expect(parts.findIndex((part) => part.bytes) > parts.findIndex((part) => part.name === 'moderation')).toBe(true)
    expect(blobToPngBlob).not.toHaveBeenCalled()
  })

  test('a mask edit redraws only the first image as PNG and sends the mask last as mask.png', async () => {
    const first = file('image/jpeg', 'source')
    const mask = file('image/png', 'mask-bytes')
    await generateAtOnce(request({ inputImages: [first, file('image/jpeg', 'other')], mask }))
    expect(vi.mocked(blobToPngBlob).mock.calls).toEqual([[first]])
    const parts = service.requestsTo('POST', GENERATE_PATH)[0].parts ?? []
    expect(formFiles(parts)).toEqual([
      { name: 'images', filename: 'input-1.png', contentType: 'image/png', size: expect.any(Number) },
      { name: 'images', filename: 'input-2.jpeg', contentType: 'image/jpeg', size: 5 },
      { name: 'mask', filename: 'mask.png', contentType: 'image/png', size: 10 },
    ])
    expect(parts[parts.length - 3].bytes?.toString()).toBe('redrawn:source')
    expect(parts.at(-1)?.bytes?.toString()).toBe('mask-bytes')
  })

  test('a mask without reference images is not sent', async () => {
    await generateAtOnce(request({ mask: file('image/png', 'mask') }))
    expect(formFiles(service.requestsTo('POST', GENERATE_PATH)[0].parts ?? [])).toEqual([])
  })
})

describe('generateImages: size limits before upload', () => {
  // Stand-in blobs that only report a size; the checks must refuse them
  // before anything would be read or sent.
  const sized = (size: number) => ({ size, type: 'image/png' }) as Blob

  test.each([
    [
      'a mask source over 50 MiB',
      { redraw: 50 * MIB + 1, mask: 10, others: [] },
      'Mask source image file 过大：50.0 MiB，上限为 50.0 MiB',
    ],
    ['a mask over 50 MiB', { redraw: 10, mask: 51.25 * MIB, others: [] }, 'Mask file 过大：51.3 MiB，上限为 50.0 MiB'],
    [
      'a total over 512 MiB',
      { redraw: 40 * MIB, mask: 40 * MIB, others: [300 * MIB, 140 * MIB] },
      '图像输入有效负载总大小过大：520.0 MiB，上限为 512.0 MiB',
    ],
  ])('%s is refused with its message', async (_case, sizes, message) => {
    vi.mocked(blobToPngBlob).mockResolvedValueOnce(sized(sizes.redraw))
    const req = request({ inputImages: [file('image/jpeg', 'a'), ...sizes.others.map(sized)], mask: sized(sizes.mask) })
    await expect(generateImages(req)).rejects.toThrow(message)
    expect(service.requests).toEqual([])
  })

  test('without a mask, an image over 50 MiB is only held to the total and goes up', async () => {
    // The form is inspected as handed to fetch; sending 50 MiB over a socket
    // would only slow the suite down.
    const big = new Blob([new Uint8Array(50 * MIB + 3)], { type: 'image/png' })
    const sent: [string, string, number][] = []
    const realFetch = globalThis.fetch
    vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
      if (String(input).endsWith(GENERATE_PATH) && init?.body instanceof FormData) {
        for (const [name, value] of init.body.entries()) {
          if (value instanceof Blob) sent.push([name, (value as File).name, value.size])
        }
        return new Response(JSON.stringify({ error: 'stop here' }), { status: 400 })
      }
      return realFetch(input, init)
    })
    await expect(generateImages(request({ inputImages: [big] }))).rejects.toThrow('stop here')
    expect(sent).toEqual([['images', 'input-1.png', 50 * MIB + 3]])
  })
})

describe('generateImages: the job', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  })

  test('polls 1500 ms after submitting and again 1500 ms after a running answer', async () => {
    const states: ServiceAnswer[] = [
      { json: { status: 'running' } },
      succeededJob([{ base64: PNG_1X1_BASE64, mediaType: 'image/png' }]),
    ]
    service.respondToPoll = (job) => states[job.polls - 1]
    const run = generateImages(request())
    await service.waitForRequest('POST', GENERATE_PATH)
    await untilTimersPending()
    await vi.advanceTimersByTimeAsync(1499)
    expect(service.requestsTo('GET', JOBS)).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    const firstPoll = await service.waitForRequest('GET', JOBS)
    expect(firstPoll.path).toBe('/api/images/jobs/job%201')
    expect(firstPoll.headers['cache-control']).toBe('no-cache')
    await untilTimersPending()
    await vi.advanceTimersByTimeAsync(1499)
    expect(service.requestsTo('GET', JOBS)).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(await contentOf((await run).images)).toEqual([{ type: 'image/png', base64: PNG_1X1_BASE64 }])
    expect(service.requestsTo('GET', JOBS)).toHaveLength(2)
  })

  test('turns Base64 job images into typed bytes and reports n as the number returned', async () => {
    service.respondToPoll = () =>
      succeededJob(
        [
          { base64: 'AAAA', mediaType: 'image/webp' },
          { base64: 'BBBB', mediaType: '' },
          { base64: 'data:image/gif;base64,CCCC' },
        ],
        ['revised one', '', 'revised three'],
      )
    const params = { ...defaultParams, n: 4, output_format: 'jpeg', output_compression: 70 }
    const { images, ...rest } = await generateAtOnce(request({ params }))
    expect(await contentOf(images)).toEqual([
      { type: 'image/webp', base64: 'AAAA' },
      { type: 'image/jpeg', base64: 'BBBB' },
      { type: 'image/gif', base64: 'CCCC' },
    ])
    expect(rest).toEqual({
      actualParams: { ...params, n: 3 },
      actualParamsList: [params, params, params],
      revisedPrompts: ['revised one', '', 'revised three'],
    })
    // Nothing was fetched by address, and the job is left to the service.
    expect(service.requestsTo('DELETE', JOBS)).toHaveLength(0)
  })

  describe('images given by address', () => {
    const png = Uint8Array.from(atob(PNG_1X1_BASE64), (char) => char.charCodeAt(0))
    const jpeg = Uint8Array.of(0xff, 0xd8, 0xff, 0xe0, 1, 2, 3)
    const IMAGES = /^\/api\/images\/jobs\/job%201\/images\/(\d)$/

    function serveByAddress(sizes: number[] = [png.length, jpeg.length]) {
      service.respondToPoll = () => ({
        json: {
          status: 'succeeded',
          result: {
            images: [
              { mediaType: 'image/png', url: '/api/images/jobs/job%201/images/0', size: sizes[0] },
              { mediaType: 'image/jpeg', url: '/api/images/jobs/job%201/images/1', size: sizes[1] },
            ],
          },
        },
      })
      service.on('GET', IMAGES, (req) => {
        const index = Number(IMAGES.exec(req.path)?.[1])
        return { bytes: index === 0 ? png : jpeg, contentType: index === 0 ? 'image/png' : 'image/jpeg' }
      })
    }

    test('fetches each image with the token, in order, then lets the service drop the job', async () => {
      host.backendToken = 'secret-token'
      serveByAddress()
      const { images } = await generateAtOnce(request())
      expect(await contentOf(images)).toEqual([
        { type: 'image/png', base64: PNG_1X1_BASE64 },
        { type: 'image/jpeg', base64: btoa(String.fromCharCode(...jpeg)) },
      ])
      const fetched = service.requestsTo('GET', IMAGES)
      expect(fetched.map((req) => req.path)).toEqual(['/api/images/jobs/job%201/images/0', '/api/images/jobs/job%201/images/1'])
      expect(fetched.every((req) => req.headers['x-brushloom-token'] === 'secret-token')).toBe(true)
      await service.waitForRequest('DELETE', JOBS)
      expect(service.jobs.get('job 1')?.deleted).toBe(true)
    })

    test.each([
      ['a body shorter than announced', () => serveByAddress([png.length + 5, jpeg.length]), IMAGE_INCOMPLETE_TEXT],
      [
        'an image gone from the service',
        () => {
          serveByAddress()
          service.on('GET', IMAGES, () => ({ status: 404, json: { error: { message: '没有这张图片' } } }))
        },
        '生成任务已过期或本地后端已重启，请重试。',
      ],
      [
        'a failing fetch',
        () => {
          serveByAddress()
          service.on('GET', IMAGES, () => ({ status: 500, json: { error: { message: 'disk gone' } } }))
        },
        'disk gone',
      ],
    ])('%s fails the run and still lets the service drop the job', async (_name, arrange, message) => {
      arrange()
      await expect(generateAtOnce(request())).rejects.toThrow(message)
      await service.waitForRequest('DELETE', JOBS)
    })

    describe('inside the desktop shell, with the fields to store them with', () => {
      const STORE = { source: 'generated', directory: '/pictures/mine' }
      const OWN_IMAGES = /^\/api\/images\/jobs\/job-7\/images\/(\d)$/

      // The service's ids are UUIDs; the host fetches only ids that could be one.
      function serveJob(images: Record<string, unknown>[]) {
        service.on('POST', GENERATE_PATH, () => {
          service.jobs.set('job-7', { id: 'job-7', form: [], polls: 0, deleted: false })
          return { status: 202, json: { jobId: 'job-7', status: 'queued' } }
        })
        service.respondToPoll = () => ({ json: { status: 'succeeded', result: { images } } })
        service.on('GET', OWN_IMAGES, (req) => {
          const index = Number(OWN_IMAGES.exec(req.path)?.[1])
          return { bytes: index === 0 ? png : jpeg, contentType: index === 0 ? 'image/png' : 'image/jpeg' }
        })
      }

      test('the host fetches and stores each output; the page fetches no picture and drops the job', async () => {
        serveJob([
          { mediaType: 'image/png', url: '/api/images/jobs/job-7/images/0', size: png.length },
          { mediaType: 'image/jpeg', url: '/api/images/jobs/job-7/images/1', size: jpeg.length },
        ])
        const pageFetch = vi.spyOn(globalThis, 'fetch')
        try {
          const result = await generateAtOnce(request({ store: STORE }))
          expect(host.callsOf('store_service_output')).toEqual([
            { jobId: 'job-7', index: 0, request: STORE },
            { jobId: 'job-7', index: 1, request: STORE },
          ])
          expect(result.images).toEqual([])
          expect(result.stored?.map((image) => image.mimeType)).toEqual(['image/png', 'image/jpeg'])
          expect(result.stored?.map((image) => host.images.get(image.id)?.source)).toEqual(['generated', 'generated'])
          expect(result.actualParams.n).toBe(2)
          expect(result.actualParamsList).toHaveLength(2)
          // The host did ask the service; the page never did.
          expect(service.requestsTo('GET', OWN_IMAGES)).toHaveLength(2)
          const pageUrls = pageFetch.mock.calls.map(([input]) => String(input instanceof Request ? input.url : input))
          expect(pageUrls.some((url) => OWN_IMAGES.test(new URL(url).pathname))).toBe(false)
          expect(host.callsOf('store_image_bytes')).toEqual([])
          await service.waitForRequest('DELETE', JOBS)
          expect(service.jobs.get('job-7')?.deleted).toBe(true)
        } finally {
          pageFetch.mockRestore()
        }
      })

      test("the host's failure fails the run and the job is still dropped", async () => {
        serveJob([{ mediaType: 'image/png', url: '/api/images/jobs/job-7/images/0', size: png.length }])
        host.fail('store_service_output', 'incomplete image: received 10 of 20 bytes')
        await expect(generateAtOnce(request({ store: STORE }))).rejects.toThrow('incomplete image: received 10 of 20 bytes')
        await service.waitForRequest('DELETE', JOBS)
      })

      test('an answer of the older shape (Base64, no address) keeps the page path', async () => {
        service.respondToPoll = () => succeededJob([{ base64: PNG_1X1_BASE64, mediaType: 'image/png' }])
        const result = await generateAtOnce(request({ store: STORE }))
        expect(host.callsOf('store_service_output')).toEqual([])
        expect(await contentOf(result.images)).toEqual([{ type: 'image/png', base64: PNG_1X1_BASE64 }])
      })
    })
  })

  test.each([
    ['a 404 poll', () => ({ status: 404, json: { error: { message: 'gone' } } }), '生成任务已过期或本地后端已重启，请重试。'],
    ['another failed poll', () => ({ status: 500, json: { detail: 'store broken' } }), 'store broken'],
    ['a failed job', () => ({ json: { status: 'failed', error: 'upstream 429' } }), 'upstream 429'],
    ['a failed job without a text', () => ({ json: { status: 'failed', error: '' } }), '生成失败。'],
    ['success without a result', () => ({ json: { status: 'succeeded' } }), '后端服务没有返回图片。'],
    ['success without images', () => ({ json: { status: 'succeeded', result: { images: [] } } }), '后端服务没有返回图片。'],
  ] as [string, () => ServiceAnswer, string][])('%s fails with its text', async (_case, answer, message) => {
    service.respondToPoll = answer
    await expect(generateAtOnce(request())).rejects.toThrow(message)
    expect(service.requestsTo('GET', JOBS)).toHaveLength(1)
  })

  test.each([
    ['an error answer', { status: 400, json: { error: { message: '缺少提示词（prompt）' } } }, '缺少提示词（prompt）'],
    ['no job id', { status: 202, json: { status: 'queued' } }, '后端服务没有返回任务 ID。'],
  ] as [string, ServiceAnswer, string][])('a submission with %s fails', async (_case, answer, message) => {
    service.on('POST', GENERATE_PATH, () => answer)
    await expect(generateImages(request())).rejects.toThrow(message)
    expect(vi.getTimerCount()).toBe(0)
  })

  test('aborting while waiting for a poll ends at once and deletes the job', async () => {
    service.respondToPoll = () => ({ json: { status: 'running' } })
    const controller = new AbortController()
    const run = generateImages(request({ signal: controller.signal }))
    run.catch(() => undefined)
    await service.waitForRequest('POST', GENERATE_PATH)
    await untilTimersPending()
    await vi.advanceTimersByTimeAsync(1500)
    await service.waitForRequest('GET', JOBS)
    await untilTimersPending()
    controller.abort()
    await expect(run).rejects.toMatchObject({ name: 'AbortError' })
    expect(vi.getTimerCount()).toBe(0)
    const deleted = await service.waitForRequest('DELETE', JOBS)
    expect(deleted.path).toBe('/api/images/jobs/job%201')
    expect(service.jobs.get('job 1')?.deleted).toBe(true)
    // Upload, poll and cancel all carry the per-run token.
    expect(service.requests.map((r) => r.headers['x-brushloom-token'])).toEqual(Array(3).fill('fake-service-token'))
  })

  test('a failure without an abort leaves the job alone', async () => {
    service.respondToPoll = () => ({ json: { status: 'failed', error: 'x' } })
    await expect(generateAtOnce(request())).rejects.toThrow('x')
    await nextMacrotask()
    expect(service.requestsTo('DELETE', JOBS)).toEqual([])
  })
})
