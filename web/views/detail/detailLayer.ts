// What the detail view's buttons share: closing the view, and a history operation whose failure
// shows as a toast.
import { errorText } from '../../core/host'
import { appStore } from '../../core/store'

export function closeDetail(): void {
  appStore.getState().setDetailTaskId(null)
}

export function report(run: () => Promise<void>): void {
  run().catch((error: unknown) => appStore.getState().showToast(errorText(error), 'error'))
}
