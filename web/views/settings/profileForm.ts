// The profile editor's form and its rules, without the view.
import {
  normalizeBaseAddress,
  relayPresets,
  type ProfileMode,
  type ProviderProfile,
  type ProviderType,
} from '../../core/settings'
import type { ServiceProfileBody } from '../../core/serviceClient'

export const GEMINI_MODEL = 'gemini-3.1-flash-image'
export const DEFAULT_FORM_MODEL = 'gpt-image-2'
export const CUSTOM_ADDRESS_LABEL = '自定义地址'
// The provider list's value for "自定义地址"; no preset address looks like it.
export const CUSTOM_ADDRESS_VALUE = 'custom'

export interface ProfileForm {
  id: string | null
  name: string
  type: ProviderType
  // A preset's address, or the typed address when `customAddress` is on.
  baseUrl: string
  customAddress: boolean
  apiKey: string
  model: string
  mode: ProfileMode
  hasApiKey: boolean
}

export function newProfileForm(): ProfileForm {
  return {
    id: null,
    name: relayPresets[0].label,
    type: 'openai',
    baseUrl: relayPresets[0].baseUrl,
    customAddress: false,
    apiKey: '',
    model: DEFAULT_FORM_MODEL,
    mode: 'normal',
    hasApiKey: false,
  }
}

function comparable(address: string): string {
  return normalizeBaseAddress(address).toLowerCase()
}

export function matchingPreset(address: string) {
  const wanted = comparable(address)
  return relayPresets.find((preset) => comparable(preset.baseUrl) === wanted)
}

// A profile whose address is none of the presets keeps it as a custom
// address; an empty one (the provider's own endpoint) is shown as the first preset.
export function formFromProfile(profile: ProviderProfile): ProfileForm {
  const gemini = profile.type === 'gemini'
  const preset = matchingPreset(profile.baseUrl)
  const custom = !preset && profile.baseUrl.trim() !== ''
  return {
    id: profile.id,
    name: profile.name,
    type: gemini ? 'gemini' : 'openai',
    baseUrl: custom ? normalizeBaseAddress(profile.baseUrl) : (preset ?? relayPresets[0]).baseUrl,
    customAddress: custom,
    apiKey: '',
    model: gemini ? GEMINI_MODEL : profile.model.trim() || DEFAULT_FORM_MODEL,
    mode: profile.mode === 'adb' ? 'adb' : 'normal',
    hasApiKey: profile.hasApiKey,
  }
}

// The label a profile's address goes by in lists.
export function providerLabel(address: string): string {
  const preset = matchingPreset(address)
  if (preset) return preset.label
  return address.trim() === '' ? relayPresets[0].label : normalizeBaseAddress(address)
}

function isAutomaticName(name: string): boolean {
  const trimmed = name.trim()
  return trimmed === '' || trimmed === CUSTOM_ADDRESS_LABEL || relayPresets.some((preset) => preset.label === trimmed)
}

// Choosing a provider in the form: a preset's address, or a custom address
// to be typed. A name still blank or a provider label follows the choice.
export function chooseProvider(form: ProfileForm, value: string): ProfileForm {
  if (value === CUSTOM_ADDRESS_VALUE) {
    return {
      ...form,
      customAddress: true,
      baseUrl: form.customAddress ? form.baseUrl : '',
      name: isAutomaticName(form.name) ? CUSTOM_ADDRESS_LABEL : form.name,
    }
  }
  const preset = relayPresets.find((candidate) => candidate.baseUrl === value)
  if (!preset) return form
  return {
    ...form,
    customAddress: false,
    baseUrl: preset.baseUrl,
    name: isAutomaticName(form.name) ? preset.label : form.name,
  }
}

export function providerValue(form: ProfileForm): string {
  return form.customAddress ? CUSTOM_ADDRESS_VALUE : (matchingPreset(form.baseUrl) ?? relayPresets[0]).baseUrl
}

// ---- custom address ---------------------------------------------------------------------------

export const ADDRESS_REQUIRED_TEXT = '请填写服务地址。'
export const ADDRESS_INVALID_TEXT = '服务地址无效，请填写以 http:// 或 https:// 开头的完整地址。'
export const ADDRESS_SCHEME_TEXT = '服务地址只支持 http 或 https。'
export const ADDRESS_CREDENTIALS_TEXT = '服务地址中不能包含用户名或密码。'
export const ADDRESS_QUERY_TEXT = '服务地址不能包含查询参数或片段。'
export const ADDRESS_PLAIN_HTTP_TEXT =
  'http 只能用于本机或局域网地址；其他地址请使用 https，以免 API Key 以明文经过互联网。'

function ipv4Parts(host: string): number[] | null {
  const parts = host.split('.')
  if (parts.length !== 4 || parts.some((part) => !/^\d{1,3}$/.test(part))) return null
  const numbers = parts.map(Number)
  return numbers.every((value) => value <= 255) ? numbers : null
}

// Hosts whose traffic never leaves this machine or the local network:
// loopback, the private IPv4 ranges, link-local, and IPv6 loopback, unique
// local and link-local addresses. Names other than localhost cannot be
// checked here, so they count as public.
export function isLocalNetworkHost(hostname: string): boolean {
  const host = hostname.toLowerCase().replace(/^\[|\]$/g, '')
  if (host === 'localhost' || host.endsWith('.localhost')) return true
  const ipv4 = ipv4Parts(host)
  if (ipv4) {
    const [a, b] = ipv4
    return a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254)
  }
  if (!host.includes(':')) return false
  if (host === '::1') return true
  const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(host)
  if (mapped) return isLocalNetworkHost(mapped[1])
  const first = Number.parseInt(host.split(':')[0] || '0', 16)
  return (first & 0xfe00) === 0xfc00 || (first & 0xffc0) === 0xfe80
}

export type AddressCheck = { ok: true; address: string } | { ok: false; error: string }

// A custom provider address as the service will use it: trimmed, without
// trailing slashes, http(s) only, no credentials, plain http only where a key
// cannot cross the internet.
export function checkCustomAddress(text: string): AddressCheck {
  const address = normalizeBaseAddress(text)
  if (address === '') return { ok: false, error: ADDRESS_REQUIRED_TEXT }
  let url: URL
  try {
    url = new URL(address)
  } catch {
    return { ok: false, error: ADDRESS_INVALID_TEXT }
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return { ok: false, error: ADDRESS_SCHEME_TEXT }
  if (url.username !== '' || url.password !== '' || /^[a-z]+:\/\/[^/]*@/i.test(address)) {
    return { ok: false, error: ADDRESS_CREDENTIALS_TEXT }
  }
  if (url.search !== '' || url.hash !== '' || /[?#]/.test(address)) return { ok: false, error: ADDRESS_QUERY_TEXT }
  if (url.hostname === '') return { ok: false, error: ADDRESS_INVALID_TEXT }
  if (url.protocol === 'http:' && !isLocalNetworkHost(url.hostname)) return { ok: false, error: ADDRESS_PLAIN_HTTP_TEXT }
  return { ok: true, address }
}

// ---- validation and payload -------------------------------------------------------------------

export const NAME_REQUIRED_TEXT = '请填写配置名称。'
export const MODEL_REQUIRED_TEXT = '请填写模型 ID。'
export const KEY_REQUIRED_NEW_TEXT = '创建配置时必须填写 API Key。'
export const KEY_REQUIRED_EXISTING_TEXT = '当前配置还没有 API Key，请填写后保存。'
export const KEY_REQUIRED_NEW_ORIGIN_TEXT = '更换服务商地址后请重新填写 API Key。'

// Where a profile's requests go when it names no address: the provider's own endpoint.
const OWN_ENDPOINTS: Record<ProviderType, string> = {
  openai: 'https://api.openai.com/v1',
  gemini: 'https://generativelanguage.googleapis.com/v1beta',
}

export function providerOrigin(type: ProviderType, address: string): string {
  const base = normalizeBaseAddress(address) || OWN_ENDPOINTS[type]
  try {
    return new URL(base).origin
  } catch {
    return base
  }
}

// The first rule a form breaks, or null. `saved` is the stored profile the
// form edits: a key belongs to the origin (scheme, host, port) it was saved
// for, so moving the profile elsewhere needs the key typed again.
export function validateProfileForm(form: ProfileForm, saved?: ProviderProfile): string | null {
  return profileFormProblem(form, saved)?.message ?? null
}

// The form field a refusal is about, so the form can mark and focus it.
export type ProfileField = 'name' | 'model' | 'apiKey' | 'baseUrl'

export function profileFormProblem(
  form: ProfileForm,
  saved?: ProviderProfile,
): { field: ProfileField; message: string } | null {
  const keyTyped = form.apiKey.trim() !== ''
  if (form.name.trim() === '') return { field: 'name', message: NAME_REQUIRED_TEXT }
  if (form.type !== 'gemini' && form.model.trim() === '') return { field: 'model', message: MODEL_REQUIRED_TEXT }
  if (form.id === null && !keyTyped) return { field: 'apiKey', message: KEY_REQUIRED_NEW_TEXT }
  if (form.id !== null && !form.hasApiKey && !keyTyped) return { field: 'apiKey', message: KEY_REQUIRED_EXISTING_TEXT }
  if (form.customAddress) {
    const check = checkCustomAddress(form.baseUrl)
    if (!check.ok) return { field: 'baseUrl', message: check.error }
  }
  if (form.id !== null && saved?.hasApiKey && !keyTyped) {
    if (providerOrigin(form.type, form.baseUrl) !== providerOrigin(saved.type, saved.baseUrl)) {
      return { field: 'apiKey', message: KEY_REQUIRED_NEW_ORIGIN_TEXT }
    }
  }
  return null
}

// What the service gets. The key goes only when typed (always for a new
// profile), exactly as typed.
export function profilePayload(form: ProfileForm): ServiceProfileBody {
  const gemini = form.type === 'gemini'
  const body: ServiceProfileBody = {
    name: form.name.trim(),
    type: form.type,
    baseUrl: form.customAddress ? normalizeBaseAddress(form.baseUrl) : form.baseUrl.trim(),
    model: gemini ? GEMINI_MODEL : form.model.trim(),
    mode: gemini ? 'normal' : form.mode,
  }
  if (form.id === null || form.apiKey.trim() !== '') body.apiKey = form.apiKey
  return body
}

// The retries field: an integer is clamped to [0, 3]; anything else is no
// value. An empty field reads as 0.
export function parseRetries(text: string): number | null {
  const trimmed = text.trim()
  if (trimmed === '') return 0
  if (!/^[+-]?\d+$/.test(trimmed)) return null
  return Math.min(3, Math.max(0, Number.parseInt(trimmed, 10)))
}
