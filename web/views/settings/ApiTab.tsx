// Tab "API": the service check, the retries, and the provider profiles.
import { clsx } from 'clsx'
import { Plus, RefreshCw, Trash2 } from 'lucide-react'
import { useEffect, useId, useState } from 'react'
import { adbModelNames, API_MAX_RETRIES_MAX, API_MAX_RETRIES_MIN, modelOptions, relayPresets } from '../../core/settings'
import { appStore } from '../../core/store'
import { Button, IconButton } from '../widgets/Button'
import { DropdownSelect, type DropdownOption } from '../widgets/DropdownSelect'
import { Card, Field, inputClass } from './fields'
import {
  checkCustomAddress,
  chooseProvider,
  CUSTOM_ADDRESS_LABEL,
  CUSTOM_ADDRESS_VALUE,
  parseRetries,
  type ProfileField,
  providerLabel,
  providerValue,
} from './profileForm'
import type { ProfileManager, ServiceStatus } from './useProfileManager'

const typeOptions: DropdownOption[] = [
  { label: 'openai', value: 'openai' },
  { label: 'gemini', value: 'gemini' },
]
const modeOptions: DropdownOption[] = [
  { label: '普通', value: 'normal' },
  { label: 'adb', value: 'adb' },
]
const providerOptions: DropdownOption[] = [
  ...relayPresets.map((preset) => ({ label: preset.label, value: preset.baseUrl })),
  { label: CUSTOM_ADDRESS_LABEL, value: CUSTOM_ADDRESS_VALUE },
]

const statusText: Record<ServiceStatus, string> = { checking: '连接中', ready: '已连接', error: '不可用' }
const statusDot: Record<ServiceStatus, string> = {
  checking: 'bg-amber-400 animate-pulse',
  ready: 'bg-emerald-500',
  error: 'bg-red-500',
}

function RetriesField({ value }: { value: number }) {
  const id = useId()
  const [text, setText] = useState(String(value))
  useEffect(() => setText(String(value)), [value])
  const take = (next: string) => {
    const retries = parseRetries(next)
    if (retries !== null) appStore.getState().setSettings({ apiMaxRetries: retries })
  }
  return (
    <Field label="API 重试次数" htmlFor={id}>
      <input
        id={id}
        type="number"
        inputMode="numeric"
        min={API_MAX_RETRIES_MIN}
        max={API_MAX_RETRIES_MAX}
        step={1}
        value={text}
        onChange={(event) => {
          setText(event.target.value)
          take(event.target.value)
        }}
        onBlur={(event) => {
          take(event.target.value)
          setText(String(appStore.getState().settings.apiMaxRetries))
        }}
        className={clsx(inputClass, 'w-full [appearance:textfield] sm:w-28 [&::-webkit-inner-spin-button]:appearance-none [&::-webkit-outer-spin-button]:appearance-none')}
      />
    </Field>
  )
}

export function ApiTab({ manager }: { manager: ProfileManager }) {
  const { settings, form, setForm, invalid, loading, saving, error, status } = manager
  const ids = { name: useId(), apiKey: useId(), baseUrl: useId(), model: useId() }
  const profiles = settings.profiles
  const editing = form.id !== null
  const gemini = form.type === 'gemini'
  const addressCheck = form.customAddress && form.baseUrl.trim() !== '' ? checkCustomAddress(form.baseUrl) : null
  const refused = (field: ProfileField) => invalid?.field === field

  // A refused save puts the focus on the field it is about.
  useEffect(() => {
    if (invalid) document.getElementById(ids[invalid.field])?.focus()
  }, [invalid]) // the ids never change

  const profileOptions: DropdownOption[] = profiles.map((profile) => ({
    value: profile.id,
    label: [
      profile.name,
      profile.type,
      providerLabel(profile.baseUrl),
      profile.type === 'gemini' ? 'gemini' : profile.mode === 'adb' ? 'adb' : '普通',
    ].join(' · '),
    actions: [{ label: '删除', key: 'Delete', variant: 'danger' as const, onClick: () => manager.confirmRemove(profile) }],
  }))

  return (
    <div className="flex flex-col gap-4">
      <Card>
        <div className="flex flex-col gap-4 sm:flex-row sm:items-end sm:justify-between">
          <div className="flex min-w-0 flex-col gap-1.5">
            <span className="text-xs font-medium text-muted">本地服务</span>
            <div className="flex h-10 min-w-0 items-center gap-2 text-sm">
              <span aria-hidden="true" className={clsx('size-2 shrink-0 rounded-full', statusDot[status])} />
              <span className="shrink-0 text-ink">{statusText[status]}</span>
              <span className="truncate font-mono text-xs text-muted" data-selectable-text>
                {manager.addressText}
              </span>
            </div>
          </div>
          <div className="flex items-end gap-3">
            <RetriesField value={settings.apiMaxRetries} />
            <Button
              variant="secondary"
              disabled={loading || status === 'checking'}
              onClick={() => void manager.loadProfiles()}
            >
              <RefreshCw aria-hidden="true" className={clsx('size-4', (loading || status === 'checking') && 'animate-spin')} />
              确认
            </Button>
          </div>
        </div>
      </Card>

      <Card
        title="服务商配置"
        action={
          <Button size="sm" variant="ghost" onClick={manager.newForm}>
            <Plus aria-hidden="true" className="size-4" />
            新建
          </Button>
        }
      >
        {loading ? (
          <p className="py-2 text-sm text-muted">正在加载配置...</p>
        ) : profiles.length > 0 ? (
          <DropdownSelect
            ariaLabel="当前配置"
            value={settings.activeProfileId || profiles[0].id}
            options={profileOptions}
            onChange={manager.chooseProfile}
          />
        ) : (
          <p className="py-2 text-sm text-muted">暂无服务商配置。</p>
        )}
      </Card>

      {error && (
        <div
          role="alert"
          className="rounded-control border border-danger/30 bg-danger-soft px-3.5 py-2.5 text-sm whitespace-pre-wrap text-danger"
          data-selectable-text
        >
          {error}
        </div>
      )}

      <Card title={editing ? '编辑配置' : '创建配置'}>
        <form
          className="grid grid-cols-1 gap-4 sm:grid-cols-2"
          onSubmit={(event) => {
            event.preventDefault()
            void manager.save()
          }}
        >
          <Field label="名称" htmlFor={ids.name}>
            <input
              id={ids.name}
              className={inputClass}
              aria-invalid={refused('name')}
              value={form.name}
              onChange={(event) => setForm({ ...form, name: event.target.value })}
              autoComplete="off"
            />
          </Field>
          <Field label="服务商">
            <DropdownSelect
              ariaLabel="服务商"
              value={providerValue(form)}
              options={providerOptions}
              onChange={(value) => setForm(chooseProvider(form, value))}
            />
          </Field>
          {form.customAddress && (
            <div className="sm:col-span-2">
              <Field
                label="服务地址"
                htmlFor={ids.baseUrl}
                hint={
                  <p className={clsx('text-xs leading-relaxed', addressCheck && !addressCheck.ok ? 'text-danger' : 'text-muted')}>
                    {addressCheck && !addressCheck.ok
                      ? addressCheck.error
                      : 'OpenAI 兼容的图像服务地址，例如 https://relay.example.com/v1；http 只能用于本机或局域网地址。'}
                  </p>
                }
              >
                <input
                  id={ids.baseUrl}
                  className={clsx(inputClass, 'font-mono')}
                  value={form.baseUrl}
                  placeholder="https://"
                  spellCheck={false}
                  autoComplete="off"
                  aria-invalid={(addressCheck !== null && !addressCheck.ok) || refused('baseUrl')}
                  onChange={(event) => setForm({ ...form, baseUrl: event.target.value })}
                />
              </Field>
            </div>
          )}
          <Field label="类型">
            <DropdownSelect
              ariaLabel="类型"
              value={form.type}
              options={typeOptions}
              onChange={(value) => setForm({ ...form, type: value === 'gemini' ? 'gemini' : 'openai' })}
            />
          </Field>
          <Field label="API Key" htmlFor={ids.apiKey}>
            <input
              id={ids.apiKey}
              type="password"
              className={inputClass}
              aria-invalid={refused('apiKey')}
              value={form.apiKey}
              placeholder={form.hasApiKey ? '留空则保留原有密钥' : '必填'}
              autoComplete="new-password"
              spellCheck={false}
              onChange={(event) => setForm({ ...form, apiKey: event.target.value })}
            />
          </Field>
          {gemini ? (
            <p className="text-xs leading-relaxed text-muted sm:col-span-2">
              模型档位（Pro / Flash）、比例和分辨率在生图页选择，比例与分辨率会作为 imageConfig 传入。
            </p>
          ) : (
            <>
              <Field label="模型模式">
                <DropdownSelect
                  ariaLabel="模型模式"
                  value={form.mode}
                  options={modeOptions}
                  onChange={(value) => setForm({ ...form, mode: value === 'adb' ? 'adb' : 'normal' })}
                />
              </Field>
              <Field label="模型">
                <DropdownSelect
                  id={ids.model}
                  ariaLabel="模型"
                  value={form.model}
                  options={modelOptions}
                  onChange={(value) => setForm({ ...form, model: value })}
                />
              </Field>
              {form.mode === 'adb' && (
                <div className="rounded-control border border-line bg-subtle px-3.5 py-3 sm:col-span-2">
                  <ul className="flex flex-col gap-1 font-mono text-xs text-ink" data-selectable-text>
                    {adbModelNames(form.model).map((name) => (
                      <li key={name}>{name}</li>
                    ))}
                  </ul>
                  <p className="mt-2 text-xs text-muted">由「质量」选择决定实际使用的模型。</p>
                </div>
              )}
            </>
          )}
          <div className="flex items-center gap-2 sm:col-span-2">
            <Button type="submit" variant="primary" disabled={saving}>
              {saving ? '正在保存...' : '保存'}
            </Button>
            {editing && (
              <IconButton
                label="删除配置"
                variant="danger-ghost"
                icon={<Trash2 aria-hidden="true" />}
                onClick={() => manager.confirmRemove({ id: form.id!, name: settings.profiles.find((p) => p.id === form.id)?.name ?? form.name })}
              />
            )}
          </div>
        </form>
      </Card>
    </div>
  )
}
