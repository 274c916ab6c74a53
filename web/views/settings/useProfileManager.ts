// The settings dialog's conversation with the local service: where it is,
// which profiles it holds, and the profile being edited. Keys typed in the
// form live only here, until they are sent.
import { useCallback, useRef, useState } from 'react'
import { useStore } from 'zustand'
import { errorText } from '../../core/host'
import {
  createProviderProfile,
  deleteProviderProfile,
  listProviderProfiles,
  resolveServiceUrl,
  updateProviderProfile,
} from '../../core/serviceClient'
import { profileFromService, type ProviderProfile } from '../../core/settings'
import { appStore } from '../../core/store'
import {
  formFromProfile,
  newProfileForm,
  profileFormProblem,
  profilePayload,
  type ProfileField,
  type ProfileForm,
} from './profileForm'

export type ServiceStatus = 'checking' | 'ready' | 'error'

function activeIdAmong(profiles: readonly ProviderProfile[], wanted: string): string {
  return profiles.some((profile) => profile.id === wanted) ? wanted : (profiles[0]?.id ?? '')
}

function formOf(profiles: readonly ProviderProfile[], id: string): ProfileForm {
  const profile = profiles.find((candidate) => candidate.id === id)
  return profile ? formFromProfile(profile) : newProfileForm()
}

export function useProfileManager() {
  const settings = useStore(appStore, (state) => state.settings)
  const [addressText, setAddressText] = useState(settings.backendBaseUrl)
  const [form, setLoadedForm] = useState<ProfileForm>(newProfileForm)
  // Counts the user's changes to the form: a load that ends after one leaves the form alone, so
  // nothing typed while the service answered is replaced.
  const formEdits = useRef(0)
  // The field the last refusal was about, with a serial so the form focuses it on every refusal.
  const [invalid, setInvalid] = useState<{ field: ProfileField; serial: number } | null>(null)
  const setForm = useCallback((next: ProfileForm) => {
    formEdits.current += 1
    setInvalid(null)
    setLoadedForm(next)
  }, [])
  const [loading, setLoading] = useState(false)
  const [saving, setSaving] = useState(false)
  const [error, setError] = useState('')
  const [status, setStatus] = useState<ServiceStatus>('checking')

  // Operations read the latest address without re-creating every callback.
  const address = useRef(addressText)
  address.current = addressText

  const resolveAddress = useCallback(async (): Promise<string> => {
    setStatus('checking')
    const resolved = await resolveServiceUrl(address.current)
    address.current = resolved
    setAddressText(resolved)
    appStore.getState().setSettings({ backendBaseUrl: resolved })
    return resolved
  }, [])

  const listProfiles = async (base: string) => (await listProviderProfiles(base)).map(profileFromService)

  const loadProfiles = useCallback(async () => {
    setLoading(true)
    setError('')
    const editsAtStart = formEdits.current
    try {
      const base = await resolveAddress()
      const profiles = await listProfiles(base)
      const activeProfileId = activeIdAmong(profiles, appStore.getState().settings.activeProfileId)
      appStore.getState().setSettings({ backendBaseUrl: base, profiles, activeProfileId })
      if (formEdits.current === editsAtStart) setLoadedForm(formOf(profiles, activeProfileId))
      setStatus('ready')
    } catch (failure) {
      setStatus('error')
      setError(errorText(failure))
    } finally {
      setLoading(false)
    }
  }, [resolveAddress])

  // Opening: the address comes from the settings again, then the service is asked.
  const open = useCallback(() => {
    const fromSettings = appStore.getState().settings.backendBaseUrl
    address.current = fromSettings
    setAddressText(fromSettings)
    void loadProfiles()
  }, [loadProfiles])

  const resetAddressFromSettings = useCallback(() => {
    const fromSettings = appStore.getState().settings.backendBaseUrl
    address.current = fromSettings
    setAddressText(fromSettings)
  }, [])

  const chooseProfile = useCallback((id: string) => {
    const { profiles } = appStore.getState().settings
    appStore.getState().setSettings({ profiles, activeProfileId: id })
    setForm(formOf(profiles, id))
  }, [setForm])

  const save = useCallback(async () => {
    const saved = form.id === null ? undefined : appStore.getState().settings.profiles.find((p) => p.id === form.id)
    const problem = profileFormProblem(form, saved)
    if (problem) {
      setError(problem.message)
      setInvalid((current) => ({ field: problem.field, serial: (current?.serial ?? 0) + 1 }))
      return
    }
    setSaving(true)
    setError('')
    try {
      const base = await resolveAddress()
      const body = profilePayload(form)
      const record =
        form.id === null ? await createProviderProfile(base, body) : await updateProviderProfile(base, form.id, body)
      const profiles = await listProfiles(base)
      const savedId = String(record.id)
      appStore.getState().setSettings({ backendBaseUrl: base, profiles, activeProfileId: savedId })
      const savedProfile = profiles.find((profile) => profile.id === savedId) ?? profileFromService(record)
      setLoadedForm(formFromProfile(savedProfile))
      setStatus('ready')
      appStore.getState().showToast(form.id === null ? '配置已创建' : '配置已更新', 'success')
    } catch (failure) {
      setError(errorText(failure))
      setStatus('error')
    } finally {
      setSaving(false)
    }
  }, [form, resolveAddress])

  const remove = useCallback(
    async (id: string) => {
      try {
        const base = await resolveAddress()
        await deleteProviderProfile(base, id)
        const profiles = await listProfiles(base)
        const activeProfileId = activeIdAmong(profiles, appStore.getState().settings.activeProfileId)
        appStore.getState().setSettings({ backendBaseUrl: base, profiles, activeProfileId })
        setLoadedForm((current) =>
          current.id !== null && current.id !== id && profiles.some((profile) => profile.id === current.id)
            ? current
            : formOf(profiles, activeProfileId),
        )
        setStatus('ready')
        appStore.getState().showToast('配置已删除', 'success')
      } catch (failure) {
        setStatus('error')
        appStore.getState().showToast(errorText(failure), 'error')
      }
    },
    [resolveAddress],
  )

  const confirmRemove = useCallback(
    (profile: Pick<ProviderProfile, 'id' | 'name'>) => {
      appStore.getState().setConfirmDialog({
        title: '删除配置',
        message: `确定删除服务商配置「${profile.name}」吗？`,
        tone: 'danger',
        action: () => remove(profile.id),
      })
    },
    [remove],
  )

  // A typed key is not kept once the dialog closes.
  const forgetTypedKey = useCallback(
    () => setLoadedForm((current) => (current.apiKey === '' ? current : { ...current, apiKey: '' })),
    [],
  )

  return {
    settings,
    addressText,
    form,
    setForm,
    invalid,
    loading,
    saving,
    error,
    status,
    open,
    loadProfiles,
    resetAddressFromSettings,
    chooseProfile,
    newForm: () => setForm(newProfileForm()),
    save,
    confirmRemove,
    forgetTypedKey,
  }
}

export type ProfileManager = ReturnType<typeof useProfileManager>
