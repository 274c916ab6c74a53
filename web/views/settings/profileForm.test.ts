import { describe, expect, it } from 'vitest'
import { createDefaultProfile, relayPresets } from '../../core/settings'
import {
  ADDRESS_CREDENTIALS_TEXT,
  ADDRESS_INVALID_TEXT,
  ADDRESS_PLAIN_HTTP_TEXT,
  ADDRESS_QUERY_TEXT,
  ADDRESS_REQUIRED_TEXT,
  ADDRESS_SCHEME_TEXT,
  checkCustomAddress,
  chooseProvider,
  CUSTOM_ADDRESS_VALUE,
  formFromProfile,
  isLocalNetworkHost,
  newProfileForm,
  parseRetries,
  profilePayload,
  providerLabel,
  providerValue,
  validateProfileForm,
  profileFormProblem,
  type ProfileForm,
} from './profileForm'

const [openai, gemini, openrouter] = relayPresets

function form(overrides: Partial<ProfileForm> = {}): ProfileForm {
  return { ...newProfileForm(), ...overrides }
}

describe('forms', () => {
  it('a new form is named after the first preset', () => {
    expect(newProfileForm()).toEqual({
      id: null,
      name: openai.label,
      type: 'openai',
      baseUrl: openai.baseUrl,
      customAddress: false,
      apiKey: '',
      model: 'gpt-image-2',
      mode: 'normal',
      hasApiKey: false,
    })
  })

  it.each([
    ['preset matched loosely', { baseUrl: ' HTTPS://openrouter.ai/api/v1// ' }, { baseUrl: openrouter.baseUrl, customAddress: false }],
    ['empty address shows the first preset', { baseUrl: '' }, { baseUrl: openai.baseUrl, customAddress: false }],
    ['other address stays custom', { baseUrl: 'http://127.0.0.1:9000/v1/' }, { baseUrl: 'http://127.0.0.1:9000/v1', customAddress: true }],
    ['gemini gets the fixed model', { type: 'gemini' as const, model: 'x', mode: 'adb' as const }, { type: 'gemini', model: 'gemini-3.1-flash-image', mode: 'adb' }],
    ['blank model falls back', { model: '  ' }, { model: 'gpt-image-2' }],
    ['model trimmed', { model: ' gpt-image-2.5-flare ' }, { model: 'gpt-image-2.5-flare' }],
  ])('from a profile: %s', (_name, overrides, expected) => {
    const result = formFromProfile(createDefaultProfile({ id: 'p1', name: 'Main', hasApiKey: true, ...overrides }))
    expect(result).toMatchObject({ id: 'p1', name: 'Main', apiKey: '', hasApiKey: true, ...expected })
  })

  it.each([
    ['preset label follows the preset', form({ name: openai.label }), gemini.baseUrl, { name: gemini.label, baseUrl: gemini.baseUrl }],
    ['blank name follows the preset', form({ name: ' ' }), openrouter.baseUrl, { name: openrouter.label }],
    ['custom name stays', form({ name: '我的' }), gemini.baseUrl, { name: '我的', baseUrl: gemini.baseUrl }],
    ['custom address entry', form(), CUSTOM_ADDRESS_VALUE, { name: '自定义地址', baseUrl: '', customAddress: true }],
    ['back from custom to a preset', form({ name: '自定义地址', customAddress: true, baseUrl: 'http://10.0.0.2' }), openai.baseUrl, { name: openai.label, customAddress: false, baseUrl: openai.baseUrl }],
    ['custom again keeps the typed address', form({ customAddress: true, baseUrl: 'http://10.0.0.2', name: 'x' }), CUSTOM_ADDRESS_VALUE, { baseUrl: 'http://10.0.0.2', name: 'x' }],
  ])('choosing a provider: %s', (_name, start, value, expected) => {
    const next = chooseProvider(start, value)
    expect(next).toMatchObject(expected)
    expect(providerValue(next)).toBe(next.customAddress ? CUSTOM_ADDRESS_VALUE : next.baseUrl)
  })

  it.each([
    ['https://api.openai.com/v1/', openai.label],
    ['', openai.label],
    ['http://127.0.0.1:9000/v1/', 'http://127.0.0.1:9000/v1'],
  ])('list label of %j', (address, label) => {
    expect(providerLabel(address)).toBe(label)
  })
})

describe('custom address', () => {
  it.each([
    ['  http://127.0.0.1:8080/v1/  ', 'http://127.0.0.1:8080/v1'],
    ['http://localhost:1234', 'http://localhost:1234'],
    ['http://192.168.1.20/v1', 'http://192.168.1.20/v1'],
    ['http://10.1.2.3', 'http://10.1.2.3'],
    ['http://172.31.0.1', 'http://172.31.0.1'],
    ['http://[::1]:8000', 'http://[::1]:8000'],
    ['http://[fd12::1]', 'http://[fd12::1]'],
    ['https://relay.example.com/openai/v1//', 'https://relay.example.com/openai/v1'],
  ])('accepts %j', (text, address) => {
    expect(checkCustomAddress(text)).toEqual({ ok: true, address })
  })

  it.each([
    ['', ADDRESS_REQUIRED_TEXT],
    ['   /', ADDRESS_REQUIRED_TEXT],
    ['://', ADDRESS_INVALID_TEXT],
    ['relay.example.com', ADDRESS_INVALID_TEXT],
    ['ftp://127.0.0.1', ADDRESS_SCHEME_TEXT],
    ['javascript:alert(1)', ADDRESS_SCHEME_TEXT],
    ['https://user:pw@relay.example.com', ADDRESS_CREDENTIALS_TEXT],
    ['http://user@127.0.0.1', ADDRESS_CREDENTIALS_TEXT],
    ['https://relay.example.com/v1?key=1', ADDRESS_QUERY_TEXT],
    ['https://relay.example.com/v1#x', ADDRESS_QUERY_TEXT],
    ['http://relay.example.com/v1', ADDRESS_PLAIN_HTTP_TEXT],
    ['http://8.8.8.8', ADDRESS_PLAIN_HTTP_TEXT],
    ['http://172.32.0.1', ADDRESS_PLAIN_HTTP_TEXT],
    ['http://127.0.0.1.nip.io', ADDRESS_PLAIN_HTTP_TEXT],
    ['http://[2001:db8::1]', ADDRESS_PLAIN_HTTP_TEXT],
  ])('refuses %j', (text, error) => {
    expect(checkCustomAddress(text)).toEqual({ ok: false, error })
  })

  it.each([
    ['127.0.0.1', true],
    ['LOCALHOST', true],
    ['app.localhost', true],
    ['169.254.1.1', true],
    ['[::ffff:192.168.0.1]', true],
    ['[fe80::1]', true],
    ['192.169.0.1', false],
    ['0.0.0.0', false],
    ['example.lan', false],
  ])('%s is local: %s', (host, local) => {
    expect(isLocalNetworkHost(host)).toBe(local)
  })
})

describe('validation', () => {
  const saved = createDefaultProfile({ id: 'p1', name: 'Main', baseUrl: openai.baseUrl, hasApiKey: true })
  const editing = formFromProfile(saved)

  it.each([
    ['blank name', form({ name: ' ', model: '' }), undefined, '请填写配置名称。', 'name'],
    ['blank model', form({ model: ' ' }), undefined, '请填写模型 ID。', 'model'],
    ['new profile without key', form(), undefined, '创建配置时必须填写 API Key。', 'apiKey'],
    ['new profile with a blank key', form({ apiKey: '   ' }), undefined, '创建配置时必须填写 API Key。', 'apiKey'],
    ['existing profile with no stored key', { ...editing, hasApiKey: false }, { ...saved, hasApiKey: false }, '当前配置还没有 API Key，请填写后保存。', 'apiKey'],
    ['custom address broken', form({ apiKey: 'k', customAddress: true, baseUrl: 'http://example.com' }), undefined, ADDRESS_PLAIN_HTTP_TEXT, 'baseUrl'],
    ['another origin without a new key', { ...editing, baseUrl: gemini.baseUrl }, saved, '更换服务商地址后请重新填写 API Key。', 'apiKey'],
    ['another port on a custom address', { ...editing, customAddress: true, baseUrl: 'http://127.0.0.1:9001/v1' }, { ...saved, baseUrl: 'http://127.0.0.1:9000/v1' }, '更换服务商地址后请重新填写 API Key。', 'apiKey'],
    ['gemini with blank model is fine (model is fixed)', form({ type: 'gemini', model: '', apiKey: 'k' }), undefined, null, null],
    ['same origin, other path keeps the key', { ...editing, customAddress: true, baseUrl: 'https://api.openai.com/v2' }, saved, null, null],
    ['another origin with a new key', { ...editing, baseUrl: gemini.baseUrl, apiKey: 'sk-new' }, saved, null, null],
    ['empty saved address counts as the own endpoint', editing, { ...saved, baseUrl: '' }, null, null],
    ['editing without a key', editing, saved, null, null],
  ])('%s', (_name, candidate, savedProfile, expected, field) => {
    expect(validateProfileForm(candidate, savedProfile)).toBe(expected)
    expect(profileFormProblem(candidate, savedProfile)).toEqual(field === null ? null : { field, message: expected })
  })
})

describe('payload', () => {
  it.each([
    ['new profile sends the key untrimmed', form({ name: ' A ', apiKey: ' sk ' }), { name: 'A', type: 'openai', baseUrl: openai.baseUrl, model: 'gpt-image-2', mode: 'normal', apiKey: ' sk ' }],
    ['edit without a typed key sends none', form({ id: 'p', apiKey: '  ', mode: 'adb' }), { name: openai.label, type: 'openai', baseUrl: openai.baseUrl, model: 'gpt-image-2', mode: 'adb' }],
    ['gemini: fixed model and normal mode', form({ id: 'p', type: 'gemini', mode: 'adb', apiKey: 'k' }), { name: openai.label, type: 'gemini', baseUrl: openai.baseUrl, model: 'gemini-3.1-flash-image', mode: 'normal', apiKey: 'k' }],
    ['custom address normalised', form({ id: 'p', customAddress: true, baseUrl: ' http://127.0.0.1:9/v1/ ' }), { name: openai.label, type: 'openai', baseUrl: 'http://127.0.0.1:9/v1', model: 'gpt-image-2', mode: 'normal' }],
  ])('%s', (_name, candidate, expected) => {
    expect(profilePayload(candidate)).toEqual(expected)
  })
})

describe('parseRetries', () => {
  it.each([
    ['7', 3],
    ['2', 2],
    ['-1', 0],
    ['', 0],
    [' 1 ', 1],
    ['1.5', null],
    ['abc', null],
    ['1e1', null],
  ])('%j → %s', (text, expected) => {
    expect(parseRetries(text)).toBe(expected)
  })
})
