// Taking image files into the reference list: from the paperclip, a paste
// anywhere in the page, or files dropped on the page.
import { addInputImagesFromFiles } from '../../core/history'
import { appStore, effectiveInputImageLimit } from '../../core/store'
import { droppedImagesText, limitReachedText, planIntake } from './composerRules'

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

// Files are stored a few at a time and added in their order; a failure stops
// there and keeps the images already added.
export async function takeInImageFiles(files: readonly File[]): Promise<void> {
  const state = appStore.getState()
  const limit = effectiveInputImageLimit(state)
  const plan = planIntake(files, state.inputImages.length, limit)
  if (plan.refused) {
    state.showToast(limitReachedText(limit), 'error')
    return
  }
  try {
    await addInputImagesFromFiles(plan.accepted)
    if (plan.dropped > 0) appStore.getState().showToast(droppedImagesText(limit, plan.dropped), 'error')
  } catch (error) {
    appStore.getState().showToast(`图片添加失败：${errorMessage(error)}`, 'error')
  }
}

export function imageFilesOf(data: DataTransfer | null): File[] {
  if (!data) return []
  const files: File[] = []
  for (const item of Array.from(data.items)) {
    if (item.kind !== 'file' || !item.type.startsWith('image/')) continue
    const file = item.getAsFile()
    if (file) files.push(file)
  }
  return files
}

export function carriesFiles(data: DataTransfer | null): boolean {
  return data !== null && Array.from(data.types).includes('Files')
}
