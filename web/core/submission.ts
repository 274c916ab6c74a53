// Turning the composer into a task and running it: the checks of a
// submission, the stored images and the record, one generation at a time
// through the service, the outputs, the time-out, retries, reusing a task's
// settings, and tasks left running by an earlier page.
import { chosenBatchProfileIds, comparisonColumns, profileIdsOfBatch, unsupportedParams } from './batch'
import { compositeOutputs, sentMask, type CompositedOutputs } from './composite'
import { updateTask } from './history'
import { errorText, getImage, putTask } from './host'
import { loadImageBlob, loadReferenceSource, servesImagesByAddress, sourceToBlob } from './imageAddress'
import { fullImageCache, storeImage, storeImageBlob } from './imageCache'
import { checkMaskCoverage, findMaskTargetImage, orderImagesForMask } from './images'
import { mentionsToProviderText } from './mentions'
import { generateImages, type GenerationResult } from './serviceClient'
import {
  applyProfileToSettings,
  findProfileById,
  getActiveProfile,
  normalizeSettings,
  validateProfile,
  type AppSettings,
  type GenerationParams,
  type ProviderProfile,
} from './settings'
import { changedParams, hasRestrictedQuality, inputImageLimit, normalizeParams, paramsForProfile } from './sizes'
import { spendAfterRun, type RunSpend } from './spend'
import { appStore, effectiveProfile } from './store'
import { batchIdOf, createTaskId, type InputImage, type MaskDraft, type TaskRecord } from './tasks'

export const RUNNING_BEFORE_SUBMIT_TEXT = '已有任务正在请求，请等待完成后再提交'
export const RUNNING_BEFORE_RETRY_TEXT = '已有任务正在请求，请等待完成后再重试'
export const PROFILE_NOT_FOUND_TITLE = '找不到服务商配置'
export const UNKNOWN_PROFILE_NAME = '未知配置'
export const USE_CURRENT_PROFILE_TEXT = '使用当前配置提交'
export const GIVE_UP_SUBMIT_TEXT = '放弃提交'
export const CANCEL_TEXT = '取消'
export const INCOMPLETE_PROFILE_PREFIX = '请先完善请求 API 配置：'
export const EMPTY_PROMPT_TEXT = '请输入提示词'
export const FULL_MASK_TITLE = '确认编辑整张图片？'
export const FULL_MASK_MESSAGE = '当前遮罩覆盖了整张图片，提交后可能会重绘全部内容。是否继续？'
export const FULL_MASK_CONFIRM_TEXT = '继续提交'
// Ours: what the user sees when the new record could not be written.
export const TASK_SAVE_FAILED_PREFIX = '任务记录保存失败，未提交：'
export const TASK_PROFILE_MISSING_TEXT = '找不到此任务使用的后端服务商配置。'
export const INPUT_IMAGE_MISSING_TEXT = '输入图片已不存在'
export const MASK_IMAGE_MISSING_TEXT = '遮罩图片已不存在'
export const LOCAL_SERVICE_UNREACHABLE_HINT = '无法连接本地后端服务，请稍后重试或在设置中刷新服务状态。'
export const PROVIDER_UNRESPONSIVE_HINT =
  '请求已发送到本地后端服务，但上游服务商没有正常响应，请检查服务商 API 地址、网络或代理设置。'
export const RESULT_LINK_HINT = ' 可点链接按钮复制结果链接，或尝试开启「返回 Base64 图片数据」避免此问题。'
export const TIMEOUT_TOAST_TEXT = 'OpenAI 任务请求超时'
export const INTERRUPTED_TEXT = '请求中断'
export const SETTINGS_REUSED_TEXT = '已复用任务设置。'

// A network failure this soon after submission means the local service was
// not reachable; later, the service had the request and the provider failed.
export const LOCAL_SERVICE_HINT_WINDOW_MS = 15_000

// setTimeout takes at most a signed 32-bit delay; longer waits are re-armed.
const MAX_TIMER_DELAY_MS = 2_147_483_647

export function timeoutText(seconds: number): string {
  return `请求超时：超过 ${seconds} 秒仍未完成，请稍后重试或提高超时时间。`
}

function typeLabel(type: string): string {
  return type === 'gemini' ? 'Gemini' : 'OpenAI'
}

// ---- the generation queue --------------------------------------------------------------------

const QUEUE_RELEASING_PATTERNS = [
  /\b(?:502|503|504|524)\b/i,
  /bad gateway/i,
  /gateway timeout/i,
  /service unavailable/i,
  /timeout/i,
  /abort/i,
  /request cancelled/i,
  /fetch failed/i,
  /failed to fetch/i,
  /network/i,
]

function isAbortError(error: unknown): boolean {
  return typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'AbortError'
}

// Failures after which nothing queued behind should keep waiting for this call.
function releasesWholeQueue(error: unknown): boolean {
  if (isAbortError(error)) return true
  const text = errorText(error)
  return QUEUE_RELEASING_PATTERNS.some((pattern) => pattern.test(text))
}

// Lets one service call run at a time. A call waits for the one queued before
// it, whatever that one's outcome. Releasing the whole queue lets every
// waiting call go at once; it is used when a run fails or times out, so a
// hung call cannot hold up the calls behind it.
export class GenerationQueue {
  private tail: Promise<void> = Promise.resolve()
  private readonly releases = new Set<() => void>()

  async run<T>(call: () => Promise<T>): Promise<T> {
    let release!: () => void
    const finished = new Promise<void>((resolve) => {
      release = resolve
    })
    this.releases.add(release)
    const previous = this.tail
    this.tail = finished
    await previous
    try {
      return await call()
    } catch (error) {
      if (releasesWholeQueue(error)) this.releaseAll()
      throw error
    } finally {
      this.releases.delete(release)
      release()
    }
  }

  releaseAll(): void {
    for (const release of this.releases) release()
    this.releases.clear()
    this.tail = Promise.resolve()
  }
}

export const generationQueue = new GenerationQueue()

// ---- per-run state ---------------------------------------------------------------------------

const runControllers = new Map<string, AbortController>()
const runTimers = new Map<string, ReturnType<typeof setTimeout>>()

function findTask(id: string): TaskRecord | undefined {
  return appStore.getState().tasks.find((task) => task.id === id)
}

function isRunning(id: string): boolean {
  return findTask(id)?.status === 'running'
}

function anyTaskRunning(): boolean {
  return appStore.getState().tasks.some((task) => task.status === 'running')
}

function cancelTimeout(id: string): void {
  const timer = runTimers.get(id)
  if (timer !== undefined) clearTimeout(timer)
  runTimers.delete(id)
}

function endedAt(task: Pick<TaskRecord, 'createdAt'>, now: number) {
  return { finishedAt: now, elapsed: Math.max(0, now - (Number(task.createdAt) || 0)) }
}

// The task's deadline is counted from its creation, so a retry of the same
// run or a late start cannot extend it.
function armTimeout(id: string, timeoutSeconds: number): void {
  cancelTimeout(id)
  const task = findTask(id)
  if (!task || task.status !== 'running') return
  const deadline = (Number(task.createdAt) || 0) + timeoutSeconds * 1000
  const schedule = () => {
    const delay = Math.min(MAX_TIMER_DELAY_MS, Math.max(0, deadline - Date.now()))
    runTimers.set(
      id,
      setTimeout(() => {
        if (Date.now() < deadline) schedule()
        else onTimeout(id, timeoutSeconds)
      }, delay),
    )
  }
  schedule()
}

function onTimeout(id: string, timeoutSeconds: number): void {
  runTimers.delete(id)
  const task = findTask(id)
  if (!task || task.status !== 'running') return
  // During polling the abort also cancels the job at the service.
  runControllers.get(id)?.abort()
  runControllers.delete(id)
  generationQueue.releaseAll()
  void updateTask(id, {
    status: 'error',
    error: timeoutText(timeoutSeconds),
    falRecoverable: false,
    ...endedAt(task, Date.now()),
  })
  appStore.getState().showToast(TIMEOUT_TOAST_TEXT, 'error')
}

// ---- profiles of tasks -----------------------------------------------------------------------

type TaskProfileFields = Partial<Pick<TaskRecord, 'apiProfileId' | 'apiProfileName' | 'apiModel'>> & {
  apiProvider?: string | null
}

export function findTaskProfile(settings: unknown, task: TaskProfileFields): ProviderProfile | undefined {
  const { profiles } = normalizeSettings(settings)
  const provider = task.apiProvider || undefined
  if (task.apiProfileId) {
    const profile = profiles.find((entry) => entry.id === task.apiProfileId)
    return profile && (provider === undefined || profile.provider === provider) ? profile : undefined
  }
  if (provider === undefined) return undefined
  const candidates = profiles.filter((entry) => entry.provider === provider)
  if (candidates.length === 0) return undefined
  if (task.apiProfileName) {
    const named = candidates.find((entry) => entry.name === task.apiProfileName)
    if (named) return named
  }
  if (task.apiModel) {
    const sameModel = candidates.filter((entry) => entry.model === task.apiModel)
    if (sameModel.length === 1) return sameModel[0]
  }
  return candidates.length === 1 ? candidates[0] : undefined
}

// ---- submitting ------------------------------------------------------------------------------

export interface SubmitOptions {
  // Go on with the active profile when the borrowed profile no longer exists.
  useCurrentApiProfileWhenReusedMissing?: boolean
  // The user accepted a mask that covers the whole image.
  allowFullMask?: boolean
}

// The profile a task records: a profile of the settings, or the one a task names.
type TaskProfile = Pick<ProviderProfile, 'type' | 'id' | 'name' | 'model'>

function newRunningTask(
  fields: Pick<TaskRecord, 'prompt' | 'params' | 'inputImageIds' | 'maskTargetImageId' | 'maskImageId'>,
  profile: TaskProfile,
  createdAt: number = Date.now(),
): TaskRecord {
  return {
    id: createTaskId(createdAt),
    prompt: fields.prompt,
    params: fields.params,
    apiProvider: 'backend',
    apiProviderType: profile.type,
    apiProfileId: profile.id,
    apiProfileName: profile.name,
    apiModel: profile.model,
    inputImageIds: fields.inputImageIds,
    maskTargetImageId: fields.maskTargetImageId,
    maskImageId: fields.maskImageId,
    outputImages: [],
    status: 'running',
    error: null,
    createdAt,
    finishedAt: null,
    elapsed: null,
  }
}

// Puts the new record first and writes it. A record that cannot be stored is
// taken out of the list again: left there it would stay "running" with no run
// behind it and block every later submission until a restart.
async function addTaskRecord(task: TaskRecord): Promise<boolean> {
  return (await addTaskRecords([task])).length === 1
}

// Several records created together go into the list at once, so they stand
// side by side; the ones that were stored come back, the others leave the list.
async function addTaskRecords(tasks: TaskRecord[]): Promise<TaskRecord[]> {
  const { setTasks } = appStore.getState()
  setTasks([...tasks, ...appStore.getState().tasks])
  const failures: unknown[] = []
  const stored: TaskRecord[] = []
  for (const task of tasks) {
    try {
      await putTask(task)
      stored.push(task)
    } catch (error) {
      failures.push(error)
    }
  }
  if (failures.length > 0) {
    const state = appStore.getState()
    const kept = new Set(stored.map((task) => task.id))
    const dropped = new Set(tasks.filter((task) => !kept.has(task.id)).map((task) => task.id))
    state.setTasks(state.tasks.filter((entry) => !dropped.has(entry.id)))
    state.showToast(TASK_SAVE_FAILED_PREFIX + errorText(failures[0]), 'error')
  }
  return stored
}

function chooseSubmitProfile(options: SubmitOptions): ProviderProfile | null {
  const state = appStore.getState()
  const active = getActiveProfile(state.settings)
  const borrowing = state.reusedTaskApiProfileId !== null || state.reusedTaskApiProfileMissing
  if (!state.settings.reuseTaskApiProfileTemporarily || !borrowing) return active
  const borrowed = findProfileById(state.settings, state.reusedTaskApiProfileId)
  if (borrowed) return borrowed
  if (options.useCurrentApiProfileWhenReusedMissing) {
    state.setReusedTaskApiProfile(null)
    return active
  }
  state.setConfirmDialog({
    title: PROFILE_NOT_FOUND_TITLE,
    message: `找不到复用任务所使用的服务商配置「${state.reusedTaskApiProfileName || UNKNOWN_PROFILE_NAME}」，要使用当前配置「${active.name}」提交任务吗？`,
    confirmText: USE_CURRENT_PROFILE_TEXT,
    cancelText: GIVE_UP_SUBMIT_TEXT,
    action: () => submitTask({ ...options, useCurrentApiProfileWhenReusedMissing: true }),
  })
  return null
}

interface PreparedMask {
  images: InputImage[]
  maskImageId: string | null
  maskTargetImageId: string | null
}

// Ids come from the content, so storing again only refreshes a record; it
// makes sure every image the task names exists in the store. Inside the
// desktop shell an existing record is enough: the run reads the file by its
// address, and sending every reference through the bridge again as Base64 is
// what made submitting big images slow.
async function ensureStored(image: InputImage, directory: string): Promise<void> {
  if (servesImagesByAddress() && (await getImage(image.id))) return
  await storeImage(image.dataUrl, 'upload', directory)
}

// null: the submission stops (a message or a confirmation was shown).
async function prepareMask(options: SubmitOptions): Promise<PreparedMask | null> {
  const state = appStore.getState()
  const draft = state.maskDraft
  if (!draft) return { images: state.inputImages, maskImageId: null, maskTargetImageId: null }
  try {
    const target = findMaskTargetImage(state.inputImages, draft.targetImageId)
    const images = orderImagesForMask(state.inputImages, draft.targetImageId)
    const coverage = await checkMaskCoverage(draft.maskDataUrl, target.dataUrl)
    if (coverage === 'full' && !options.allowFullMask) {
      appStore.getState().setConfirmDialog({
        title: FULL_MASK_TITLE,
        message: FULL_MASK_MESSAGE,
        confirmText: FULL_MASK_CONFIRM_TEXT,
        tone: 'warning',
        action: () => submitTask({ allowFullMask: true }),
      })
      return null
    }
    const directory = state.settings.localImageDirectory
    // Inside the desktop shell the mask was stored from its bytes when it was saved; a draft
    // from elsewhere has its bytes go to the host as they are.
    const storedMask = draft.maskImageId && servesImagesByAddress() ? await getImage(draft.maskImageId) : null
    const maskImageId = storedMask
      ? storedMask.id
      : servesImagesByAddress()
        ? await storeImageBlob(await sourceToBlob(draft.maskDataUrl), 'mask', directory)
        : await storeImage(draft.maskDataUrl, 'mask', directory)
    if (!servesImagesByAddress()) fullImageCache.set(maskImageId, draft.maskDataUrl)
    return { images, maskImageId, maskTargetImageId: target.id }
  } catch (error) {
    const now = appStore.getState()
    now.showToast(errorText(error), 'error')
    if (!now.inputImages.some((image) => image.id === draft.targetImageId)) now.clearMaskDraft()
    return null
  }
}

// What every submission takes from the composer: the prompt, the references with the mask stored,
// and the parameters normalised (the composer is shown the normalised ones). null when one of them
// stops the submission; a toast has said why.
async function composerSubmission(
  options: SubmitOptions,
): Promise<{ prompt: string; mask: PreparedMask; params: GenerationParams } | null> {
  const prompt = appStore.getState().prompt.trim()
  if (!prompt) {
    appStore.getState().showToast(EMPTY_PROMPT_TEXT, 'error')
    return null
  }

  const mask = await prepareMask(options)
  if (!mask) return null
  const directory = appStore.getState().settings.localImageDirectory
  try {
    for (const image of mask.images) await ensureStored(image, directory)
  } catch (error) {
    appStore.getState().showToast(errorText(error), 'error')
    return null
  }

  const currentParams = appStore.getState().params
  const params: GenerationParams = normalizeParams(currentParams)
  const changes = changedParams(currentParams, params)
  if (Object.keys(changes).length > 0) appStore.getState().setParams(changes)
  return { prompt, mask, params }
}

// Once the submission's tasks are stored.
function afterSubmit(): void {
  const after = appStore.getState()
  if (after.settings.clearInputAfterSubmit) {
    after.setPrompt('')
    after.clearInputImages()
  }
  after.setReusedTaskApiProfile(null)
}

export async function submitTask(options: SubmitOptions = {}): Promise<void> {
  const state = appStore.getState()
  if (anyTaskRunning()) {
    state.showToast(RUNNING_BEFORE_SUBMIT_TEXT, 'info')
    return
  }
  const batchIds = chosenBatchProfileIds(state.settings, state.sendToProfileIds)
  if (batchIds.length > 0) {
    await submitBatch(batchIds, options)
    return
  }
  const profile = chooseSubmitProfile(options)
  if (!profile) return

  const limit = inputImageLimit(profile.type)
  if (state.inputImages.length > limit) {
    state.showToast(`参考图最多 ${limit} 张，请先移除多余图片`, 'error')
    return
  }
  const problem = validateProfile(profile)
  if (problem) {
    state.showToast(INCOMPLETE_PROFILE_PREFIX + problem, 'error')
    state.setShowSettings(true)
    return
  }
  const ready = await composerSubmission(options)
  if (!ready) return
  const { prompt, mask, params } = ready

  const task = newRunningTask(
    {
      prompt,
      params,
      inputImageIds: mask.images.map((image) => image.id),
      maskTargetImageId: mask.maskTargetImageId,
      maskImageId: mask.maskImageId,
    },
    profile,
  )
  if (!(await addTaskRecord(task))) return
  afterSubmit()
  void runTask(task.id)
}

export async function retryTask(task: TaskRecord): Promise<void> {
  const state = appStore.getState()
  if (anyTaskRunning()) {
    state.showToast(RUNNING_BEFORE_RETRY_TEXT, 'info')
    return
  }
  const retry = newRunningTask(
    {
      prompt: task.prompt,
      params: normalizeParams(task.params),
      inputImageIds: [...(task.inputImageIds ?? [])],
      maskTargetImageId: task.maskTargetImageId ?? null,
      maskImageId: task.maskImageId ?? null,
    },
    getActiveProfile(state.settings),
  )
  if (!(await addTaskRecord(retry))) return
  void runTask(retry.id)
}

// ---- sending to several profiles at once -----------------------------------------------------

function newBatchId(now: number): string {
  return `batch-${createTaskId(now)}`
}

// One task per chosen profile, created together under one batch id. Each takes
// the composer's parameters as its own profile takes them, and notes what its
// provider type cannot take. A profile that cannot run (no key) fails its own
// task with the text a single submission would show; the others run as usual,
// one after another through the generation queue.
async function submitBatch(profileIds: string[], options: SubmitOptions): Promise<void> {
  const state = appStore.getState()
  const profiles = profileIds.map((id) => findProfileById(state.settings, id)).filter((p): p is ProviderProfile => !!p)
  const limit = Math.min(...profiles.map((profile) => inputImageLimit(profile.type)))
  if (state.inputImages.length > limit) {
    state.showToast(`参考图最多 ${limit} 张，请先移除多余图片`, 'error')
    return
  }
  const ready = await composerSubmission(options)
  if (!ready) return
  const { prompt, mask, params } = ready
  const shownType = effectiveProfile(appStore.getState()).type

  // One millisecond apart, so the order they were chosen in survives storage.
  const createdAt = Date.now()
  const batchId = newBatchId(createdAt)
  const tasks = profiles.map((profile, index) => {
    const task = newRunningTask(
      {
        prompt,
        params: paramsForProfile(params, hasRestrictedQuality(profile)),
        inputImageIds: mask.images.map((image) => image.id),
        maskTargetImageId: mask.maskTargetImageId,
        maskImageId: mask.maskImageId,
      },
      profile,
      createdAt + index,
    )
    task.batchId = batchId
    const unsupported = unsupportedParams(params, shownType, profile.type)
    if (unsupported.length > 0) task.unsupportedParams = unsupported
    const problem = validateProfile(profile)
    if (problem) {
      Object.assign(task, {
        status: 'error',
        error: INCOMPLETE_PROFILE_PREFIX + problem,
        falRecoverable: false,
        customRecoverable: false,
        ...endedAt(task, createdAt + index),
      })
    }
    return task
  })
  const stored = await addTaskRecords(tasks)
  if (stored.length === 0) return
  afterSubmit()
  for (const task of stored) if (task.status === 'running') void runTask(task.id)
}

// "全部重试" of the comparison: every profile of the batch whose latest task
// failed gets a new task in the same batch, with that task's own profile.
export async function retryFailedOfBatch(batchId: string): Promise<void> {
  const state = appStore.getState()
  if (anyTaskRunning()) {
    state.showToast(RUNNING_BEFORE_RETRY_TEXT, 'info')
    return
  }
  const failed = comparisonColumns(state.tasks, batchId).filter((task) => task.status === 'error')
  if (failed.length === 0) return
  const createdAt = Date.now()
  const retries = failed.map((task, index) => {
    const profile: TaskProfile = findTaskProfile(state.settings, task) ?? {
      type: task.apiProviderType === 'gemini' ? 'gemini' : 'openai',
      id: task.apiProfileId,
      name: task.apiProfileName,
      model: task.apiModel,
    }
    const retry = newRunningTask(
      {
        prompt: task.prompt,
        params: normalizeParams(task.params),
        inputImageIds: [...(task.inputImageIds ?? [])],
        maskTargetImageId: task.maskTargetImageId ?? null,
        maskImageId: task.maskImageId ?? null,
      },
      profile,
      createdAt + index,
    )
    retry.batchId = batchId
    if (Array.isArray(task.unsupportedParams) && task.unsupportedParams.length > 0) {
      retry.unsupportedParams = [...task.unsupportedParams]
    }
    return retry
  })
  for (const task of await addTaskRecords(retries)) void runTask(task.id)
}

// ---- running ---------------------------------------------------------------------------------

const NETWORK_FAILURE_TEXTS = ['failed to fetch', 'fetch failed', 'load failed', 'networkerror', 'network request failed']

function isNetworkFailure(error: unknown): boolean {
  if (!(error instanceof TypeError)) return false
  const text = error.message.toLowerCase()
  return NETWORK_FAILURE_TEXTS.some((fragment) => text.includes(fragment))
}

function failureText(error: unknown, task: TaskRecord, now: number): string {
  const text = errorText(error)
  if (!isNetworkFailure(error) || text.includes(RESULT_LINK_HINT)) return text
  const early = now - (Number(task.createdAt) || 0) <= LOCAL_SERVICE_HINT_WINDOW_MS
  return `${text}\n${early ? LOCAL_SERVICE_UNREACHABLE_HINT : PROVIDER_UNRESPONSIVE_HINT}`
}

// What a failure may carry besides its text (provider answers kept for the detail view).
function failureExtras(error: unknown): Pick<TaskRecord, 'rawImageUrls' | 'rawResponsePayload'> {
  const extras: Pick<TaskRecord, 'rawImageUrls' | 'rawResponsePayload'> = {}
  if (typeof error !== 'object' || error === null) return extras
  const { rawImageUrls, rawResponsePayload } = error as { rawImageUrls?: unknown; rawResponsePayload?: unknown }
  if (Array.isArray(rawImageUrls) && rawImageUrls.every((url) => typeof url === 'string')) extras.rawImageUrls = rawImageUrls
  if (typeof rawResponsePayload === 'string') extras.rawResponsePayload = rawResponsePayload
  return extras
}

function hasMembers(value: unknown): value is Partial<GenerationParams> {
  return typeof value === 'object' && value !== null && Object.keys(value).length > 0
}

function outputDetails(ids: string[], result: GenerationResult) {
  const actualParamsByImage: Record<string, Partial<GenerationParams>> = {}
  const revisedPromptByImage: Record<string, string> = {}
  ids.forEach((id, index) => {
    const params = result.actualParamsList?.[index]
    if (hasMembers(params)) actualParamsByImage[id] = params
    const revised = result.revisedPrompts?.[index]
    if (typeof revised === 'string' && revised.trim() !== '') revisedPromptByImage[id] = revised
  })
  const details: Pick<TaskRecord, 'actualParamsByImage' | 'revisedPromptByImage'> = {}
  if (Object.keys(actualParamsByImage).length > 0) details.actualParamsByImage = actualParamsByImage
  if (Object.keys(revisedPromptByImage).length > 0) details.revisedPromptByImage = revisedPromptByImage
  return details
}

// The provider's facts about each image hold for its composite too.
function mergeDetails(into: ReturnType<typeof outputDetails>, more: ReturnType<typeof outputDetails>): void {
  if (more.actualParamsByImage) into.actualParamsByImage = { ...more.actualParamsByImage, ...into.actualParamsByImage }
  if (more.revisedPromptByImage) into.revisedPromptByImage = { ...more.revisedPromptByImage, ...into.revisedPromptByImage }
}

// The reported usage of a run that reached the provider, added to the task as
// it is now, priced at today's table: what ends the task records it, whether
// it ends done or failed afterwards (the provider was paid either way).
function runSpend(taskId: string, result: GenerationResult | undefined): RunSpend {
  const task = findTask(taskId)
  if (!task || !result) return {}
  return spendAfterRun(task, result, appStore.getState().settings.modelPrices)
}

// The stored files of the task's references and mask, as they go to the service.
async function loadRunImages(task: TaskRecord): Promise<{ inputs: Blob[]; mask: Blob | null }> {
  const inputs: Blob[] = []
  for (const id of task.inputImageIds ?? []) {
    const blob = await loadImageBlob(id)
    if (!blob) throw new Error(INPUT_IMAGE_MISSING_TEXT)
    inputs.push(blob)
  }
  let mask: Blob | null = null
  if (task.maskImageId) {
    mask = (await loadImageBlob(task.maskImageId)) ?? null
    if (!mask) throw new Error(MASK_IMAGE_MISSING_TEXT)
  }
  return { inputs, mask }
}

async function sameBytes(a: Blob, b: Blob): Promise<boolean> {
  if (a.size !== b.size) return false
  const [left, right] = await Promise.all([a.arrayBuffer(), b.arrayBuffer()])
  const x = new Uint8Array(left)
  const y = new Uint8Array(right)
  return x.every((byte, index) => byte === y[index])
}

// The run sent the mask the user is still looking at.
async function draftIsRunMask(draft: MaskDraft | null, task: TaskRecord, mask: Blob | null): Promise<boolean> {
  if (!mask || !draft || draft.targetImageId !== task.maskTargetImageId) return false
  // Ids are content digests: the same stored mask is the same bytes.
  if (draft.maskImageId && draft.maskImageId === task.maskImageId) return true
  return sameBytes(await sourceToBlob(draft.maskDataUrl), mask).catch(() => false)
}

// The run no longer needs the full content of its reference images.
function dropInputsFromCache(task: TaskRecord): void {
  for (const id of task.inputImageIds ?? []) fullImageCache.delete(id)
}

export async function runTask(taskId: string): Promise<void> {
  const task = findTask(taskId)
  if (!task) return
  const settings = appStore.getState().settings
  const found = findTaskProfile(settings, task)
  if (!found && task.apiProfileId) {
    dropInputsFromCache(task)
    await updateTask(taskId, {
      status: 'error',
      error: TASK_PROFILE_MISSING_TEXT,
      falRecoverable: false,
      customRecoverable: false,
      ...endedAt(task, Date.now()),
    })
    return
  }
  const profile = found ?? getActiveProfile(settings)
  const runSettings: AppSettings = applyProfileToSettings(settings, profile)
  const controller = new AbortController()
  runControllers.set(taskId, controller)
  armTimeout(taskId, profile.timeout)

  let write: Promise<void> = Promise.resolve()
  let received: GenerationResult | undefined
  try {
    const { inputs, mask } = await loadRunImages(task)
    const result = await generationQueue.run(() => {
      // A task of a batch may wait behind the others; its profile may be gone by now.
      if (task.apiProfileId && !findTaskProfile(appStore.getState().settings, task)) {
        throw new Error(TASK_PROFILE_MISSING_TEXT)
      }
      return generateImages({
        settings: runSettings,
        prompt: mentionsToProviderText(task.prompt, inputs.length),
        params: task.params,
        inputImages: inputs,
        mask,
        signal: controller.signal,
        store: { source: 'generated', directory: appStore.getState().settings.localImageDirectory },
      })
    })
    if (!isRunning(taskId)) return
    received = result

    const directory = appStore.getState().settings.localImageDirectory
    const rawIds: string[] = []
    if (result.stored) rawIds.push(...result.stored.map((image) => image.id))
    for (const blob of result.images) rawIds.push(await storeImageBlob(blob, 'generated', directory))
    // Both provider types go through here: the provider's images are stored
    // first, so a composite that fails never costs the paid result.
    let composited: CompositedOutputs = { outputImages: rawIds }
    if (sentMask(task) && appStore.getState().settings.keepOriginalOutsideMask && isRunning(taskId)) {
      // The provider has answered: the request's time-out no longer applies, and compositing
      // large pictures must not run into it and drop the result.
      cancelTimeout(taskId)
      composited = await compositeOutputs(
        { ...task, apiProviderType: profile.type },
        rawIds,
        result.stored ? result.stored.map((image) => image.mimeType) : result.images.map((blob) => blob.type),
        directory,
      )
    }
    const ids = composited.outputImages
    const details = outputDetails(ids, result)
    if (composited.rawOutputImages) mergeDetails(details, outputDetails(composited.rawOutputImages, result))
    // Ended meanwhile (time-out, deletion): the stored outputs are left to the
    // orphan clean-up at the next start.
    if (!isRunning(taskId)) return

    cancelTimeout(taskId)
    runControllers.delete(taskId)
    const rawImageUrls = (result as { rawImageUrls?: unknown }).rawImageUrls
    write = updateTask(taskId, {
      outputImages: ids,
      ...(composited.rawOutputImages ? { rawOutputImages: composited.rawOutputImages } : {}),
      ...(composited.compositeNote !== undefined ? { compositeNote: composited.compositeNote } : {}),
      ...(Array.isArray(rawImageUrls) && rawImageUrls.length > 0 ? { rawImageUrls: rawImageUrls as string[] } : {}),
      actualParams: { ...result.actualParams, n: ids.length },
      ...details,
      ...runSpend(taskId, result),
      status: 'done',
      ...endedAt(task, Date.now()),
      falRecoverable: false,
      customRecoverable: false,
    })
    const state = appStore.getState()
    state.showToast(`Generation complete: ${ids.length} image(s)`, 'success')
    const draft = state.maskDraft
    if ((await draftIsRunMask(draft, task, mask)) && appStore.getState().maskDraft === draft) state.clearMaskDraft()
  } catch (error) {
    cancelTimeout(taskId)
    runControllers.delete(taskId)
    if (!isRunning(taskId)) return
    write = updateTask(taskId, {
      status: 'error',
      error: failureText(error, task, Date.now()),
      ...failureExtras(error),
      ...runSpend(taskId, received),
      falRecoverable: false,
      customRecoverable: false,
      ...endedAt(task, Date.now()),
    })
    generationQueue.releaseAll()
    appStore.getState().setDetailTaskId(taskId)
  } finally {
    // A task that ended some other way may still have its timer and controller.
    cancelTimeout(taskId)
    runControllers.delete(taskId)
    dropInputsFromCache(task)
  }
  await write
}

// ---- reusing a task's settings ---------------------------------------------------------------

export async function reuseTaskSettings(task: TaskRecord): Promise<void> {
  const type = task.apiProviderType || 'openai'
  const label = typeLabel(type)
  let switchedTo: ProviderProfile | null = null
  let switchFailed = false
  {
    const state = appStore.getState()
    const settings = state.settings
    if (!settings.reuseTaskApiProfileTemporarily && getActiveProfile(settings).type !== type) {
      const own = findProfileById(settings, task.apiProfileId)
      const candidate = own?.type === type ? own : settings.profiles.find((profile) => profile.type === type)
      if (candidate) {
        state.setSettings({ activeProfileId: candidate.id })
        switchedTo = candidate
      } else {
        switchFailed = true
        state.showToast(`未找到 ${label} 类型的服务商配置，请先在设置中创建后再生成。`, 'error')
      }
    }
  }

  const settings = appStore.getState().settings
  const active = getActiveProfile(settings)
  let borrowed: ProviderProfile | null = null
  let missing = false
  let displayName = ''
  if (settings.reuseTaskApiProfileTemporarily) {
    const found = findTaskProfile(settings, task)
    if (!found) missing = true
    else if (found.id !== active.id) borrowed = found
    displayName = found?.name || task.apiProfileName || task.apiModel || UNKNOWN_PROFILE_NAME
  }

  const state = appStore.getState()
  state.setParams(normalizeParams(task.params))
  // A task of a batch goes to the same profiles again; any other to one.
  const batchId = batchIdOf(task)
  state.setSendToProfileIds(
    batchId === null ? [] : chosenBatchProfileIds(state.settings, profileIdsOfBatch(state.tasks, batchId)),
  )
  state.setReusedTaskApiProfile(borrowed?.id ?? null, missing, borrowed || missing ? displayName : null)
  state.clearMaskDraft()

  const images: InputImage[] = []
  for (const id of task.inputImageIds ?? []) {
    // An image whose record or file is gone is left out.
    const dataUrl = await loadReferenceSource(id).catch(() => undefined)
    if (dataUrl) images.push({ id, dataUrl })
  }
  appStore.getState().setInputImages(images)
  appStore.getState().setPrompt(task.prompt)

  const target = task.maskTargetImageId ?? (task.maskImageId ? (task.inputImageIds?.[0] ?? null) : null)
  // Inside the desktop shell the draft names the stored mask by its address.
  const maskImageId = task.maskImageId
  const maskDataUrl =
    target && maskImageId && images.some((image) => image.id === target)
      ? await loadReferenceSource(maskImageId).catch(() => undefined)
      : undefined
  if (target && maskImageId && maskDataUrl) {
    appStore.getState().setMaskDraft({
      targetImageId: target,
      maskDataUrl,
      ...(servesImagesByAddress() ? { maskImageId } : {}),
      updatedAt: Date.now(),
    })
  } else appStore.getState().clearMaskDraft()

  const now = appStore.getState()
  if (missing) {
    now.setConfirmDialog({
      title: PROFILE_NOT_FOUND_TITLE,
      message: `找不到此任务使用的服务商配置「${displayName}」，要改用当前配置「${getActiveProfile(now.settings).name}」提交吗？`,
      confirmText: USE_CURRENT_PROFILE_TEXT,
      cancelText: CANCEL_TEXT,
      action: () => submitTask({ useCurrentApiProfileWhenReusedMissing: true }),
    })
    return
  }
  // A failed switch already told the user; a success toast would replace that message at once.
  if (switchFailed) return
  if (switchedTo) now.showToast(`已切换到 ${label} 配置「${switchedTo.name}」并复用设置。`, 'success')
  else if (borrowed) now.showToast(`已临时复用服务商配置「${borrowed.name}」。`, 'success')
  else now.showToast(SETTINGS_REUSED_TEXT, 'success')
}

// ---- tasks left running by an earlier page ---------------------------------------------------

// Nothing can reconnect to a run of an earlier page, so such tasks end as interrupted.
export function interruptRunningTasks(
  tasks: readonly TaskRecord[],
  time: number,
): { tasks: TaskRecord[]; interrupted: TaskRecord[] } {
  const interrupted: TaskRecord[] = []
  const next = tasks.map((task) => {
    if (task.status !== 'running') return task
    const ended: TaskRecord = {
      ...task,
      status: 'error',
      error: INTERRUPTED_TEXT,
      falRecoverable: false,
      ...endedAt(task, time),
    }
    interrupted.push(ended)
    return ended
  })
  return { tasks: next, interrupted }
}
