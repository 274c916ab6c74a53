// Copies started from the detail view, each with its own toasts.
import { copyFailureText, copyImage, copyText } from '../../core/clipboard'
import { appStore } from '../../core/store'
import { dataUrlToBlob } from '../shared/download'

export async function copyTextWithToasts(text: string, success: string, failure: string): Promise<void> {
  const { showToast } = appStore.getState()
  try {
    await copyText(text)
    showToast(success, 'success')
  } catch (error) {
    showToast(copyFailureText(failure, error), 'error')
  }
}

export async function copyImageWithToasts(dataUrl: string, success: string, failure: string): Promise<void> {
  const { showToast } = appStore.getState()
  try {
    await copyImage(await dataUrlToBlob(dataUrl))
    showToast(success, 'success')
  } catch (error) {
    console.error(failure, error)
    showToast(copyFailureText(failure, error), 'error')
  }
}
