// The page's single state store. Views read it through subscriptions (for
// example zustand's `useStore(appStore, selector)`) and change it only through
// these actions, which are callable from anywhere: `appStore.getState().setPrompt(...)`.
import { createStore, type StoreApi } from 'zustand/vanilla'
import { fullImageCache } from './imageCache'
import { remapMentions } from './mentions'
import {
  cloneDefaultSettings,
  defaultParams,
  findProfileById,
  getActiveProfile,
  normalizeSettings,
  type AppSettings,
  type GenerationParams,
  type ProviderProfile,
} from './settings'
import { inputImageLimit, MAX_INPUT_IMAGES } from './sizes'
import {
  countDoneOutputs,
  localDateText,
  type InputImage,
  type MaskDraft,
  type TaskDateRange,
  type TaskRecord,
  type TaskStatusFilter,
} from './tasks'
import { dismissTooltips } from './tooltips'

export type ToastType = 'info' | 'success' | 'error'

export interface Toast {
  message: string
  type: ToastType
}

export const TOAST_DURATION_MS = 3000
export const SUPPORT_PROMPT_OUTPUT_THRESHOLD = 50

export interface ConfirmDialogRequest {
  title: string
  message: string
  confirmText?: string
  cancelText?: string
  tone?: 'warning' | 'danger'
  action: () => void | Promise<void>
}

export interface SetInputImagesOptions {
  // A replaced image's id mapped to its replacement's, so mentions follow it.
  equivalentImageIds?: Record<string, string>
}

export interface AppState {
  settings: AppSettings
  dismissedCodexCliPrompts: string[]
  prompt: string
  inputImages: InputImage[]
  maskDraft: MaskDraft | null
  maskEditorImageId: string | null
  params: GenerationParams
  reusedTaskApiProfileId: string | null
  reusedTaskApiProfileName: string | null
  reusedTaskApiProfileMissing: boolean
  // The profiles the next submission goes to when it goes to several at once;
  // empty: only the active profile, as always.
  sendToProfileIds: string[]
  tasks: TaskRecord[]
  searchQuery: string
  filterStatus: TaskStatusFilter
  filterFavorite: boolean
  // Only tasks sent to several profiles at once.
  filterBatch: boolean
  taskDateRange: TaskDateRange
  selectedTaskIds: string[]
  detailTaskId: string | null
  // The batch whose outputs are compared side by side.
  comparisonBatchId: string | null
  lightboxImageId: string | null
  lightboxImageList: string[]
  showSettings: boolean
  supportPromptOpen: boolean
  supportPromptDismissed: boolean
  supportPromptSkippedForImportedData: boolean
  toast: Toast | null
  confirmDialog: ConfirmDialogRequest | null
}

export interface AppActions {
  setSettings(partial: Partial<AppSettings>): void
  dismissCodexCliPrompt(id: string): void
  setPrompt(prompt: string): void
  addInputImage(image: InputImage): void
  // Several at once, in one change of the state (one render of the composer).
  addInputImages(images: readonly InputImage[]): void
  removeInputImage(index: number): void
  clearInputImages(): void
  setInputImages(images: InputImage[], options?: SetInputImagesOptions): void
  moveInputImage(from: number, to: number): void
  setMaskDraft(draft: MaskDraft): void
  clearMaskDraft(): void
  setMaskEditorImageId(id: string | null): void
  setParams(partial: Partial<GenerationParams>): void
  setReusedTaskApiProfile(id: string | null, missing?: boolean, name?: string | null): void
  setSendToProfileIds(ids: string[]): void
  setTasks(tasks: TaskRecord[]): void
  setSearchQuery(query: string): void
  setFilterStatus(status: TaskStatusFilter): void
  setFilterFavorite(favorite: boolean): void
  setFilterBatch(batch: boolean): void
  setTaskDateRange(range: Partial<TaskDateRange>): void
  resetTaskDateRangeToToday(): void
  clearTaskDateRange(): void
  setSelectedTaskIds(ids: string[] | ((current: string[]) => string[])): void
  toggleTaskSelection(id: string, selected?: boolean): void
  clearSelection(): void
  setDetailTaskId(id: string | null): void
  setComparisonBatchId(id: string | null): void
  setLightboxImageId(id: string | null, list?: string[]): void
  setShowSettings(show: boolean): void
  setSupportPromptOpen(open: boolean): void
  dismissSupportPrompt(): void
  showToast(message: string, type?: ToastType): void
  setConfirmDialog(request: ConfirmDialogRequest | null): void
}

export type AppStore = AppState & AppActions

export function createInitialAppState(today: Date = new Date()): AppState {
  const date = localDateText(today)
  return {
    settings: cloneDefaultSettings(),
    dismissedCodexCliPrompts: [],
    prompt: '',
    inputImages: [],
    maskDraft: null,
    maskEditorImageId: null,
    params: { ...defaultParams },
    reusedTaskApiProfileId: null,
    reusedTaskApiProfileName: null,
    reusedTaskApiProfileMissing: false,
    sendToProfileIds: [],
    tasks: [],
    searchQuery: '',
    filterStatus: 'all',
    filterFavorite: false,
    filterBatch: false,
    taskDateRange: { from: date, to: date },
    selectedTaskIds: [],
    detailTaskId: null,
    comparisonBatchId: null,
    lightboxImageId: null,
    lightboxImageList: [],
    showSettings: false,
    supportPromptOpen: false,
    supportPromptDismissed: false,
    supportPromptSkippedForImportedData: false,
    toast: null,
    confirmDialog: null,
  }
}

// The profile whose limits apply to the composer: a profile borrowed from a
// reused task when that option is on and the profile still exists, else the
// active one.
export function effectiveProfile(state: Pick<AppState, 'settings' | 'reusedTaskApiProfileId'>): ProviderProfile {
  const borrowed = state.settings.reuseTaskApiProfileTemporarily
    ? findProfileById(state.settings, state.reusedTaskApiProfileId)
    : undefined
  return borrowed ?? getActiveProfile(state.settings)
}

// The stored images the composer holds: its references and the stored mask of its draft. Deleting
// images must keep these, even when no task names them.
export function composerImageIds(state: Pick<AppState, 'inputImages' | 'maskDraft'>): string[] {
  const ids = state.inputImages.map((image) => image.id)
  if (state.maskDraft?.maskImageId) ids.push(state.maskDraft.maskImageId)
  return ids
}

export function effectiveInputImageLimit(state: Pick<AppState, 'settings' | 'reusedTaskApiProfileId'>): number {
  return inputImageLimit(effectiveProfile(state).type)
}

function withTargetFirst(images: InputImage[], targetId: string | null | undefined): InputImage[] {
  if (!targetId) return images
  const index = images.findIndex((image) => image.id === targetId)
  if (index <= 0) return images
  return [images[index], ...images.slice(0, index), ...images.slice(index + 1)]
}

function withoutMask(): Pick<AppState, 'maskDraft' | 'maskEditorImageId'> {
  return { maskDraft: null, maskEditorImageId: null }
}

export function createAppStore(initial: AppState = createInitialAppState()): StoreApi<AppStore> {
  return createStore<AppStore>()((set, get) => ({
    ...initial,

    setSettings: (partial) =>
      set((state) => {
        const settings = normalizeSettings({ ...normalizeSettings(state.settings), ...partial })
        if (state.reusedTaskApiProfileId !== null && settings.activeProfileId === state.reusedTaskApiProfileId) {
          return {
            settings,
            reusedTaskApiProfileId: null,
            reusedTaskApiProfileName: null,
            reusedTaskApiProfileMissing: false,
          }
        }
        return { settings }
      }),

    dismissCodexCliPrompt: (id) =>
      set((state) =>
        state.dismissedCodexCliPrompts.includes(id)
          ? state
          : { dismissedCodexCliPrompts: [...state.dismissedCodexCliPrompts, id] },
      ),

    setPrompt: (prompt) => set({ prompt }),

    addInputImage: (image) => get().addInputImages([image]),

    addInputImages: (images) =>
      set((state) => {
        const limit = effectiveInputImageLimit(state)
        const inputImages = [...state.inputImages]
        for (const image of images) {
          if (inputImages.length >= limit) break
          if (!inputImages.some((existing) => existing.id === image.id)) inputImages.push(image)
        }
        return inputImages.length === state.inputImages.length ? state : { inputImages }
      }),

    removeInputImage: (index) =>
      set((state) => {
        const removed = state.inputImages[index]
        if (!removed) return state
        const inputImages = state.inputImages.filter((_, position) => position !== index)
        const prompt = remapMentions(state.prompt, state.inputImages, inputImages)
        const closesMask = state.maskDraft?.targetImageId === removed.id
        return closesMask ? { inputImages, prompt, ...withoutMask() } : { inputImages, prompt }
      }),

    clearInputImages: () => {
      for (const image of get().inputImages) fullImageCache.delete(image.id)
      set((state) => ({
        inputImages: [],
        prompt: remapMentions(state.prompt, state.inputImages, []),
        ...withoutMask(),
      }))
    },

    setInputImages: (images, options = {}) =>
      set((state) => {
        const inputImages = withTargetFirst(images, state.maskDraft?.targetImageId).slice(0, MAX_INPUT_IMAGES)
        const prompt = remapMentions(state.prompt, state.inputImages, inputImages, options.equivalentImageIds)
        const targetGone =
          state.maskDraft !== null && !inputImages.some((image) => image.id === state.maskDraft?.targetImageId)
        return targetGone ? { inputImages, prompt, ...withoutMask() } : { inputImages, prompt }
      }),

    moveInputImage: (from, to) =>
      set((state) => {
        const images = state.inputImages
        const moving = images[from]
        if (!moving) return state
        const targetId = state.maskDraft?.targetImageId
        if (targetId !== undefined && moving.id === targetId) return state
        const lowest = targetId !== undefined && images.some((image) => image.id === targetId) ? 1 : 0
        const limited = Math.min(Math.max(to, lowest), images.length)
        const insertAt = from < limited ? limited - 1 : limited
        if (insertAt === from) return state
        const inputImages = images.filter((_, position) => position !== from)
        inputImages.splice(insertAt, 0, moving)
        return { inputImages, prompt: remapMentions(state.prompt, images, inputImages) }
      }),

    setMaskDraft: (draft) =>
      set((state) => {
        const inputImages = withTargetFirst(state.inputImages, draft.targetImageId)
        return {
          maskDraft: draft,
          inputImages,
          prompt: remapMentions(state.prompt, state.inputImages, inputImages),
        }
      }),

    clearMaskDraft: () => set({ maskDraft: null }),

    setMaskEditorImageId: (id) => {
      if (id !== null) dismissTooltips()
      set({ maskEditorImageId: id })
    },

    setParams: (partial) => set((state) => ({ params: { ...state.params, ...partial } })),

    setReusedTaskApiProfile: (id, missing = false, name = null) =>
      set({ reusedTaskApiProfileId: id, reusedTaskApiProfileMissing: missing, reusedTaskApiProfileName: name }),

    setSendToProfileIds: (ids) => set({ sendToProfileIds: [...new Set(ids)] }),

    setTasks: (tasks) =>
      set(
        countDoneOutputs(tasks) <= SUPPORT_PROMPT_OUTPUT_THRESHOLD
          ? { tasks, supportPromptSkippedForImportedData: false }
          : { tasks },
      ),

    setSearchQuery: (searchQuery) => set({ searchQuery }),
    setFilterStatus: (filterStatus) => set({ filterStatus }),
    setFilterFavorite: (filterFavorite) => set({ filterFavorite }),
    setFilterBatch: (filterBatch) => set({ filterBatch }),

    setTaskDateRange: (range) => set((state) => ({ taskDateRange: { ...state.taskDateRange, ...range } })),

    resetTaskDateRangeToToday: () => {
      const today = localDateText()
      set({ taskDateRange: { from: today, to: today } })
    },

    clearTaskDateRange: () => set({ taskDateRange: { from: '', to: '' } }),

    setSelectedTaskIds: (ids) =>
      set((state) => ({ selectedTaskIds: typeof ids === 'function' ? ids(state.selectedTaskIds) : ids })),

    toggleTaskSelection: (id, selected) =>
      set((state) => {
        const isSelected = state.selectedTaskIds.includes(id)
        const wanted = selected ?? !isSelected
        if (wanted === isSelected) return state
        return {
          selectedTaskIds: wanted
            ? [...state.selectedTaskIds, id]
            : state.selectedTaskIds.filter((selectedId) => selectedId !== id),
        }
      }),

    clearSelection: () => set({ selectedTaskIds: [] }),

    setDetailTaskId: (id) => {
      if (id !== null) dismissTooltips()
      set({ detailTaskId: id })
    },

    setComparisonBatchId: (id) => {
      if (id !== null) dismissTooltips()
      set({ comparisonBatchId: id })
    },

    setLightboxImageId: (id, list) => {
      if (id !== null) dismissTooltips()
      set({ lightboxImageId: id, lightboxImageList: list ?? (id !== null ? [id] : []) })
    },

    setShowSettings: (show) => {
      if (show) dismissTooltips()
      set({ showSettings: show })
    },

    setSupportPromptOpen: (open) => set({ supportPromptOpen: open }),

    dismissSupportPrompt: () => set({ supportPromptOpen: false, supportPromptDismissed: true }),

    showToast: (message, type = 'info') => {
      set({ toast: { message, type } })
      setTimeout(() => {
        if (get().toast?.message === message) set({ toast: null })
      }, TOAST_DURATION_MS)
    },

    setConfirmDialog: (request) => {
      if (request !== null) dismissTooltips()
      set({ confirmDialog: request })
    },
  }))
}

export const appStore = createAppStore()

// Puts every state member back to its initial value; actions stay.
export function resetAppState(today?: Date): void {
  appStore.setState(createInitialAppState(today))
}
