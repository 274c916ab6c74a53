// The page's side of the host command bridge: one call per command, with the
// host's records turned into the shapes the page works with.
import { hostBridge } from '../bridge/bridge'

export const HOST_UNAVAILABLE_TEXT = '桌面宿主不可用，请在 Brushloom Studio 应用中打开'

// A failed host command. The message is exactly the host's error text, so
// callers can show it as it is.
export class HostError extends Error {
  readonly command: string

  constructor(command: string, message: string) {
    super(message)
    this.name = 'HostError'
    this.command = command
  }
}

function rejectionText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  try {
    return JSON.stringify(reason) ?? String(reason)
  } catch {
    return String(reason)
  }
}

// The text to show for any failure: host errors, thrown errors and the plain
// strings the bridge rejects with.
export function errorText(error: unknown): string {
  return rejectionText(error)
}

export async function invokeHost<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = hostBridge()
  if (!bridge) throw new HostError(command, HOST_UNAVAILABLE_TEXT)
  try {
    return (await bridge.invoke(command, args)) as T
  } catch (reason) {
    throw new HostError(command, rejectionText(reason))
  }
}

export type ImageSource = 'upload' | 'generated' | 'mask'

export interface StoreImageRequest {
  dataUrl: string
  source: ImageSource | string
  directory?: string | null
  imageId?: string | null
  taskId?: string | null
  index?: number | null
  createdAt?: number | null
  width?: number | null
  height?: number | null
}

export interface StoredImage {
  id: string
  filePath: string
  source: string
  width?: number
  height?: number
  mimeType: string
  createdAt: number
}

export interface BackendServiceInfo {
  baseUrl: string
  // The per-run secret the service wants on every call.
  token?: string
}

type HostRecord = Record<string, unknown>

function pick(record: HostRecord, camel: string, snake: string): unknown {
  return record[camel] ?? record[snake]
}

function optionalNumber(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined
}

// Accepts both the host's camel-case members and the column names.
export function toStoredImage(value: unknown): StoredImage {
  const record: HostRecord = typeof value === 'object' && value !== null ? (value as HostRecord) : {}
  const filePath = pick(record, 'filePath', 'file_path')
  const mimeType = pick(record, 'mimeType', 'mime_type')
  const createdAt = pick(record, 'createdAt', 'created_at')
  const image: StoredImage = {
    id: typeof record.id === 'string' ? record.id : String(record.id ?? ''),
    filePath: typeof filePath === 'string' ? filePath : '',
    source: typeof record.source === 'string' ? record.source : '',
    mimeType: typeof mimeType === 'string' ? mimeType : '',
    createdAt: optionalNumber(createdAt) ?? 0,
  }
  const width = optionalNumber(record.width)
  const height = optionalNumber(record.height)
  if (width !== undefined) image.width = width
  if (height !== undefined) image.height = height
  return image
}

export function getAllTasks<T = unknown>(): Promise<T[]> {
  return invokeHost<T[] | null>('get_all_tasks').then((tasks) => (Array.isArray(tasks) ? tasks : []))
}

// The stored tasks among `ids`, in the order and form of getAllTasks.
export function getTasks<T = unknown>(ids: readonly string[]): Promise<T[]> {
  return invokeHost<T[] | null>('get_tasks', { ids: [...ids] }).then((tasks) => (Array.isArray(tasks) ? tasks : []))
}

// The newest `limit` tasks, in the order and form of getAllTasks.
export function getRecentTasks<T = unknown>(limit: number): Promise<T[]> {
  return invokeHost<T[] | null>('get_recent_tasks', { limit }).then((tasks) => (Array.isArray(tasks) ? tasks : []))
}

export async function putTask(task: unknown): Promise<void> {
  await invokeHost('put_task', { task })
}

export async function deleteTask(id: string): Promise<void> {
  await invokeHost('delete_task', { id })
}

export async function clearTasks(): Promise<void> {
  await invokeHost('clear_tasks')
}

export async function getSettings<T = unknown>(key: string): Promise<T | null> {
  return (await invokeHost<T | null>('get_settings', { key })) ?? null
}

export async function putSettings(key: string, value: unknown): Promise<void> {
  await invokeHost('put_settings', { key, value })
}

export async function clearSettings(): Promise<void> {
  await invokeHost('clear_settings')
}

export async function storeImageFromDataUrl(request: StoreImageRequest): Promise<StoredImage> {
  return toStoredImage(await invokeHost('store_image_from_data_url', { request }))
}

// The record fields that go with picture bytes: those of a data-URL store, without the URL.
export type StoreImageFields = Omit<StoreImageRequest, 'dataUrl'>

// Stores picture bytes as they are: the bridge sends the Blob itself to the host, which takes
// the type from the bytes (PNG, JPEG, WebP or GIF) and answers the stored record.
export async function storeImageBytes(body: Blob, fields: StoreImageFields): Promise<StoredImage> {
  return toStoredImage(await invokeHost('store_image_bytes', { ...fields, body }))
}

// Has the host fetch output `index` of a finished job from the local service and store it as it
// arrives: the bytes never cross the page. Answers the stored record.
export async function storeServiceOutput(jobId: string, index: number, request: StoreImageFields): Promise<StoredImage> {
  return toStoredImage(await invokeHost('store_service_output', { jobId, index, request }))
}

export type CompositeFormat = 'png' | 'jpeg' | 'webp'

export interface CompositeRequest {
  targetImageId: string
  maskImageId: string
  outputImageId: string
  format: CompositeFormat
  compression: number | null
  directory?: string | null
}

// Lays a provider's output into the image the mask was painted on and stores
// the result; answers the stored record.
export async function compositeMaskedOutput(request: CompositeRequest): Promise<StoredImage> {
  return toStoredImage(await invokeHost('composite_masked_output', { ...request }))
}

export async function getImage(id: string): Promise<StoredImage | null> {
  const record = await invokeHost('get_image', { id })
  return record == null ? null : toStoredImage(record)
}

// The images no stored task names, newest first: at a long history a small part of all images,
// read by the host off its UI thread.
export async function getUnreferencedImages(): Promise<StoredImage[]> {
  const records = await invokeHost<unknown[] | null>('get_unreferenced_images')
  return Array.isArray(records) ? records.map(toStoredImage) : []
}

export function readImageDataUrl(filePath: string): Promise<string> {
  return invokeHost<string>('read_image_data_url', { filePath })
}

export async function deleteImage(id: string): Promise<void> {
  await invokeHost('delete_image', { id })
}

export async function clearImages(): Promise<void> {
  await invokeHost('clear_images')
}

export function getDefaultImageDirectory(): Promise<string> {
  return invokeHost<string>('get_default_image_directory')
}

export async function setImageDirectory(directory: string): Promise<void> {
  await invokeHost('set_image_directory', { directory })
}

export async function pickImageDirectory(): Promise<string | null> {
  return (await invokeHost<string | null>('pick_image_directory')) ?? null
}

export function ensureBackendService(): Promise<BackendServiceInfo> {
  return invokeHost<BackendServiceInfo>('ensure_backend_service')
}
