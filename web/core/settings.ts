// The page's settings document, provider profiles and generation parameters.
// Every value taken in from storage, the page address or the service passes
// through these normalisers, so the store only ever holds complete documents.
import { normalizeModelPrices, type ModelPrice } from './spend'

export type ProviderType = 'openai' | 'gemini'
export type ProfileMode = 'normal' | 'adb'

export interface GenerationParams {
  size: string
  quality: string
  output_format: string
  output_compression: number | null
  moderation: string
  n: number
  geminiVariant: string
  geminiAspectRatio: string
  geminiResolution: string
}

export const defaultParams: Readonly<GenerationParams> = Object.freeze({
  size: 'auto',
  quality: 'auto',
  output_format: 'png',
  output_compression: null,
  moderation: 'auto',
  n: 1,
  geminiVariant: 'flash',
  geminiAspectRatio: '1:1',
  geminiResolution: '2k',
})

export const qualityOptions = ['auto', 'low', 'medium', 'high', 'xhigh', 'max'] as const
export const adbQualityOptions = ['low', 'medium', 'high'] as const
export const outputFormatOptions = ['png', 'jpeg', 'webp'] as const
export const moderationOptions = ['auto', 'low'] as const
export const geminiVariantOptions = ['flash', 'pro'] as const
export const geminiAspectRatioOptions = ['1:1', '2:3', '3:2', '3:4', '4:3', '4:5', '5:4', '9:16', '16:9', '21:9'] as const
export const geminiResolutionOptions = ['512', '1k', '2k', '4k'] as const

export interface ProviderProfile {
  id: string
  name: string
  type: ProviderType
  provider: 'backend'
  baseUrl: string
  apiKey: string
  model: string
  mode: ProfileMode
  timeout: number
  apiMode: 'images'
  codexCli: false
  apiProxy: false
  hasApiKey: boolean
}

export interface AppSettings {
  backendBaseUrl: string
  baseUrl: string
  apiKey: string
  model: string
  timeout: number
  apiMaxRetries: number
  apiMode: 'images'
  codexCli: false
  apiProxy: false
  customProviders: never[]
  clearInputAfterSubmit: boolean
  persistInputOnRestart: boolean
  reuseTaskApiProfileTemporarily: boolean
  localImageDirectory: string
  alwaysShowRetryButton: boolean
  enterSubmit: boolean
  // After a masked edit, lay the provider's output into the original through the mask.
  keepOriginalOutsideMask: boolean
  // Prices per model for the cost of a task; see spend.ts.
  modelPrices: readonly ModelPrice[]
  // Downloads carry the prompt and parameters in the picture's metadata.
  embedDownloadMetadata: boolean
  profiles: ProviderProfile[]
  activeProfileId: string
}

export const DEFAULT_BACKEND_BASE_URL = 'http://127.0.0.1:8788'
export const DEFAULT_MODEL = 'gpt-image-2'
export const DEFAULT_MODE: ProfileMode = 'normal'
export const DEFAULT_TIMEOUT_SECONDS = 1800
export const DEFAULT_PROFILE_ID = 'default-backend'
export const API_MAX_RETRIES_DEFAULT = 1
export const API_MAX_RETRIES_MIN = 0
export const API_MAX_RETRIES_MAX = 3

export interface SelectOption {
  label: string
  value: string
}

export const modelOptions: readonly SelectOption[] = Object.freeze(
  ['gpt-image-2', 'gpt-image-2.5-sunburst', 'gpt-image-2.5-flare'].map((value) => ({ label: value, value })),
)

// The model names an "adb" profile switches between, chosen by the quality level.
export function adbModelNames(model: string): string[] {
  return adbQualityOptions.map((quality) => `${model}-${quality}`)
}

export interface RelayPreset {
  label: string
  baseUrl: string
}

// Choices for a profile's base address. The first one is the fallback for any
// address that matches none of them. The Gemini entry is the generateContent
// API root; the others speak the OpenAI images API.
export const relayPresets: readonly RelayPreset[] = Object.freeze([
  { label: 'OpenAI', baseUrl: 'https://api.openai.com/v1' },
  { label: 'Google Gemini', baseUrl: 'https://generativelanguage.googleapis.com/v1beta' },
  { label: 'OpenRouter', baseUrl: 'https://openrouter.ai/api/v1' },
  { label: '硅基流动 SiliconFlow', baseUrl: 'https://api.siliconflow.cn/v1' },
  { label: 'Together AI', baseUrl: 'https://api.together.xyz/v1' },
])

function comparableAddress(address: unknown): string {
  return typeof address === 'string' ? stripTrailingSlashes(address.trim()).toLowerCase() : ''
}

function findRelayPreset(address: unknown): RelayPreset | undefined {
  const wanted = comparableAddress(address)
  return relayPresets.find((preset) => comparableAddress(preset.baseUrl) === wanted)
}

export function relayPresetBaseUrl(address: unknown): string {
  return (findRelayPreset(address) ?? relayPresets[0]).baseUrl
}

export function relayPresetLabel(address: unknown): string {
  return (findRelayPreset(address) ?? relayPresets[0]).label
}

type PlainObject = Record<string, unknown>

export function isPlainObject(value: unknown): value is PlainObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function isNonBlankText(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== ''
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value)
}

function stripTrailingSlashes(text: string): string {
  let end = text.length
  while (end > 0 && text[end - 1] === '/') end -= 1
  return text.slice(0, end)
}

export function normalizeBaseAddress(value: string): string {
  return stripTrailingSlashes(value.trim())
}

export function normalizeProviderType(value: unknown): ProviderType {
  return value === 'gemini' ? 'gemini' : 'openai'
}

export function normalizeProfileMode(value: unknown): ProfileMode {
  return value === 'adb' ? 'adb' : 'normal'
}

export function createDefaultProfile(overrides: Partial<ProviderProfile> = {}): ProviderProfile {
  return {
    id: DEFAULT_PROFILE_ID,
    name: '默认配置',
    type: 'openai',
    provider: 'backend',
    baseUrl: '',
    apiKey: '',
    model: DEFAULT_MODEL,
    mode: DEFAULT_MODE,
    timeout: DEFAULT_TIMEOUT_SECONDS,
    apiMode: 'images',
    codexCli: false,
    apiProxy: false,
    hasApiKey: false,
    ...overrides,
  }
}

export function normalizeProfile(value: unknown, overrides: Partial<ProviderProfile> = {}): ProviderProfile {
  const start = createDefaultProfile(overrides)
  const source: PlainObject = isPlainObject(value) ? value : {}
  const rawBaseUrl =
    typeof source.baseUrl === 'string'
      ? source.baseUrl
      : typeof source.base_url === 'string'
        ? source.base_url
        : start.baseUrl
  const apiKey = typeof source.apiKey === 'string' ? source.apiKey : ''
  return {
    id: isNonBlankText(source.id) ? source.id : start.id,
    name: isNonBlankText(source.name) ? source.name : start.name,
    type: normalizeProviderType(source.type),
    provider: 'backend',
    baseUrl: rawBaseUrl.trim(),
    apiKey,
    model: isNonBlankText(source.model) ? source.model : start.model,
    mode: normalizeProfileMode(source.mode),
    timeout: isFiniteNumber(source.timeout) ? source.timeout : start.timeout,
    apiMode: 'images',
    codexCli: false,
    apiProxy: false,
    hasApiKey: typeof source.hasApiKey === 'boolean' ? source.hasApiKey : apiKey.trim() !== '',
  }
}

export function normalizeProfiles(value: unknown): ProviderProfile[] {
  if (!Array.isArray(value)) return []
  return value.map((entry) => normalizeProfile(entry)).filter((profile) => profile.id.trim() !== '')
}

function normalizeRetries(value: unknown): number {
  if (typeof value !== 'number' || !Number.isInteger(value)) return API_MAX_RETRIES_DEFAULT
  return Math.min(API_MAX_RETRIES_MAX, Math.max(API_MAX_RETRIES_MIN, value))
}

function normalizeBackendBaseUrl(value: unknown): string {
  if (!isNonBlankText(value)) return DEFAULT_BACKEND_BASE_URL
  // "///" strips to nothing; falling back keeps normalisation idempotent.
  return normalizeBaseAddress(value) || DEFAULT_BACKEND_BASE_URL
}

function booleanOr(value: unknown, fallback: boolean): boolean {
  return typeof value === 'boolean' ? value : fallback
}

export function normalizeSettings(value: unknown): AppSettings {
  const source: PlainObject = isPlainObject(value) ? value : {}
  // Keys live only in the service; a settings document is stored in clear, so
  // profile copies keep the fact that a key exists but never the key itself.
  const profiles = normalizeProfiles(source.profiles).map((profile) => ({ ...profile, apiKey: '' }))
  const wantedId = source.activeProfileId
  const activeProfileId =
    typeof wantedId === 'string' && profiles.some((profile) => profile.id === wantedId)
      ? wantedId
      : (profiles[0]?.id ?? '')
  const active =
    profiles.find((profile) => profile.id === activeProfileId) ?? profiles[0] ?? createDefaultProfile()
  return {
    backendBaseUrl: normalizeBackendBaseUrl(source.backendBaseUrl),
    baseUrl: active.baseUrl,
    apiKey: '',
    model: active.model,
    timeout: isFiniteNumber(source.timeout) ? source.timeout : active.timeout,
    apiMaxRetries: normalizeRetries(source.apiMaxRetries),
    apiMode: 'images',
    codexCli: false,
    apiProxy: false,
    customProviders: [],
    clearInputAfterSubmit: booleanOr(source.clearInputAfterSubmit, false),
    persistInputOnRestart: booleanOr(source.persistInputOnRestart, true),
    reuseTaskApiProfileTemporarily: booleanOr(source.reuseTaskApiProfileTemporarily, false),
    localImageDirectory: typeof source.localImageDirectory === 'string' ? source.localImageDirectory : '',
    alwaysShowRetryButton: booleanOr(source.alwaysShowRetryButton, false),
    enterSubmit: booleanOr(source.enterSubmit, false),
    keepOriginalOutsideMask: booleanOr(source.keepOriginalOutsideMask, true),
    modelPrices: normalizeModelPrices(source.modelPrices),
    embedDownloadMetadata: booleanOr(source.embedDownloadMetadata, true),
    profiles,
    activeProfileId,
  }
}

export const defaultSettings: Readonly<AppSettings> = Object.freeze(
  normalizeSettings({
    backendBaseUrl: DEFAULT_BACKEND_BASE_URL,
    profiles: [],
    activeProfileId: '',
    clearInputAfterSubmit: false,
    persistInputOnRestart: true,
    reuseTaskApiProfileTemporarily: false,
    localImageDirectory: '',
    alwaysShowRetryButton: false,
    apiMaxRetries: API_MAX_RETRIES_DEFAULT,
    enterSubmit: false,
    keepOriginalOutsideMask: true,
    embedDownloadMetadata: true,
  }),
)

// A fresh, mutable copy; the frozen default must never end up in the store.
export function cloneDefaultSettings(): AppSettings {
  return normalizeSettings(defaultSettings)
}

export function getActiveProfile(settings: unknown): ProviderProfile {
  const normalized = normalizeSettings(settings)
  return (
    normalized.profiles.find((profile) => profile.id === normalized.activeProfileId) ??
    normalized.profiles[0] ??
    createDefaultProfile()
  )
}

export function findProfileById(settings: unknown, id: string | null | undefined): ProviderProfile | undefined {
  if (!id) return undefined
  return normalizeSettings(settings).profiles.find((profile) => profile.id === id)
}

export function applyProfileToSettings(settings: unknown, profile: ProviderProfile): AppSettings {
  const base = normalizeSettings(settings)
  return normalizeSettings({
    ...base,
    baseUrl: profile.baseUrl,
    apiKey: profile.apiKey,
    model: profile.model,
    timeout: profile.timeout,
    apiMode: profile.apiMode,
    codexCli: profile.codexCli,
    apiProxy: profile.apiProxy,
    profiles: base.profiles.map((entry) => (entry.id === profile.id ? profile : entry)),
    activeProfileId: profile.id,
  })
}

export function validateProfile(profile: Partial<ProviderProfile> | null | undefined): string | null {
  const blank = (value: unknown) => typeof value !== 'string' || value.trim() === ''
  if (blank(profile?.id)) return '请选择后端服务商配置'
  if (blank(profile?.name)) return '缺少配置名称'
  if (blank(profile?.model)) return '缺少模型 ID'
  if (profile?.hasApiKey === false && blank(profile.apiKey)) return '缺少 API Key'
  return null
}

// A profile record as the local generation service answers it (no key, ever).
export interface ServiceProfileRecord {
  id: string
  name: string
  type?: string
  baseUrl?: string
  model?: string
  mode?: string
  hasApiKey?: boolean
}

export function profileFromService(record: ServiceProfileRecord): ProviderProfile {
  return {
    id: String(record.id ?? ''),
    name: String(record.name ?? ''),
    type: normalizeProviderType(record.type),
    provider: 'backend',
    baseUrl: typeof record.baseUrl === 'string' ? record.baseUrl : '',
    apiKey: '',
    model: typeof record.model === 'string' ? record.model : '',
    mode: normalizeProfileMode(record.mode),
    timeout: DEFAULT_TIMEOUT_SECONDS,
    apiMode: 'images',
    codexCli: false,
    apiProxy: false,
    hasApiKey: record.hasApiKey === true,
  }
}

export const SETTINGS_QUERY_KEY = 'settings'
export const BACKEND_URL_QUERY_KEY = 'backendUrl'

interface QueryParams {
  get(name: string): string | null
}

function readSettingsImport(raw: string | null): unknown {
  if (raw === null) return undefined
  let parsed: unknown
  try {
    parsed = JSON.parse(raw)
  } catch {
    return undefined
  }
  if (isPlainObject(parsed) && 'settings' in parsed) return parsed.settings ?? undefined
  return parsed ?? undefined
}

// Settings handed over in the page address (for example by a launcher). An
// empty result means there is nothing to apply.
export function importSettingsFromQuery(current: unknown, query: QueryParams): Partial<AppSettings> {
  const imported = readSettingsImport(query.get(SETTINGS_QUERY_KEY))
  const backendUrl = query.get(BACKEND_URL_QUERY_KEY)
  if (imported === undefined && backendUrl === null) return {}
  const normalizedCurrent = normalizeSettings(current)
  const base =
    imported === undefined
      ? normalizedCurrent
      : normalizeSettings({ ...normalizedCurrent, ...(isPlainObject(imported) ? imported : {}) })
  const trimmedUrl = backendUrl?.trim() ?? ''
  return normalizeSettings(trimmedUrl ? { ...base, backendBaseUrl: trimmedUrl } : base)
}
