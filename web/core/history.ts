// Operations on the task history and the reference images that involve the
// host: record updates, deletion with image clean-up, clearing data, and
// adding reference images from files, addresses and task outputs.
import {
  clearImages,
  clearSettings,
  clearTasks,
  deleteImage,
  deleteTask,
  putTask,
} from './host'
import { fullImageCache, storeImage, storeImageBlob, thumbnailCache } from './imageCache'
import { imageAddress, loadReferenceSource, servesImagesByAddress } from './imageAddress'
import { blobToDataUrl } from './images'
import { defaultParams, defaultSettings } from './settings'
import { appStore, composerImageIds, effectiveInputImageLimit, SUPPORT_PROMPT_OUTPUT_THRESHOLD } from './store'
import { countDoneOutputs, imageIdsOfTask, type InputImage, type TaskRecord } from './tasks'
import { clearImageCaches } from './thumbnails'

export const NOT_AN_IMAGE_TEXT = '不是有效的图片'

function supportPromptBlocked(): boolean {
  const state = appStore.getState()
  return state.supportPromptDismissed || state.supportPromptOpen || state.supportPromptSkippedForImportedData
}

// The support notice after the history was loaded at start: a history that is
// already large when first seen counts as imported and only opens the notice
// when it was not marked as skipped.
export function evaluateSupportPromptForLoadedTasks(): void {
  const state = appStore.getState()
  if (state.supportPromptDismissed || state.supportPromptOpen) return
  if (countDoneOutputs(state.tasks) <= SUPPORT_PROMPT_OUTPUT_THRESHOLD) {
    appStore.setState({ supportPromptSkippedForImportedData: false })
  } else if (!state.supportPromptSkippedForImportedData) {
    appStore.setState({ supportPromptOpen: true })
  }
}

// While the start-up restore is still reading the history, clearing waits
// for it: a list read before the clear would otherwise bring records back.
// Whether the whole list came decides whether the page's list can tell which
// pictures nothing refers to.
let historyRead: Promise<boolean> = Promise.resolve(true)
let historyWhole: boolean | null = true

export function clearingWaitsFor(read: Promise<unknown>): void {
  historyWhole = null
  historyRead = read.then(
    () => (historyWhole = true),
    () => (historyWhole = false),
  )
}

// Overlays the patch on the record, updates the list and writes the record.
// The returned promise settles when the write has (it never rejects: a failed
// write is retried by the record's next change).
export function updateTask(id: string, patch: Partial<TaskRecord>): Promise<void> {
  const { tasks, setTasks } = appStore.getState()
  const index = tasks.findIndex((task) => task.id === id)
  if (index < 0) return Promise.resolve()
  const before = tasks[index]
  const updated: TaskRecord = { ...before, ...patch }
  const countBefore = countDoneOutputs(tasks)
  const next = tasks.slice()
  next[index] = updated
  setTasks(next)
  const becameDone = before.status !== 'done' && updated.status === 'done' && (updated.outputImages?.length ?? 0) > 0
  if (becameDone && !supportPromptBlocked()) {
    const countAfter = countDoneOutputs(next)
    if (countBefore <= SUPPORT_PROMPT_OUTPUT_THRESHOLD && countAfter > SUPPORT_PROMPT_OUTPUT_THRESHOLD) {
      appStore.getState().setSupportPromptOpen(true)
    }
  }
  return putTask(updated).catch(() => undefined)
}

function collectImageIds(tasks: readonly TaskRecord[], into: Set<string> = new Set()): Set<string> {
  for (const task of tasks) for (const id of imageIdsOfTask(task)) into.add(id)
  return into
}

async function removeTasks(ids: readonly string[]): Promise<void> {
  const wanted = new Set(ids)
  const { tasks, setTasks } = appStore.getState()
  const candidates = collectImageIds(tasks.filter((task) => wanted.has(task.id)))
  setTasks(tasks.filter((task) => !wanted.has(task.id)))
  for (const id of wanted) await deleteTask(id)
  if (historyWhole) {
    await deleteUnreferencedImages(candidates)
    return
  }
  // Until the whole list is in, a picture these tasks share with one not yet
  // read would look unreferenced: the clean-up waits for it. A list that never
  // came whole leaves the pictures to the next start's sweep.
  void historyRead.then((whole) => (whole ? deleteUnreferencedImages(candidates) : undefined)).catch(() => undefined)
}

async function deleteUnreferencedImages(candidates: ReadonlySet<string>): Promise<void> {
  // Read now: images referenced by now must survive.
  const state = appStore.getState()
  const referenced = collectImageIds(state.tasks)
  for (const id of composerImageIds(state)) referenced.add(id)
  for (const imageId of candidates) {
    if (referenced.has(imageId)) continue
    await deleteImage(imageId)
    fullImageCache.delete(imageId)
    thumbnailCache.delete(imageId)
  }
}

export async function deleteTaskRecords(ids: readonly string[]): Promise<void> {
  if (ids.length === 0) return
  await removeTasks(ids)
  const { selectedTaskIds, setSelectedTaskIds, showToast } = appStore.getState()
  if (selectedTaskIds.some((id) => ids.includes(id))) {
    setSelectedTaskIds(selectedTaskIds.filter((id) => !ids.includes(id)))
  }
  showToast(`已删除 ${ids.length} 条记录`, 'success')
}

export async function deleteTaskRecord(task: Pick<TaskRecord, 'id'>): Promise<void> {
  await removeTasks([task.id])
  appStore.getState().showToast('记录已删除', 'success')
}

export interface ClearAppDataOptions {
  clearConfig?: boolean
  clearTasks?: boolean
}

export async function clearAppData({ clearConfig = true, clearTasks: clearHistory = true }: ClearAppDataOptions = {}) {
  if (clearHistory) {
    await historyRead
    await clearTasks()
    await clearImages()
    clearImageCaches()
    const state = appStore.getState()
    state.setTasks([])
    appStore.setState({ supportPromptOpen: false, supportPromptSkippedForImportedData: false })
    state.clearInputImages()
    state.clearMaskDraft()
  }
  if (clearConfig) {
    await clearSettings()
    appStore.setState({ dismissedCodexCliPrompts: [], supportPromptDismissed: false })
    const state = appStore.getState()
    state.setSettings(defaultSettings)
    state.setParams({ ...defaultParams })
  }
  appStore.getState().showToast('所选数据已清空', 'success')
}

// Stores a picture for the composer and answers the reference to add.
async function storeInputImage(blob: Blob): Promise<InputImage> {
  // Inside the desktop shell the bytes go to the host as they are and the reference holds the
  // stored picture's address: no data URL is built or kept.
  if (servesImagesByAddress()) {
    const id = await storeImageBlob(blob, 'upload', appStore.getState().settings.localImageDirectory)
    return { id, dataUrl: imageAddress(id) }
  }
  const dataUrl = await blobToDataUrl(blob)
  const id = await storeImage(dataUrl, 'upload', appStore.getState().settings.localImageDirectory)
  fullImageCache.set(id, dataUrl)
  return { id, dataUrl }
}

async function addInputImageFromBlob(blob: Blob): Promise<string> {
  const image = await storeInputImage(blob)
  appStore.getState().addInputImage(image)
  return image.id
}

// Picked, dropped and pasted files. Anything that is not an image is ignored
// (null); the composer reports its own messages.
export async function addInputImageFromFile(file: Blob): Promise<string | null> {
  if (!file.type.startsWith('image/')) return null
  return addInputImageFromBlob(file)
}

// How many files of one intake are on their way to the host at once: each store is mostly a
// round trip, so a few together keep the host busy without flooding it.
export const INTAKE_STORES_AT_ONCE = 4

// Several files at once: stored a few at a time, added in their order as each one and all
// before it are stored. A failure stops the adding there (the images before it stay) and is
// the rejection; files that are not images are skipped. Answers how many were added.
export async function addInputImagesFromFiles(files: readonly Blob[]): Promise<number> {
  let running = 0
  let stopped = false
  const waiting: (() => void)[] = []
  const storeInTurn = async (file: Blob): Promise<InputImage> => {
    while (running >= INTAKE_STORES_AT_ONCE) await new Promise<void>((resolve) => waiting.push(resolve))
    if (stopped) throw new Error('intake stopped')
    running += 1
    try {
      return await storeInputImage(file)
    } finally {
      running -= 1
      waiting.shift()?.()
    }
  }
  const stores = files.filter((file) => file.type.startsWith('image/')).map(storeInTurn)
  const stored: (InputImage | undefined)[] = []
  // Those after a failure are never read.
  stores.forEach((store, index) => store.then((image) => (stored[index] = image), () => undefined))
  let added = 0
  try {
    while (added < stores.length) {
      await stores[added]
      // Every file stored by now joins in one change: each change of the references redraws
      // the composer, and a few stores often end together.
      let end = added
      while (end < stores.length && stored[end]) end += 1
      appStore.getState().addInputImages(stored.slice(added, end) as InputImage[])
      added = end
    }
  } finally {
    stopped = true
  }
  return added
}

export async function addInputImageFromUrl(address: string): Promise<string> {
  const response = await fetch(address)
  let blob = await response.blob()
  const type = blob.type || response.headers.get('content-type') || ''
  if (!type.startsWith('image/')) throw new Error(NOT_AN_IMAGE_TEXT)
  // Keep the declared type in the data URL even when the body came untyped.
  if (!blob.type) blob = new Blob([blob], { type: type.split(';')[0].trim() })
  return addInputImageFromBlob(blob)
}

export async function addOutputsToInputs(task: Pick<TaskRecord, 'outputImages'>): Promise<void> {
  const outputs = task.outputImages ?? []
  if (outputs.length === 0) return
  const state = appStore.getState()
  const limit = effectiveInputImageLimit(state)
  const images: InputImage[] = [...state.inputImages]
  let added = 0
  for (const id of outputs) {
    if (images.some((image) => image.id === id)) continue
    if (images.length >= limit) break
    const dataUrl = await loadReferenceSource(id)
    if (!dataUrl) continue
    images.push({ id, dataUrl })
    added += 1
  }
  appStore.getState().setInputImages(images)
  appStore.getState().showToast(`已添加 ${added} 张输出图到输入`, 'success')
}
