import { act, render, screen, waitFor, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { profileFromService, relayPresets } from '../../core/settings'
import { appStore } from '../../core/store'
import { installFakeHost, type FakeHost } from '../../test/fakeHost'
import { startFakeService, type FakeService } from '../../test/fakeService'
import { ConfirmDialog } from '../widgets/ConfirmDialog'
import { activeScrollLocks } from '../widgets/scrollLock'
import { SettingsDialog } from './SettingsDialog'

let service: FakeService
let host: FakeHost
let user: ReturnType<typeof userEvent.setup>
// Every toast shown, in order: a later toast may replace one before a test looks.
let toasts: { message: string; type: string }[] = []
let stopRecordingToasts = () => {}

beforeEach(async () => {
  service = await startFakeService()
  host = installFakeHost()
  host.backendBaseUrl = service.url
  user = userEvent.setup()
  toasts = []
  stopRecordingToasts = appStore.subscribe((now, before) => {
    if (now.toast && now.toast !== before.toast) toasts.push({ message: now.toast.message, type: now.toast.type })
  })
})
afterEach(async () => {
  stopRecordingToasts()
  await service.close()
})

// Waits, for a bounded time, until a toast with this text has been shown. An unbounded wait
// inside act() would leave React's act scope open and every later test rendering nothing.
async function toastShown(message: string) {
  await waitFor(() => expect(toasts.map((toast) => toast.message)).toContain(message), { timeout: 15_000 })
}

function seedProfile(id: string, fields: Record<string, unknown> = {}) {
  service.profiles.set(id, {
    id,
    name: id,
    type: 'openai',
    baseUrl: relayPresets[0].baseUrl,
    model: 'gpt-image-2',
    mode: 'normal',
    hasApiKey: true,
    ...fields,
  })
}

async function openDialog() {
  render(
    <>
      <SettingsDialog />
      <ConfirmDialog />
    </>,
  )
  act(() => appStore.getState().setShowSettings(true))
  await screen.findByText('已连接')
}

const settings = () => appStore.getState().settings

async function choose(dropdown: string, option: string | RegExp) {
  await user.click(screen.getByRole('combobox', { name: dropdown }))
  await user.click(screen.getByRole('option', { name: option }))
}

async function saveAndWait(toast: string) {
  await user.click(screen.getByRole('button', { name: '保存' }))
  await screen.findByRole('button', { name: '保存' })
  await toastShown(toast)
}

describe('SettingsDialog: profiles against the local service', () => {
  it('opens on the API tab with an empty list and a creation form named after the first preset', async () => {
    await openDialog()
    expect(screen.getByRole('tab', { name: 'API' }).getAttribute('aria-selected')).toBe('true')
    expect(screen.getByText('暂无服务商配置。')).toBeTruthy()
    expect(screen.getByText('创建配置')).toBeTruthy()
    expect((screen.getByLabelText('名称') as HTMLInputElement).value).toBe(relayPresets[0].label)
    expect((screen.getByLabelText('API Key') as HTMLInputElement).placeholder).toBe('必填')
    expect(settings().backendBaseUrl).toBe(service.url)
    expect(screen.getByText('后端服务会随应用自动启动。')).toBeTruthy()
  })

  it('refuses a new profile without a key and sends nothing', async () => {
    await openDialog()
    await user.click(screen.getByRole('button', { name: '保存' }))
    expect(screen.getByRole('alert').textContent).toBe('创建配置时必须填写 API Key。')
    expect(service.requestsTo('POST', '/api/provider-profiles')).toHaveLength(0)
  })

  it('creates with the typed key, clears it, and never keeps it in the store', async () => {
    await openDialog()
    await user.type(screen.getByLabelText('API Key'), 'sk-secret-123 ')
    await saveAndWait('配置已创建')
    const [post] = service.requestsTo('POST', '/api/provider-profiles')
    expect(post.json).toEqual({
      name: relayPresets[0].label,
      type: 'openai',
      baseUrl: relayPresets[0].baseUrl,
      model: 'gpt-image-2',
      mode: 'normal',
      apiKey: 'sk-secret-123 ',
    })
    expect(settings().profiles.map((profile) => profile.id)).toEqual(['profile-1'])
    expect(settings().activeProfileId).toBe('profile-1')
    expect(screen.getByText('编辑配置')).toBeTruthy()
    const key = screen.getByLabelText('API Key') as HTMLInputElement
    expect(key.value).toBe('')
    expect(key.placeholder).toBe('留空则保留原有密钥')
    expect(JSON.stringify(appStore.getState())).not.toContain('sk-secret')
  })

  it('edits without retyping the key: no key is sent', async () => {
    seedProfile('p1', { name: '主力' })
    await openDialog()
    const name = screen.getByLabelText('名称')
    await user.clear(name)
    await user.type(name, '主力 2')
    await saveAndWait('配置已更新')
    const [put] = service.requestsTo('PUT', '/api/provider-profiles/p1')
    expect(put.json).toEqual({ name: '主力 2', type: 'openai', baseUrl: relayPresets[0].baseUrl, model: 'gpt-image-2', mode: 'normal' })
    expect(service.profiles.get('p1')?.hasApiKey).toBe(true)
  })

  it('gemini hides the model fields and saves the fixed model in normal mode', async () => {
    seedProfile('p1', { mode: 'adb' })
    await openDialog()
    expect(screen.getByText('由「质量」选择决定实际使用的模型。')).toBeTruthy()
    await choose('类型', 'gemini')
    expect(screen.queryByRole('combobox', { name: '模型' })).toBeNull()
    expect(screen.getByText(/imageConfig/)).toBeTruthy()
    await choose('服务商', 'Google Gemini')
    await user.type(screen.getByLabelText('API Key'), 'g-key')
    await saveAndWait('配置已更新')
    const [put] = service.requestsTo('PUT', '/api/provider-profiles/p1')
    expect(put.json).toMatchObject({ type: 'gemini', model: 'gemini-3.1-flash-image', mode: 'normal', apiKey: 'g-key' })
  })

  it('refuses moving a profile with a stored key to another provider without a new key', async () => {
    seedProfile('p1', { name: '自己的名字' })
    await openDialog()
    await choose('服务商', 'OpenRouter')
    expect((screen.getByLabelText('名称') as HTMLInputElement).value).toBe('自己的名字')
    await user.click(screen.getByRole('button', { name: '保存' }))
    expect(screen.getByRole('alert').textContent).toBe('更换服务商地址后请重新填写 API Key。')
    expect(service.requestsTo('PUT', /provider-profiles/)).toHaveLength(0)
  })

  it('a preset name follows the chosen preset', async () => {
    await openDialog()
    await choose('服务商', 'Together AI')
    expect((screen.getByLabelText('名称') as HTMLInputElement).value).toBe('Together AI')
  })

  it('deleting the active profile from the list (Delete on its option) asks, then makes the first remaining one active', async () => {
    seedProfile('a', { name: 'Alpha' })
    seedProfile('b', { name: 'Beta' })
    const seeded = [...service.profiles.values()].map((record) => profileFromService(record as never))
    act(() => appStore.getState().setSettings({ profiles: seeded, activeProfileId: 'b' }))
    await openDialog()
    expect(settings().activeProfileId).toBe('b')
    await user.click(screen.getByRole('combobox', { name: '当前配置' }))
    const beta = screen.getByRole('option', { name: /Beta/ })
    expect(beta.getAttribute('aria-keyshortcuts')).toBe('Delete')
    beta.focus()
    await user.keyboard('{Delete}')
    const confirm = screen.getByRole('alertdialog', { name: '删除配置' })
    expect(confirm.querySelector('strong')?.textContent).toBe('「Beta」')
    await user.click(within(confirm).getByRole('button', { name: '确认删除' }))
    await screen.findByText('编辑配置')
    await toastShown('配置已删除')
    expect(service.requestsTo('DELETE', '/api/provider-profiles/b')).toHaveLength(1)
    expect(settings().profiles.map((profile) => profile.id)).toEqual(['a'])
    expect(settings().activeProfileId).toBe('a')
    expect((screen.getByLabelText('名称') as HTMLInputElement).value).toBe('Alpha')
  })

  it('an unreachable service shows its message and leaves the list as it was', async () => {
    seedProfile('p1')
    await openDialog()
    await act(async () => {})
    service.on('GET', '/api/provider-profiles', () => ({ status: 503, json: { error: { message: '服务暂不可用' } } }))
    await user.click(screen.getByRole('button', { name: '确认' }))
    expect((await screen.findByRole('alert')).textContent).toBe('服务暂不可用')
    expect(settings().profiles.map((profile) => profile.id)).toEqual(['p1'])
    expect(screen.getByText('不可用')).toBeTruthy()
  })

  it('a custom address: the reason shows under the field, a loopback http address is saved as typed', async () => {
    await openDialog()
    await choose('服务商', '自定义地址')
    const address = screen.getByLabelText('服务地址')
    await user.type(address, 'http://images.example.com/v1')
    expect(screen.getByText(/http 只能用于本机或局域网地址；其他地址请使用 https/)).toBeTruthy()
    await user.type(screen.getByLabelText('API Key'), 'k')
    await user.click(screen.getByRole('button', { name: '保存' }))
    expect(screen.getByRole('alert').textContent).toMatch(/^http 只能用于本机或局域网地址/)
    expect(service.requestsTo('POST', '/api/provider-profiles')).toHaveLength(0)

    await user.clear(address)
    await user.type(address, ' http://127.0.0.1:9000/v1/ ')
    await saveAndWait('配置已创建')
    expect(service.requestsTo('POST', '/api/provider-profiles')[0].json).toMatchObject({
      name: '自定义地址',
      baseUrl: 'http://127.0.0.1:9000/v1',
    })
    expect(screen.getByRole('combobox', { name: '当前配置' }).textContent).toBe('自定义地址 · openai · http://127.0.0.1:9000/v1 · 普通')
    expect((screen.getByLabelText('服务地址') as HTMLInputElement).value).toBe('http://127.0.0.1:9000/v1')
  })
})

describe('SettingsDialog: what the user types wins', () => {
  it('text typed while the profiles load is kept when the load ends', async () => {
    seedProfile('p1', { name: '已有配置' })
    let answer: () => void = () => {}
    const held = new Promise<void>((resolve) => (answer = resolve))
    service.on('GET', '/api/provider-profiles', async () => {
      await held
      return { json: { profiles: [...service.profiles.values()] } }
    })
    render(<SettingsDialog />)
    act(() => appStore.getState().setShowSettings(true))
    await screen.findByText('正在加载配置...')
    const name = screen.getByLabelText('名称') as HTMLInputElement
    await user.clear(name)
    await user.type(name, '我的新配置')
    await user.type(screen.getByLabelText('API Key'), 'sk-typed')
    answer()
    await screen.findByText('已连接')
    // the list came in, and the form is still the one being typed into
    expect(screen.getByRole('combobox', { name: '当前配置' }).textContent).toContain('已有配置')
    expect((screen.getByLabelText('名称') as HTMLInputElement).value).toBe('我的新配置')
    expect((screen.getByLabelText('API Key') as HTMLInputElement).value).toBe('sk-typed')
    expect(screen.getByText('创建配置')).toBeTruthy()
  })

  it('a load with nothing typed meanwhile shows the active profile', async () => {
    seedProfile('p1', { name: '已有配置' })
    await openDialog()
    expect((screen.getByLabelText('名称') as HTMLInputElement).value).toBe('已有配置')
    expect(screen.getByText('编辑配置')).toBeTruthy()
  })

  it.each([
    ['a blank name', async () => user.clear(screen.getByLabelText('名称')), '名称', '请填写配置名称。'],
    ['a new profile without a key', async () => {}, 'API Key', '创建配置时必须填写 API Key。'],
    [
      'a broken custom address',
      async () => {
        await choose('服务商', '自定义地址')
        await user.type(screen.getByLabelText('服务地址'), 'http://images.example.com/v1')
        await user.type(screen.getByLabelText('API Key'), 'k')
      },
      '服务地址',
      /^http 只能用于本机或局域网地址/,
    ],
  ])('a save refused for %s marks and focuses that field', async (_name, fill, label, message) => {
    await openDialog()
    await fill()
    const field = screen.getByLabelText(label)
    // the focus is elsewhere when the save is refused
    await user.click(screen.getByRole('button', { name: '保存' }))
    expect(screen.getByRole('alert').textContent).toMatch(message)
    expect(document.activeElement).toBe(field)
    expect(field.getAttribute('aria-invalid')).toBe('true')
    // typing again clears the mark on a field that has no error of its own
    if (label !== '服务地址') {
      await user.type(field, 'x')
      expect(field.getAttribute('aria-invalid')).toBe('false')
    }
  })
})

describe('SettingsDialog: options and layers', () => {
  it.each([
    ['7', 3],
    ['1.5', 1],
    ['', 0],
    ['2', 2],
  ])('retries field: %j stores %i', async (typed, stored) => {
    await openDialog()
    const field = screen.getByLabelText('API 重试次数')
    await user.clear(field)
    if (typed) await user.type(field, typed)
    await user.tab()
    expect(settings().apiMaxRetries).toBe(stored)
  })

  it('Escape closes a confirm dialog over the settings first, then the settings; scroll stays locked until both are gone', async () => {
    await openDialog()
    await user.click(screen.getByRole('tab', { name: '数据' }))
    await user.click(screen.getByRole('button', { name: '清空所选数据' }))
    expect(screen.getByRole('alertdialog', { name: '清空所选数据' })).toBeTruthy()
    expect(activeScrollLocks()).toBe(2)
    await user.keyboard('{Escape}')
    expect(screen.queryByRole('alertdialog')).toBeNull()
    expect(screen.getByRole('dialog', { name: '设置' })).toBeTruthy()
    expect(activeScrollLocks()).toBe(1)
    expect(document.body.style.overflow).toBe('hidden')
    await user.keyboard('{Escape}')
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(activeScrollLocks()).toBe(0)
  })

  it('clear data: disabled with both choices off; with tasks only it keeps the configuration', async () => {
    await openDialog()
    await user.click(screen.getByRole('tab', { name: '数据' }))
    await user.click(screen.getByText('配置'))
    await user.click(screen.getByText('任务和图片'))
    expect((screen.getByRole('button', { name: '清空所选数据' }) as HTMLButtonElement).disabled).toBe(true)
    await user.click(screen.getByText('任务和图片'))
    await user.click(screen.getByRole('button', { name: '清空所选数据' }))
    await user.click(screen.getByRole('button', { name: '确认删除' }))
    await toastShown('所选数据已清空')
    expect(host.callsOf('clear_tasks')).toHaveLength(1)
    expect(host.callsOf('clear_settings')).toHaveLength(0)
  })

  it('general options and the image folder', async () => {
    host.defaultImageDirectory = '/home/me/Pictures/Brushloom'
    host.pickedDirectory = '/data/images'
    await openDialog()
    await user.click(screen.getByRole('tab', { name: '通用' }))
    await user.click(screen.getByText('按 Enter 直接提交'))
    expect(settings().enterSubmit).toBe(true)
    expect(settings().keepOriginalOutsideMask).toBe(true)
    await user.click(screen.getByText('遮罩外保持原图'))
    expect(settings().keepOriginalOutsideMask).toBe(false)
    expect(settings().embedDownloadMetadata).toBe(true)
    await user.click(screen.getByText('下载时写入提示词与参数'))
    expect(settings().embedDownloadMetadata).toBe(false)
    expect(await screen.findByText('/home/me/Pictures/Brushloom')).toBeTruthy()
    expect(screen.queryByRole('button', { name: '恢复默认' })).toBeNull()
    await user.click(screen.getByRole('button', { name: '更改' }))
    await screen.findByText('/data/images')
    expect(settings().localImageDirectory).toBe('/data/images')
    await user.click(screen.getByRole('button', { name: '恢复默认' }))
    expect(settings().localImageDirectory).toBe('')

    host.fail('pick_image_directory', 'dialog error: no display')
    await user.click(screen.getByRole('button', { name: '更改' }))
    await toastShown('dialog error: no display')
    expect(toasts.at(-1)).toEqual({ message: 'dialog error: no display', type: 'error' })
  })

  it('closes from the close button and the backdrop, and forgets a typed key', async () => {
    await openDialog()
    await user.type(screen.getByLabelText('API Key'), 'typed')
    await user.click(screen.getByRole('button', { name: '关闭' }))
    expect(appStore.getState().showSettings).toBe(false)
    act(() => appStore.getState().setShowSettings(true))
    expect(((await screen.findByLabelText('API Key')) as HTMLInputElement).value).toBe('')
    await user.click(document.querySelector('[role="dialog"]')!.previousElementSibling!)
    expect(appStore.getState().showSettings).toBe(false)
  })
})
