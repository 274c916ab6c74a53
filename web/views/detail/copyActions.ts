// Copies started from the detail view, each with its own toasts.
import { copyFailureText, copyImage, copyText } from '../../core/clipboard'
import { sourceToBlob } from '../../core/imageAddress'
import { appStore } from '../../core/store'

export async function copyTextWithToasts(text: string, success: string, failure: string): Promise<void> {
  const { showToast } = appStore.getState()
  try {
    await copyText(text)
    showToast(success, 'success')
  } catch (error) {
    showToast(copyFailureText(failure, error), 'error')
  }
}

// `source` is what the view shows: the image's address or a data URL.
export async function copyImageWithToasts(source: string, success: string, failure: string): Promise<void> {
  const { showToast } = appStore.getState()
  try {
    await copyImage(await sourceToBlob(source))
    showToast(success, 'success')
  } catch (error) {
    console.error(failure, error)
    showToast(copyFailureText(failure, error), 'error')
  }
}
