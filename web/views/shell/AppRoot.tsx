// The frame of the page and the order of its layers.
import { useEffect } from 'react'
import { ComparisonDialog } from '../detail/ComparisonDialog'
import { TaskDetailDialog } from '../detail/TaskDetailDialog'
import { SelectionBar } from '../gallery/SelectionBar'
import { TaskFilterBar } from '../gallery/TaskFilterBar'
import { TaskGrid } from '../gallery/TaskGrid'
import { ConfirmDialog } from '../widgets/ConfirmDialog'
import { ToastView } from '../widgets/ToastView'
import { HistoryTransferPanel } from '../shared/HistoryTransferPanel'
import { ComposerBar } from '../composer/ComposerBar'
import { MaskEditor } from '../mask/MaskEditor'
import { SettingsDialog } from '../settings/SettingsDialog'
import { ImageContextMenu } from '../viewer/ImageContextMenu'
import { ImageViewer } from '../viewer/ImageViewer'
import { useRevealKeyboardFocus } from '../shared/revealFocus'
import { AppHeader } from './AppHeader'
import { cancelImageDrag, startApp } from './startup'

export function AppRoot() {
  useEffect(() => {
    void startApp()
  }, [])

  useEffect(() => {
    document.addEventListener('dragstart', cancelImageDrag)
    return () => document.removeEventListener('dragstart', cancelImageDrag)
  }, [])
  useRevealKeyboardFocus()

  return (
    <>
      <AppHeader />
      {/* The bottom space keeps the floating composer off the last row of cards. */}
      <main data-home-main data-drag-select-surface className="safe-area-x mx-auto w-full max-w-7xl pb-48">
        <TaskFilterBar />
        <TaskGrid />
      </main>
      <ComposerBar selectionBar={<SelectionBar />} />
      <TaskDetailDialog />
      <ComparisonDialog />
      <ImageViewer />
      <SettingsDialog />
      <ConfirmDialog />
      <ToastView />
      <HistoryTransferPanel />
      <MaskEditor />
      <ImageContextMenu />
    </>
  )
}
