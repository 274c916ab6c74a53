// The page's client of the local generation service: its address, provider
// profiles for the settings dialog, and one generation request as one job
// (multipart upload, polling until the job ends, images back as data URLs).
// It knows nothing of tasks; time-outs and what the user sees are the task
// runner's business.
import { isDesktopShell } from '../bridge/bridge'
import { ensureBackendService, storeServiceOutput, type BackendServiceInfo, type StoreImageFields, type StoredImage } from './host'
import { asPngBlob, blobToPngBlob } from './images'
import {
  getActiveProfile,
  isPlainObject,
  normalizeBaseAddress,
  normalizeSettings,
  type AppSettings,
  type GenerationParams,
  type ServiceProfileRecord,
} from './settings'
import { normalizeUsage, type TokenUsage } from './spend'

export const POLL_INTERVAL_MS = 1500
export const MASK_FILE_LIMIT_BYTES = 52_428_800
export const TOTAL_IMAGE_PAYLOAD_LIMIT_BYTES = 536_870_912

export const MASK_SOURCE_FILE_LABEL = 'Mask source image file '
export const MASK_FILE_LABEL = 'Mask file '
export const TOTAL_PAYLOAD_LABEL = '图像输入有效负载总大小'

export const NO_JOB_ID_TEXT = '后端服务没有返回任务 ID。'
export const NO_IMAGES_TEXT = '后端服务没有返回图片。'
export const GENERATION_FAILED_TEXT = '生成失败。'
export const IMAGE_INCOMPLETE_TEXT = '生成的图片没有完整收到，请重试。'
export const JOB_EXPIRED_TEXT = '生成任务已过期或本地后端已重启，请重试。'

export const PROFILES_PATH = '/api/provider-profiles'
export const GENERATE_PATH = '/api/images/generate'
export const JOBS_PATH = '/api/images/jobs/'

const BYTES_PER_MIB = 1_048_576

// ---- service address -------------------------------------------------------------------------

// The header that carries the host's per-run secret; the service refuses calls without it.
export const SERVICE_TOKEN_HEADER = 'X-Brushloom-Token'
export const NO_SERVICE_ADDRESS_TEXT = '本地后端服务没有返回地址。'

export interface ServiceEndpoint {
  baseUrl: string
  // Absent outside the desktop shell, where no host hands one out.
  token?: string
}

let pendingServiceInfo: Promise<BackendServiceInfo> | null = null

// Callers arriving while the host is still answering share its answer; the
// next caller asks again, so a service restarted on another port is found.
function askHostForService(): Promise<BackendServiceInfo> {
  if (!pendingServiceInfo) {
    pendingServiceInfo = ensureBackendService().finally(() => {
      pendingServiceInfo = null
    })
  }
  return pendingServiceInfo
}

// Inside the desktop shell only the address the host announced in this run is
// used: a key or the token must never go to whatever else listens on the
// fallback port. Outside the shell there is no host to ask, so the fallback
// address is all there is.
export async function resolveService(fallback: string): Promise<ServiceEndpoint> {
  if (!isDesktopShell()) return { baseUrl: normalizeBaseAddress(fallback) }
  const info = await askHostForService()
  const answered = typeof info?.baseUrl === 'string' ? info.baseUrl.trim() : ''
  if (!answered) throw new Error(NO_SERVICE_ADDRESS_TEXT)
  const endpoint: ServiceEndpoint = { baseUrl: normalizeBaseAddress(answered) }
  if (typeof info.token === 'string' && info.token !== '') endpoint.token = info.token
  return endpoint
}

export async function resolveServiceUrl(fallback: string): Promise<string> {
  return (await resolveService(fallback)).baseUrl
}

function serviceHeaders(endpoint: ServiceEndpoint, headers: Headers = new Headers()): Headers {
  if (endpoint.token) headers.set(SERVICE_TOKEN_HEADER, endpoint.token)
  return headers
}

// ---- error texts -----------------------------------------------------------------------------

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined
}

function detailListText(value: unknown): string | undefined {
  if (!Array.isArray(value) || value.length === 0) return undefined
  return value.map((item) => (typeof item === 'string' ? item : JSON.stringify(item))).join('\n')
}

// The text of an error answer, in the order the service and common providers
// put it. An empty candidate falls through, so the user never gets a blank error.
export async function readErrorText(response: Response): Promise<string> {
  const fallback = `HTTP ${response.status}`
  let body: string
  try {
    body = await response.text()
  } catch {
    return fallback
  }
  let parsed: unknown
  try {
    parsed = JSON.parse(body)
  } catch {
    return body.trim() === '' ? fallback : body
  }
  if (!isPlainObject(parsed)) return fallback
  const error = parsed.error
  return (
    (isPlainObject(error) ? nonEmptyText(error.message) : undefined) ??
    nonEmptyText(parsed.detail) ??
    detailListText(parsed.detail) ??
    nonEmptyText(error) ??
    nonEmptyText(parsed.message) ??
    fallback
  )
}

// ---- provider profiles -----------------------------------------------------------------------

export interface ServiceProfileBody {
  name: string
  type: string
  baseUrl: string
  model: string
  mode: string
  // Only when a key is set or replaced; an update without it keeps the stored key.
  apiKey?: string
}

async function requestServiceJson<T>(fallback: string, path: string, init: RequestInit = {}): Promise<T> {
  const endpoint = await resolveService(fallback)
  const headers = new Headers()
  if (!(init.body instanceof FormData)) headers.set('content-type', 'application/json')
  new Headers(init.headers).forEach((value, name) => headers.set(name, value))
  serviceHeaders(endpoint, headers)
  const response = await fetch(endpoint.baseUrl + path, { ...init, headers, cache: 'no-store' })
  if (!response.ok) throw new Error(await readErrorText(response))
  return (await response.json()) as T
}

function profilePath(id: string): string {
  return `${PROFILES_PATH}/${encodeURIComponent(id)}`
}

export async function listProviderProfiles(fallback: string): Promise<ServiceProfileRecord[]> {
  const answer = await requestServiceJson<{ profiles?: unknown }>(fallback, PROFILES_PATH)
  return Array.isArray(answer?.profiles) ? (answer.profiles as ServiceProfileRecord[]) : []
}

export async function createProviderProfile(fallback: string, body: ServiceProfileBody): Promise<ServiceProfileRecord> {
  const answer = await requestServiceJson<{ profile: ServiceProfileRecord }>(fallback, PROFILES_PATH, {
    method: 'POST',
    body: JSON.stringify(body),
  })
  return answer.profile
}

export async function updateProviderProfile(
  fallback: string,
  id: string,
  body: Partial<ServiceProfileBody>,
): Promise<ServiceProfileRecord> {
  const answer = await requestServiceJson<{ profile: ServiceProfileRecord }>(fallback, profilePath(id), {
    method: 'PUT',
    body: JSON.stringify(body),
  })
  return answer.profile
}

export async function deleteProviderProfile(fallback: string, id: string): Promise<void> {
  await requestServiceJson<unknown>(fallback, profilePath(id), { method: 'DELETE' })
}

// ---- generation ------------------------------------------------------------------------------

export interface GenerationRequest {
  // Settings whose active profile is the profile to use.
  settings: AppSettings
  // Already in the provider's form (mentions converted).
  prompt: string
  params: GenerationParams
  // The stored files, typed. With a mask, the first image is the one the mask applies to.
  inputImages: readonly Blob[]
  mask?: Blob | null
  signal?: AbortSignal
  // Inside the desktop shell the host fetches each output from the service and stores it with
  // these fields; the page never holds the bytes.
  store?: StoreImageFields
}

export interface GenerationResult {
  // The provider's pictures as bytes, typed with the media type the service checked; empty when
  // the host stored them itself (`stored`).
  images: Blob[]
  // The records the host stored the outputs as, in order, when it fetched them itself.
  stored?: StoredImage[]
  actualParams: GenerationParams
  actualParamsList: GenerationParams[]
  revisedPrompts?: string[]
  // The token usage the provider reported, and the model it was asked for.
  usage?: TokenUsage
  model?: string
}

// An image of a finished job: its address on the service (with `size`), or its Base64 text.
interface ServiceImage {
  url?: unknown
  size?: unknown
  base64?: unknown
  mediaType?: unknown
}

interface JobResult {
  images?: unknown
  revisedPrompts?: unknown
  usage?: unknown
  model?: unknown
}

function mib(bytes: number): string {
  return `${(bytes / BYTES_PER_MIB).toFixed(1)} MiB`
}

function checkSize(label: string, bytes: number, limit: number): void {
  if (bytes > limit) throw new Error(`${label}过大：${mib(bytes)}，上限为 ${mib(limit)}`)
}

function mediaSubtype(type: string): string {
  const subtype = type.split(';')[0].split('/')[1]?.trim()
  return subtype || 'png'
}

interface ImageParts {
  images: Blob[]
  mask: Blob | null
}

// Reference images go up as the files they are; only the source image of a
// mask edit is redrawn, because the provider wants it as PNG like the mask.
// All size checks run before anything is sent.
async function prepareImageParts(inputs: readonly Blob[], maskBlob: Blob | null): Promise<ImageParts> {
  const images: Blob[] = []
  for (const [index, image] of inputs.entries()) {
    images.push(maskBlob !== null && index === 0 ? await blobToPngBlob(image) : image)
  }
  const mask = maskBlob === null ? null : await asPngBlob(maskBlob)
  if (mask) {
    if (images[0]) checkSize(MASK_SOURCE_FILE_LABEL, images[0].size, MASK_FILE_LIMIT_BYTES)
    checkSize(MASK_FILE_LABEL, mask.size, MASK_FILE_LIMIT_BYTES)
  }
  const total = images.reduce((sum, image) => sum + image.size, mask?.size ?? 0)
  checkSize(TOTAL_PAYLOAD_LABEL, total, TOTAL_IMAGE_PAYLOAD_LIMIT_BYTES)
  return { images, mask }
}

function buildForm(settings: AppSettings, prompt: string, params: GenerationParams): FormData {
  const profile = getActiveProfile(settings)
  const form = new FormData()
  form.append('profileId', profile.id)
  form.append('maxRetries', String(settings.apiMaxRetries))
  form.append('prompt', prompt)
  form.append('n', String(params.n))
  if (profile.type === 'gemini') {
    form.append('variant', params.geminiVariant || 'flash')
    form.append('aspectRatio', params.geminiAspectRatio || '1:1')
    form.append('resolution', params.geminiResolution || '2k')
  } else {
    form.append('size', params.size)
    form.append('quality', params.quality)
    form.append('output_format', params.output_format)
    form.append('moderation', params.moderation)
    const compression = params.output_compression
    if (params.output_format !== 'png' && typeof compression === 'number' && Number.isFinite(compression)) {
      form.append('output_compression', String(compression))
    }
  }
  return form
}

function abortError(): DOMException {
  return new DOMException('The operation was aborted.', 'AbortError')
}

// Resolves after `ms`, or rejects at once with an abort error when the signal
// is or becomes aborted.
function waitForNextPoll(ms: number, signal: AbortSignal | undefined): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError())
      return
    }
    const onAbort = () => {
      clearTimeout(timer)
      reject(abortError())
    }
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort)
      resolve()
    }, ms)
    signal?.addEventListener('abort', onAbort, { once: true })
  })
}

async function pollJob(jobUrl: string, headers: Headers, signal: AbortSignal | undefined): Promise<JobResult> {
  try {
    for (;;) {
      await waitForNextPoll(POLL_INTERVAL_MS, signal)
      const response = await fetch(jobUrl, { cache: 'no-store', headers, signal })
      if (response.status === 404) throw new Error(JOB_EXPIRED_TEXT)
      if (!response.ok) throw new Error(await readErrorText(response))
      const job = (await response.json()) as { status?: unknown; result?: unknown; error?: unknown }
      if (job?.status === 'succeeded') {
        if (!isPlainObject(job.result)) throw new Error(NO_IMAGES_TEXT)
        return job.result as JobResult
      }
      if (job?.status === 'failed') throw new Error(nonEmptyText(job.error) ?? GENERATION_FAILED_TEXT)
    }
  } catch (error) {
    // An aborted run must not leave its job running at the provider's expense.
    if (signal?.aborted) void fetch(jobUrl, { method: 'DELETE', cache: 'no-store', headers }).catch(() => undefined)
    throw error
  }
}

function fallbackMediaType(outputFormat: string): string {
  if (outputFormat === 'jpeg') return 'image/jpeg'
  if (outputFormat === 'webp') return 'image/webp'
  return 'image/png'
}

function base64ToBlob(base64: string, type: string): Blob {
  const binary = atob(base64.replace(/\s+/g, ''))
  const bytes = new Uint8Array(binary.length)
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index)
  return new Blob([bytes], { type })
}

// The bytes of one returned image: fetched from its address on the service, or decoded from the
// Base64 text an answer of the older shape carries.
async function toBlob(
  image: ServiceImage,
  fallbackType: string,
  baseUrl: string,
  headers: Headers,
  signal: AbortSignal | undefined,
): Promise<Blob> {
  const url = nonEmptyText(image?.url)
  const mediaType = nonEmptyText(image?.mediaType) ?? fallbackType
  if (url) {
    const response = await fetch(baseUrl + url, { cache: 'no-store', headers, signal })
    if (response.status === 404) throw new Error(JOB_EXPIRED_TEXT)
    if (!response.ok) throw new Error(await readErrorText(response))
    const blob = await response.blob()
    // A body cut short is not the picture.
    if (typeof image.size === 'number' && blob.size !== image.size) throw new Error(IMAGE_INCOMPLETE_TEXT)
    return blob.type === mediaType ? blob : new Blob([blob], { type: mediaType })
  }
  const base64 = typeof image?.base64 === 'string' ? image.base64 : ''
  const dataUrl = /^data:([^;,]*)(;base64)?,/i.exec(base64)
  if (dataUrl) return base64ToBlob(base64.slice(dataUrl[0].length), nonEmptyText(dataUrl[1]) ?? mediaType)
  return base64ToBlob(base64, mediaType)
}

export async function generateImages(request: GenerationRequest): Promise<GenerationResult> {
  const settings = normalizeSettings(request.settings)
  const endpoint = await resolveService(settings.backendBaseUrl)
  const headers = serviceHeaders(endpoint)
  const { params, signal } = request
  const form = buildForm(settings, request.prompt, params)
  if (request.inputImages.length > 0) {
    const parts = await prepareImageParts(request.inputImages, request.mask ?? null)
    parts.images.forEach((image, index) => form.append('images', image, `input-${index + 1}.${mediaSubtype(image.type)}`))
    if (parts.mask) form.append('mask', parts.mask, 'mask.png')
  }

  const submitted = await fetch(endpoint.baseUrl + GENERATE_PATH, {
    method: 'POST',
    body: form,
    cache: 'no-store',
    headers,
    signal,
  })
  if (!submitted.ok) throw new Error(await readErrorText(submitted))
  const answer = (await submitted.json()) as { jobId?: unknown }
  const jobId = typeof answer?.jobId === 'number' ? String(answer.jobId) : nonEmptyText(answer?.jobId)
  if (!jobId) throw new Error(NO_JOB_ID_TEXT)

  const jobUrl = endpoint.baseUrl + JOBS_PATH + encodeURIComponent(jobId)
  const result = await pollJob(jobUrl, headers, signal)
  const returned = Array.isArray(result.images) ? (result.images as ServiceImage[]) : []
  if (returned.length === 0) throw new Error(NO_IMAGES_TEXT)
  const fallbackType = fallbackMediaType(params.output_format)
  const images: Blob[] = []
  const stored: StoredImage[] = []
  // The host can take an output straight from the service only by the address it has there.
  const hostFetches = request.store !== undefined && isDesktopShell() && returned.every((image) => nonEmptyText(image?.url))
  try {
    for (const [index, image] of returned.entries()) {
      if (hostFetches) stored.push(await storeServiceOutput(jobId, index, request.store ?? { source: 'generated' }))
      else images.push(await toBlob(image, fallbackType, endpoint.baseUrl, headers, signal))
    }
  } finally {
    // Fetched, or given up on: the service need not keep them any longer.
    if (returned.some((image) => nonEmptyText(image?.url))) {
      void fetch(jobUrl, { method: 'DELETE', cache: 'no-store', headers }).catch(() => undefined)
    }
  }
  const count = hostFetches ? stored.length : images.length
  const generation: GenerationResult = {
    images,
    actualParams: { ...params, n: count },
    actualParamsList: Array.from({ length: count }, () => ({ ...params })),
  }
  if (hostFetches) generation.stored = stored
  if (Array.isArray(result.revisedPrompts)) generation.revisedPrompts = result.revisedPrompts as string[]
  const usage = normalizeUsage(result.usage)
  if (usage) generation.usage = usage
  const model = nonEmptyText(result.model)?.trim()
  if (model) generation.model = model
  return generation
}
