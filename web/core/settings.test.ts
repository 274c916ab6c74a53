// @vitest-environment node
import { describe, expect, test } from 'vitest'
import {
  applyProfileToSettings,
  createDefaultProfile,
  DEFAULT_BACKEND_BASE_URL,
  defaultSettings,
  findProfileById,
  getActiveProfile,
  importSettingsFromQuery,
  modelOptions,
  normalizeProfile,
  normalizeProfiles,
  normalizeSettings,
  profileFromService,
  relayPresetBaseUrl,
  relayPresetLabel,
  relayPresets,
  validateProfile,
} from './settings'
import { DEFAULT_MODEL_PRICES } from './spend'

const profileA = { id: 'a', name: 'Alpha', type: 'openai', baseUrl: 'https://a.example/v1', model: 'gpt-image-2', hasApiKey: true }
const profileB = { id: 'b', name: 'Beta', type: 'gemini', baseUrl: 'https://b.example', model: 'gemini-x', timeout: 600, hasApiKey: true }

describe('normalizeSettings', () => {
  test.each([null, 5, 'text', [], {}, undefined])('%j yields the default document', (value) => {
    expect(normalizeSettings(value)).toEqual(defaultSettings)
  })

  test('the default document', () => {
    expect(defaultSettings).toEqual({
      backendBaseUrl: DEFAULT_BACKEND_BASE_URL,
      baseUrl: '',
      apiKey: '',
      model: 'gpt-image-2',
      timeout: 1800,
      apiMaxRetries: 1,
      apiMode: 'images',
      codexCli: false,
      apiProxy: false,
      customProviders: [],
      clearInputAfterSubmit: false,
      persistInputOnRestart: true,
      reuseTaskApiProfileTemporarily: false,
      localImageDirectory: '',
      alwaysShowRetryButton: false,
      enterSubmit: false,
      keepOriginalOutsideMask: true,
      modelPrices: DEFAULT_MODEL_PRICES,
      embedDownloadMetadata: true,
      profiles: [],
      activeProfileId: '',
    })
    expect(Object.keys(defaultSettings)).not.toContain('providerOrder')
  })

  test.each([
    ['  http://127.0.0.1:9000///  ', 'http://127.0.0.1:9000'],
    ['   ', DEFAULT_BACKEND_BASE_URL],
    ['///', DEFAULT_BACKEND_BASE_URL],
    [42, DEFAULT_BACKEND_BASE_URL],
  ])('backendBaseUrl %j becomes %j', (value, expected) => {
    expect(normalizeSettings({ backendBaseUrl: value }).backendBaseUrl).toBe(expected)
  })

  test.each([
    [7, 3],
    [-2, 0],
    [2.5, 1],
    ['2', 1],
    [undefined, 1],
    [0, 0],
  ])('apiMaxRetries %j becomes %j', (value, expected) => {
    expect(normalizeSettings({ apiMaxRetries: value }).apiMaxRetries).toBe(expected)
  })

  test('options take booleans and texts only', () => {
    const settings = normalizeSettings({
      clearInputAfterSubmit: true,
      persistInputOnRestart: 'no',
      reuseTaskApiProfileTemporarily: 1,
      localImageDirectory: ' /tmp/pics ',
      alwaysShowRetryButton: true,
      enterSubmit: null,
      keepOriginalOutsideMask: 0,
      providerOrder: ['x'],
      customProviders: [{ id: 'x' }],
      codexCli: true,
      apiProxy: true,
      apiMode: 'responses',
    })
    expect(settings).toMatchObject({
      clearInputAfterSubmit: true,
      persistInputOnRestart: true,
      reuseTaskApiProfileTemporarily: false,
      localImageDirectory: ' /tmp/pics ',
      alwaysShowRetryButton: true,
      enterSubmit: false,
      keepOriginalOutsideMask: true,
      customProviders: [],
      codexCli: false,
      apiProxy: false,
      apiMode: 'images',
    })
    expect('providerOrder' in settings).toBe(false)
  })

  test('the active profile is mirrored, an unknown active id falls back to the first profile', () => {
    const settings = normalizeSettings({ profiles: [profileA, profileB], activeProfileId: 'b' })
    expect(settings).toMatchObject({ activeProfileId: 'b', baseUrl: 'https://b.example', model: 'gemini-x', timeout: 600 })
    expect(normalizeSettings({ profiles: [profileA, profileB], activeProfileId: 'zz' }).activeProfileId).toBe('a')
    expect(normalizeSettings({ profiles: [], activeProfileId: 'zz' }).activeProfileId).toBe('')
  })

  test('a finite timeout of its own wins over the profile', () => {
    expect(normalizeSettings({ profiles: [profileB], timeout: 90 }).timeout).toBe(90)
    expect(normalizeSettings({ profiles: [profileB], timeout: Infinity }).timeout).toBe(600)
  })

  test('keeping the original outside the mask is on unless turned off', () => {
    expect(normalizeSettings({}).keepOriginalOutsideMask).toBe(true)
    expect(normalizeSettings({ keepOriginalOutsideMask: false }).keepOriginalOutsideMask).toBe(false)
  })

  test('the price table is kept as stored, checked row by row; a document without one gets the defaults', () => {
    const stored = [{ model: 'my-relay-model', textInput: 1, imageInput: '2', imageOutput: null, textOutput: -4 }]
    expect(normalizeSettings({ modelPrices: stored }).modelPrices).toEqual([
      { model: 'my-relay-model', textInput: 1, imageInput: 2, imageOutput: null, textOutput: null },
    ])
    expect(normalizeSettings({ modelPrices: [] }).modelPrices).toEqual([])
    expect(normalizeSettings({}).modelPrices).toBe(DEFAULT_MODEL_PRICES)
    // Normalising again keeps the table itself, so views comparing it by identity do not redraw.
    const once = normalizeSettings({ modelPrices: stored })
    expect(normalizeSettings(once).modelPrices).toBe(once.modelPrices)
    expect(JSON.parse(JSON.stringify(once)).modelPrices).toEqual(once.modelPrices)
  })

  test('writing the prompt into downloads is on unless turned off', () => {
    expect(normalizeSettings({}).embedDownloadMetadata).toBe(true)
    expect(normalizeSettings({ embedDownloadMetadata: 'no' }).embedDownloadMetadata).toBe(true)
    expect(normalizeSettings({ embedDownloadMetadata: false }).embedDownloadMetadata).toBe(false)
  })

  test('members come out in the document order', () => {
    expect(Object.keys(normalizeSettings({ enterSubmit: true, backendBaseUrl: 'x' }))).toEqual(Object.keys(defaultSettings))
  })

  test('keys never reach the settings document, the fact that one exists does', () => {
    const settings = normalizeSettings({ apiKey: 'sk-top', profiles: [{ id: 'k', name: 'Keyed', apiKey: 'sk-secret' }] })
    expect(settings.apiKey).toBe('')
    expect(settings.profiles[0]).toMatchObject({ apiKey: '', hasApiKey: true })
    expect(JSON.stringify(settings)).not.toContain('sk-')
  })

  test('normalising twice equals normalising once', () => {
    const inputs: unknown[] = [
      null,
      { profiles: [profileA, { name: 'only a name' }, { id: '  ' }, 'junk'], activeProfileId: 'x', backendBaseUrl: ' u/ ' },
      { profiles: [{ id: 'k', apiKey: 'secret' }], timeout: 'long', apiMaxRetries: 9, localImageDirectory: 5 },
      { profiles: [profileB], activeProfileId: 'b', timeout: 12, enterSubmit: true },
    ]
    for (const input of inputs) {
      const once = normalizeSettings(input)
      expect(normalizeSettings(once)).toEqual(once)
    }
  })
})

describe('profiles', () => {
  test('an entry with only a name gets the default identity', () => {
    expect(normalizeProfile({ name: 'Mine' })).toEqual(createDefaultProfile({ name: 'Mine' }))
    expect(normalizeProfile({ name: 'Mine' })).toMatchObject({
      id: 'default-backend',
      type: 'openai',
      mode: 'normal',
      model: 'gpt-image-2',
      timeout: 1800,
      hasApiKey: false,
    })
  })

  test.each([
    [{ base_url: ' https://x.example/v1 ' }, 'https://x.example/v1'],
    [{ baseUrl: 'https://y.example', base_url: 'https://x.example' }, 'https://y.example'],
    [{ baseUrl: 7, base_url: 'https://x.example' }, 'https://x.example'],
    [{}, ''],
  ])('base address of %j', (value, expected) => {
    expect(normalizeProfile(value).baseUrl).toBe(expected)
  })

  test('type, mode and key flags are mapped', () => {
    expect(normalizeProfile({ type: 'claude', mode: 'turbo', apiKey: ' k ' })).toMatchObject({
      type: 'openai',
      mode: 'normal',
      apiKey: ' k ',
      hasApiKey: true,
    })
    expect(normalizeProfile({ type: 'gemini', mode: 'adb', apiKey: 'k', hasApiKey: false })).toMatchObject({
      type: 'gemini',
      mode: 'adb',
      hasApiKey: false,
    })
  })

  test('overrides shape the starting profile', () => {
    expect(normalizeProfile(['not', 'an', 'object'], { id: 'x', model: 'm' })).toMatchObject({ id: 'x', model: 'm' })
  })

  test('normalizeProfiles maps every entry and takes lists only', () => {
    // A blank id falls back to the default id rather than leaving a gap.
    expect(normalizeProfiles([profileA, { id: '   ' }, null]).map((profile) => profile.id)).toEqual([
      'a',
      'default-backend',
      'default-backend',
    ])
    expect(normalizeProfiles({ 0: profileA })).toEqual([])
  })

  test('getActiveProfile and findProfileById', () => {
    const settings = { profiles: [profileA, profileB], activeProfileId: 'b' }
    expect(getActiveProfile(settings).id).toBe('b')
    expect(getActiveProfile({ profiles: [profileA], activeProfileId: 'zz' }).id).toBe('a')
    expect(getActiveProfile(null)).toEqual(createDefaultProfile())
    expect(findProfileById(settings, 'a')?.name).toBe('Alpha')
    expect(findProfileById(settings, '')).toBeUndefined()
    expect(findProfileById(settings, 'zz')).toBeUndefined()
  })

  test('applyProfileToSettings makes the profile active and mirrors it', () => {
    const settings = normalizeSettings({ profiles: [profileA, profileB], activeProfileId: 'a' })
    const edited = { ...getActiveProfile({ profiles: [profileB] }), model: 'gemini-y', timeout: 30 }
    const applied = applyProfileToSettings(settings, edited)
    expect(applied).toMatchObject({ activeProfileId: 'b', model: 'gemini-y', timeout: 30, baseUrl: 'https://b.example' })
    expect(applied.profiles.map((profile) => profile.model)).toEqual(['gpt-image-2', 'gemini-y'])
  })

  test('applying a profile that is not in the list never names a missing profile', () => {
    const settings = normalizeSettings({ profiles: [profileA], activeProfileId: 'a' })
    expect(applyProfileToSettings(settings, createDefaultProfile({ id: 'ghost' })).activeProfileId).toBe('a')
    expect(applyProfileToSettings({}, createDefaultProfile({ id: 'ghost' })).activeProfileId).toBe('')
  })

  test.each([
    [{ id: ' ', name: 'n', model: 'm', hasApiKey: true }, '请选择后端服务商配置'],
    [{ id: 'a', name: '', model: 'm', hasApiKey: true }, '缺少配置名称'],
    [{ id: 'a', name: 'n', model: '  ', hasApiKey: true }, '缺少模型 ID'],
    [{ id: 'a', name: 'n', model: 'm', hasApiKey: false, apiKey: ' ' }, '缺少 API Key'],
    [{ id: 'a', name: 'n', model: 'm', hasApiKey: false, apiKey: 'k' }, null],
    [{ id: 'a', name: 'n', model: 'm', hasApiKey: true, apiKey: '' }, null],
    [{ id: 'a', name: 'n', model: 'm' }, null],
    [null, '请选择后端服务商配置'],
  ])('validateProfile(%j) is %j', (profile, expected) => {
    expect(validateProfile(profile as never)).toBe(expected)
  })

  test('profileFromService builds a key-less copy with the fixed members', () => {
    expect(
      profileFromService({ id: 'p', name: 'P', type: 'gemini', baseUrl: 'https://g', model: 'gm', mode: 'adb', hasApiKey: true }),
    ).toEqual({
      id: 'p',
      name: 'P',
      type: 'gemini',
      provider: 'backend',
      baseUrl: 'https://g',
      apiKey: '',
      model: 'gm',
      mode: 'adb',
      timeout: 1800,
      apiMode: 'images',
      codexCli: false,
      apiProxy: false,
      hasApiKey: true,
    })
  })
})

describe('presets and model options', () => {
  test('five presets with https addresses, distinct labels and the OpenAI entry first', () => {
    expect(relayPresets).toHaveLength(5)
    expect(new Set(relayPresets.map((preset) => preset.label)).size).toBe(5)
    expect(relayPresets.every((preset) => preset.baseUrl.startsWith('https://'))).toBe(true)
    expect(relayPresets[0].baseUrl).toBe('https://api.openai.com/v1')
  })

  test.each([
    ['  HTTPS://generativelanguage.googleapis.com/v1beta//  ', 1],
    ['https://openrouter.ai/api/v1', 2],
    ['https://unknown.example/v1', 0],
    ['', 0],
  ])('preset lookup of %j', (address, index) => {
    expect(relayPresetBaseUrl(address)).toBe(relayPresets[index].baseUrl)
    expect(relayPresetLabel(address)).toBe(relayPresets[index].label)
  })

  test('model options', () => {
    expect(modelOptions.map((option) => [option.label, option.value])).toEqual([
      ['gpt-image-2', 'gpt-image-2'],
      ['gpt-image-2.5-sunburst', 'gpt-image-2.5-sunburst'],
      ['gpt-image-2.5-flare', 'gpt-image-2.5-flare'],
    ])
  })
})

describe('importSettingsFromQuery', () => {
  const current = normalizeSettings({ profiles: [profileA], enterSubmit: true })
  const query = (entries: Record<string, string>) => new URLSearchParams(entries)

  test('no parameters, or unreadable settings alone, change nothing', () => {
    expect(importSettingsFromQuery(current, query({}))).toEqual({})
    expect(importSettingsFromQuery(current, query({ settings: '{oops' }))).toEqual({})
    expect(importSettingsFromQuery(current, query({ settings: '{"settings":null}' }))).toEqual({})
  })

  test('a wrapped settings member is laid over the current settings', () => {
    const result = importSettingsFromQuery(current, query({ settings: JSON.stringify({ settings: { apiMaxRetries: 3 } }) }))
    expect(result).toEqual({ ...current, apiMaxRetries: 3 })
  })

  test('a bare document is imported as it is', () => {
    const result = importSettingsFromQuery(current, query({ settings: JSON.stringify({ profiles: [profileB] }) }))
    expect(result).toMatchObject({ enterSubmit: true, activeProfileId: 'b' })
  })

  test('backendUrl replaces the service address, trimmed', () => {
    expect(importSettingsFromQuery(current, query({ backendUrl: ' http://127.0.0.1:9999/ ' }))).toEqual({
      ...current,
      backendBaseUrl: 'http://127.0.0.1:9999',
    })
    const both = importSettingsFromQuery(
      current,
      query({ settings: JSON.stringify({ backendBaseUrl: 'http://a' }), backendUrl: 'http://b' }),
    )
    expect(both.backendBaseUrl).toBe('http://b')
  })
})
