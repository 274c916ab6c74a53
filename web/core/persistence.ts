// Restoring the page's state at start and writing it back: the settings
// document, the composer snapshot ("appState") and the task list come back
// from the host; afterwards both documents are written 50 ms after the last
// store change; once per start, image records nothing refers to are deleted.
// Task records themselves are written by the task operations.
import { clearingWaitsFor, evaluateSupportPromptForLoadedTasks } from './history'
import {
  deleteImage,
  getUnreferencedImages,
  getRecentTasks,
  getSettings,
  putSettings,
  putTask,
  setImageDirectory,
} from './host'
import { readTaskHistory } from './historyStream'
import { runWhenIdle } from './idle'
import { fullImageCache, thumbnailCache } from './imageCache'
import { loadReferenceSource } from './imageAddress'
import { thumbnailScheduler } from './thumbnails'
import { defaultParams, isPlainObject, normalizeSettings, type AppSettings, type GenerationParams } from './settings'
import { appStore, composerImageIds, type AppState } from './store'
import { interruptRunningTasks } from './submission'
import { imageIdsOfTask, type InputImage, type TaskRecord } from './tasks'

export const SETTINGS_KEY = 'settings'
export const APP_STATE_KEY = 'appState'
export const PERSIST_DEBOUNCE_MS = 50
export const ORPHAN_CLEANUP_IDLE_TIMEOUT_MS = 10_000
export const ORPHAN_CLEANUP_FALLBACK_DELAY_MS = 1500
// Read first, so the newest screen of cards is painted before a long history
// has arrived: more than the tallest window shows in three columns.
export const FIRST_SCREEN_TASKS = 60

export interface AppStateDocument {
  settings: AppSettings
  params: GenerationParams
  // Only while `persistInputOnRestart` is on.
  prompt?: string
  // Ids only; every `dataUrl` is empty, the content is reloaded from the image store.
  inputImages?: InputImage[]
  dismissedCodexCliPrompts: string[]
  supportPromptDismissed: boolean
  supportPromptOpen: boolean
  supportPromptSkippedForImportedData: boolean
  // The profiles chosen in "发送到"; ids of profiles deleted since are dropped where they are used.
  sendToProfileIds: string[]
}

let restored = false
let pendingWrite: ReturnType<typeof setTimeout> | null = null

export function isRestoreDone(): boolean {
  return restored
}

// ---- reading the stored documents ------------------------------------------------------------

// Stored parameters are laid over the current ones member by member, and only
// where the stored value has the member's type, so a damaged document cannot
// put a value into the store that the composer or a request would choke on.
function storedParams(value: unknown, current: GenerationParams): GenerationParams {
  if (!isPlainObject(value)) return current
  const params: GenerationParams = { ...current }
  for (const key of Object.keys(defaultParams) as (keyof GenerationParams)[]) {
    const stored = value[key]
    if (!(key in value)) continue
    if (key === 'output_compression') {
      if (stored === null || (typeof stored === 'number' && Number.isFinite(stored))) params.output_compression = stored
    } else if (key === 'n') {
      if (typeof stored === 'number' && Number.isFinite(stored)) params.n = stored
    } else if (typeof stored === 'string') {
      params[key] = stored
    }
  }
  return params
}

function storedInputImages(value: unknown): InputImage[] {
  if (!Array.isArray(value)) return []
  return value
    .filter((entry): entry is Record<string, unknown> => isPlainObject(entry) && typeof entry.id === 'string' && entry.id !== '')
    .map((entry) => ({ id: entry.id as string, dataUrl: typeof entry.dataUrl === 'string' ? entry.dataUrl : '' }))
}

function storedTexts(value: unknown, current: string[]): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : current
}

// Only the members of the snapshot are taken over; anything else a stored
// document carries (or a damaged one claims) never reaches the store.
function mergeStoredState(state: AppState, storedSettings: unknown, storedAppState: unknown): Partial<AppState> {
  const incoming: Record<string, unknown> = isPlainObject(storedAppState)
    ? { ...storedAppState, ...(storedSettings != null ? { settings: storedSettings } : {}) }
    : { settings: storedSettings ?? state.settings }
  const settings = normalizeSettings('settings' in incoming ? incoming.settings : state.settings)
  const keepInput = settings.persistInputOnRestart
  return {
    settings,
    params: 'params' in incoming ? storedParams(incoming.params, state.params) : state.params,
    dismissedCodexCliPrompts: storedTexts(incoming.dismissedCodexCliPrompts, state.dismissedCodexCliPrompts),
    supportPromptDismissed: incoming.supportPromptDismissed === true,
    supportPromptOpen: incoming.supportPromptOpen === true,
    supportPromptSkippedForImportedData: incoming.supportPromptSkippedForImportedData === true,
    sendToProfileIds: storedTexts(incoming.sendToProfileIds, state.sendToProfileIds),
    prompt: keepInput && typeof incoming.prompt === 'string' ? incoming.prompt : '',
    inputImages: keepInput ? storedInputImages(incoming.inputImages) : [],
  }
}

function storedTasks(value: unknown): TaskRecord[] {
  return Array.isArray(value) ? value.filter((task): task is TaskRecord => isPlainObject(task)) : []
}

// A reference image whose record or file has gone is dropped rather than
// failing the whole restore, which would leave the state unsaved for the
// rest of the page's life.
// Inside the desktop shell each is only a check that its file is there, so all are asked at once.
async function reloadInputImages(images: readonly InputImage[]): Promise<InputImage[]> {
  const reloaded = await Promise.all(
    images.map(async (image): Promise<InputImage | null> => {
      if (image.dataUrl) {
        if (image.dataUrl.startsWith('data:')) fullImageCache.set(image.id, image.dataUrl)
        return image
      }
      const dataUrl = await loadReferenceSource(image.id).catch(() => undefined)
      return dataUrl ? { id: image.id, dataUrl } : null
    }),
  )
  return reloaded.filter((image): image is InputImage => image !== null)
}

function sameImages(a: readonly InputImage[], b: readonly InputImage[]): boolean {
  return a.length === b.length && a.every((image, index) => image.dataUrl === b[index].dataUrl)
}

// ---- the history -------------------------------------------------------------------------------

// Folds a list read from the host into the store's list. The store's record
// wins wherever it has one (it may have changed since the read); a record the
// page has seen during the restore but no longer holds was deleted meanwhile
// and stays away; records the page holds that the read lacks (created
// meanwhile) come first, the read list's order after them.
export function mergeLoadedTasks(
  current: readonly TaskRecord[],
  seen: ReadonlySet<string>,
  loaded: readonly TaskRecord[],
): TaskRecord[] {
  const currentById = new Map(current.map((task) => [task.id, task]))
  const loadedIds = new Set(loaded.map((task) => task.id))
  const merged = current.filter((task) => !loadedIds.has(task.id))
  const placed = new Set(merged.map((task) => task.id))
  for (const task of loaded) {
    if (placed.has(task.id)) continue
    placed.add(task.id)
    const held = currentById.get(task.id)
    if (held) merged.push(held)
    else if (!seen.has(task.id)) merged.push(task)
  }
  return merged
}

// Folds task documents read from the host into the store (see mergeLoadedTasks).
// Running records the page has not seen are ended as interrupted and written
// back before they are shown.
export async function takeInStoredTasks(read: readonly unknown[], seen: ReadonlySet<string>): Promise<void> {
  const tasks = storedTasks(read)
  const unseen = tasks.filter((task) => !seen.has(task.id))
  const { tasks: ended, interrupted } = interruptRunningTasks(unseen, Date.now())
  await Promise.all(interrupted.map((task) => putTask(task)))
  const endedById = new Map(ended.map((task) => [task.id, task]))
  const fromHost = tasks.map((task) => endedById.get(task.id) ?? task)
  appStore.getState().setTasks(mergeLoadedTasks(appStore.getState().tasks, seen, fromHost))
}

// Resolves once a frame has been presented, or after a quarter second where frames are not
// running (a hidden window).
export function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 250)
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer)
        resolve()
      }),
    )
  })
}

// Set when the whole list is asked for, and when its last line has been read and parsed, for the
// start-up benchmark.
export const WHOLE_HISTORY_ASKED_MARK = 'brushloom:whole-history-asked'
export const WHOLE_HISTORY_READ_MARK = 'brushloom:whole-history-read'

// How long the rest of the list waits at most for the first screen's pictures
// before it is drawn.
export const FIRST_SCREEN_WAIT_MS = 800

function imagesLoaded(): Promise<unknown> {
  const pending = [...document.images].filter((image) => !image.complete)
  return Promise.all(
    pending.map(
      (image) =>
        new Promise((resolve) => {
          image.addEventListener('load', resolve, { once: true })
          image.addEventListener('error', resolve, { once: true })
        }),
    ),
  )
}

// The whole list is tens of megabytes at a long history, and drawing it into the gallery keeps
// the page busy for moments: the first screen goes up, pictures included, before the rest is
// merged in. A slow picture holds it back by FIRST_SCREEN_WAIT_MS at most.
async function firstScreenShown(): Promise<void> {
  const shown = (async () => {
    await afterNextPaint()
    await thumbnailScheduler.whenSettled()
    await afterNextPaint()
    await imagesLoaded()
    await afterNextPaint()
  })()
  await Promise.race([shown, new Promise((resolve) => setTimeout(resolve, FIRST_SCREEN_WAIT_MS))])
}

// Reads the history in two steps (the newest screen, then everything, as a
// stream in pieces) and merges each part into the store as it comes. Running
// records the page has never held are restored as interrupted, written back
// before they are shown. Rejects when the whole list did not come: what was
// read stays shown, but it never counts as the whole history.
async function restoreTasks(): Promise<void> {
  const seen = new Set<string>()
  let watched: readonly TaskRecord[] | null = null
  const watch = () => {
    const { tasks } = appStore.getState()
    if (tasks === watched) return
    watched = tasks
    for (const task of tasks) seen.add(task.id)
  }
  watch()
  const stopWatching = appStore.subscribe(watch)
  const take = (read: unknown[]) => takeInStoredTasks(read, seen)
  try {
    const newest = await getRecentTasks(FIRST_SCREEN_TASKS)
    await take(newest)
    if (newest.length < FIRST_SCREEN_TASKS) return
    // The stream is read and parsed while the first screen and its pictures
    // go up; what it brings before then is held and drawn after.
    let early: unknown[] = []
    let firstScreenUp = false
    const shown = afterNextPaint()
      .then(firstScreenShown)
      .then(() => {
        firstScreenUp = true
      })
    performance.mark(WHOLE_HISTORY_ASKED_MARK)
    await readTaskHistory(async (part) => {
      if (!firstScreenUp) {
        early = early.concat(part)
        return
      }
      const held = early
      early = []
      await take(held.length > 0 ? held.concat(part) : part)
    })
    performance.mark(WHOLE_HISTORY_READ_MARK)
    await shown
    if (early.length > 0) await take(early)
  } finally {
    stopWatching()
  }
}

// ---- the restore -----------------------------------------------------------------------------

// A host error ends the restore where it happened: the page keeps what it has,
// and since the restore never counts as done, nothing is written back over
// the stored documents.
export async function hydrateFromHost(): Promise<void> {
  const storedSettings = await getSettings(SETTINGS_KEY)
  const storedAppState = await getSettings(APP_STATE_KEY)
  appStore.setState((state) => mergeStoredState(state, storedSettings, storedAppState))

  const settings = normalizeSettings(appStore.getState().settings)
  appStore.setState({ settings })
  if (settings.localImageDirectory !== '') await setImageDirectory(settings.localImageDirectory)

  // Only the whole history counts for the support notice and the orphan sweep;
  // after a partial read neither runs, and automation waiting for the sweep
  // is not kept waiting for one that never comes.
  const history = restoreTasks()
  clearingWaitsFor(history)
  try {
    await history
  } catch (error) {
    resolveStartupSweep(Promise.resolve())
    throw error
  }
  evaluateSupportPromptForLoadedTasks()

  resolveStartupSweep(cleanUpOrphanImages())

  const current = appStore.getState().inputImages
  const images = await reloadInputImages(current)
  if (!sameImages(images, appStore.getState().inputImages)) appStore.getState().setInputImages(images)

  restored = true
  schedulePersist()
}

// ---- writing back ----------------------------------------------------------------------------

export function buildAppStateDocument(state: AppState): AppStateDocument {
  const settings = normalizeSettings(state.settings)
  const document: AppStateDocument = {
    settings,
    params: state.params,
    dismissedCodexCliPrompts: state.dismissedCodexCliPrompts,
    supportPromptDismissed: state.supportPromptDismissed,
    supportPromptOpen: state.supportPromptOpen,
    supportPromptSkippedForImportedData: state.supportPromptSkippedForImportedData,
    sendToProfileIds: state.sendToProfileIds,
  }
  if (settings.persistInputOnRestart) {
    document.prompt = state.prompt
    document.inputImages = state.inputImages.map((image) => ({ id: image.id, dataUrl: '' }))
  }
  return document
}

async function writeDocuments(): Promise<void> {
  const state = appStore.getState()
  // A failed write is dropped; the next change writes both documents again.
  await Promise.allSettled([
    putSettings(SETTINGS_KEY, normalizeSettings(state.settings)),
    putSettings(APP_STATE_KEY, buildAppStateDocument(state)),
  ])
}

export function schedulePersist(): void {
  if (!restored) return
  if (pendingWrite !== null) clearTimeout(pendingWrite)
  pendingWrite = setTimeout(() => {
    pendingWrite = null
    void writeDocuments()
  }, PERSIST_DEBOUNCE_MS)
}

// ---- orphan images ---------------------------------------------------------------------------

// Reference sets are rebuilt only when the store's lists have changed, so
// checking before every delete stays cheap for a long history.
function referencedIdsReader(): () => Set<string> {
  let tasks: readonly TaskRecord[] | null = null
  let inputs: readonly InputImage[] | null = null
  let draft: AppState['maskDraft'] | undefined
  let ids = new Set<string>()
  return () => {
    const state = appStore.getState()
    if (state.tasks !== tasks || state.inputImages !== inputs || state.maskDraft !== draft) {
      tasks = state.tasks
      inputs = state.inputImages
      draft = state.maskDraft
      ids = new Set(composerImageIds(state))
      for (const task of tasks) for (const id of imageIdsOfTask(task)) ids.add(id)
    }
    return ids
  }
}

async function deleteOrphans(scheduledAt: number): Promise<void> {
  const referenced = referencedIdsReader()
  referenced()
  // The host leaves out what stored tasks name; the page's own lists still decide, since they
  // may hold references not yet written.
  const images = await getUnreferencedImages()
  for (const image of images) {
    // Images created after scheduling may belong to work in progress that
    // nothing refers to yet (a submission storing its inputs).
    if ((image.createdAt || 0) > scheduledAt) continue
    if (referenced().has(image.id)) continue
    await deleteImage(image.id)
    fullImageCache.delete(image.id)
    thumbnailCache.delete(image.id)
  }
}

// The pass the restore starts; automation waits for it before writing history
// behind the page's back, which that pass would otherwise take for orphans.
let resolveStartupSweep: (pass: Promise<void>) => void = () => {}
// Resolving with the pass adopts it: this settles when the pass has ended.
const startupSweep = new Promise<void>((resolve) => {
  resolveStartupSweep = resolve
})

export function startupOrphanSweep(): Promise<void> {
  return startupSweep
}

// Runs one pass when the page is idle. The promise settles when the pass has
// ended; it never rejects (the first failure ends the pass quietly).
export function cleanUpOrphanImages(): Promise<void> {
  const scheduledAt = Date.now()
  return new Promise((resolve) => {
    runWhenIdle(
      () => {
        deleteOrphans(scheduledAt).then(resolve, () => resolve())
      },
      ORPHAN_CLEANUP_IDLE_TIMEOUT_MS,
      ORPHAN_CLEANUP_FALLBACK_DELAY_MS,
    )
  })
}

// ---- start-up --------------------------------------------------------------------------------

let started: Promise<void> | null = null

// What the page's root calls once at start, after applying settings from the
// page address: every store change from now on schedules a write, and the
// restore runs. Later calls return the same promise, which never rejects.
export function startPersistence(): Promise<void> {
  if (!started) {
    appStore.subscribe(() => schedulePersist())
    started = hydrateFromHost().catch(() => undefined)
  }
  return started
}
