// Downloads of stored pictures. Inside the desktop shell, with the setting on,
// the host saves the picture into the Downloads folder with the prompt and
// parameters of the task that made it written into its metadata; otherwise the
// page hands the stored bytes to a link download, as a browser does.
import { isDesktopShell } from '../bridge/bridge'
import { invokeHost } from './host'
import { appStore } from './store'
import type { TaskRecord } from './tasks'

export interface SavedPictureDownload {
  path: string
  fileName: string
  metadataWritten: boolean
  // Why nothing was written in, when it was asked for.
  metadataNote?: string
}

function names(task: TaskRecord, imageId: string): boolean {
  return (task.outputImages ?? []).includes(imageId) || (task.rawOutputImages ?? []).includes(imageId)
}

// The task whose prompt a picture carries: the one it is shown with when that
// task made it, else the first task in store order (newest first) that did;
// null when no task made it (a reference or mask of the user's own).
export function taskOfPicture(tasks: readonly TaskRecord[], imageId: string, shownWith?: string | null): string | null {
  if (shownWith) {
    const shown = tasks.find((task) => task.id === shownWith)
    if (shown && names(shown, imageId)) return shown.id
  }
  return tasks.find((task) => names(task, imageId))?.id ?? null
}

// Whether downloads go through the host, with the metadata written in.
export function savesWithMetadata(): boolean {
  return isDesktopShell() && appStore.getState().settings.embedDownloadMetadata
}

// `fileStem` is the name before the extension, which the host takes from the
// picture's stored type.
export function savePictureDownload(
  imageId: string,
  fileStem: string,
  taskId: string | null,
): Promise<SavedPictureDownload> {
  return invokeHost<SavedPictureDownload>('save_image_download', {
    imageId,
    taskId,
    fileStem,
    withMetadata: appStore.getState().settings.embedDownloadMetadata,
  })
}
