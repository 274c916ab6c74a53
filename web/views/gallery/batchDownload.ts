// Batch download of the selected tasks' outputs: one image after another with
// a short pause, so the shell's download handling never sees a burst. With the
// metadata setting on, inside the desktop shell, the host saves each picture
// with its task's prompt written in, one call after another.
import { loadImageBlob } from '../../core/imageAddress'
import { savePictureDownload, savesWithMetadata } from '../../core/pictureDownload'
import { appStore } from '../../core/store'
import type { TaskRecord } from '../../core/tasks'
import { imageFileName, triggerDownload } from '../shared/download'

export const BATCH_DOWNLOAD_PAUSE_MS = 100

export function batchDownloadName(time: number, index: number, mimeType: string): string {
  return imageFileName(`image-${time}-${index}`, mimeType)
}

// Tasks in store order, each task's outputs in order.
export function outputIdsOfSelection(tasks: readonly TaskRecord[], selectedIds: readonly string[]): string[] {
  const selected = new Set(selectedIds)
  return tasks.filter((task) => selected.has(task.id)).flatMap((task) => task.outputImages ?? [])
}

// The same outputs, each with the task it came from.
export function outputsOfSelection(
  tasks: readonly TaskRecord[],
  selectedIds: readonly string[],
): { taskId: string; imageId: string }[] {
  const selected = new Set(selectedIds)
  return tasks
    .filter((task) => selected.has(task.id))
    .flatMap((task) => (task.outputImages ?? []).map((imageId) => ({ taskId: task.id, imageId })))
}

export interface BatchDownloadDeps {
  pause(ms: number): Promise<void>
  now(): number
  download(blob: Blob, fileName: string): void
}

const defaultDeps: BatchDownloadDeps = {
  pause: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
  download: triggerDownload,
}

export async function downloadSelectedOutputs(deps: BatchDownloadDeps = defaultDeps): Promise<void> {
  const { tasks, selectedTaskIds, showToast } = appStore.getState()
  const outputs = outputsOfSelection(tasks, selectedTaskIds)
  if (outputs.length === 0) {
    showToast('选中的记录没有图片', 'info')
    return
  }
  showToast(`开始下载 ${outputs.length} 张图片...`, 'info')
  let ok = 0
  let failed = 0
  const throughHost = savesWithMetadata()
  for (const { taskId, imageId: id } of outputs) {
    try {
      if (throughHost) {
        await savePictureDownload(id, `image-${deps.now()}-${ok}`, taskId)
        ok += 1
        continue
      }
      const blob = await loadImageBlob(id)
      if (!blob) {
        failed += 1
        continue
      }
      deps.download(blob, batchDownloadName(deps.now(), ok, blob.type))
      ok += 1
      await deps.pause(BATCH_DOWNLOAD_PAUSE_MS)
    } catch (error) {
      console.error('批量下载失败', id, error)
      failed += 1
    }
  }
  const state = appStore.getState()
  if (failed > 0) state.showToast(`下载完成: 成功 ${ok}，失败 ${failed}`, 'info')
  else state.showToast(`成功下载 ${ok} 张图片`, 'success')
  state.clearSelection()
}
