// Actions on the selected tasks: a pill of icon buttons that floats above the
// composer while anything is selected.
import { clsx } from 'clsx'
import { CheckSquare, Download, FileDown, SquareDashed, Star, Trash2, X } from 'lucide-react'
import { Fragment } from 'react'
import { useStore } from 'zustand'
import { deleteTaskRecords, updateTask } from '../../core/history'
import { exportHistory } from '../../core/historyTransfer'
import { errorText } from '../../core/host'
import { appStore } from '../../core/store'
import { IconButton } from '../widgets/Button'
import { downloadSelectedOutputs } from './batchDownload'
import { selectVisibleTasks } from './visibleTasks'

// Counts, not ids: as many selected as visible reads as "all selected".
export function allVisibleSelected(selectedCount: number, visibleCount: number): boolean {
  return selectedCount === visibleCount && visibleCount !== 0
}

function allFavorite(): boolean {
  const { tasks, selectedTaskIds } = appStore.getState()
  const wanted = new Set(selectedTaskIds)
  const selected = tasks.filter((task) => wanted.has(task.id))
  return selected.length > 0 && selected.every((task) => task.isFavorite === true)
}

function askBatchFavorite() {
  const { selectedTaskIds, setConfirmDialog } = appStore.getState()
  const ids = [...selectedTaskIds]
  const unfavorite = allFavorite()
  setConfirmDialog({
    title: unfavorite ? '批量取消收藏' : '批量收藏',
    message: unfavorite
      ? `确定要取消收藏选中的 ${ids.length} 条记录吗？`
      : `确定要收藏选中的 ${ids.length} 条记录吗？`,
    confirmText: unfavorite ? '确认取消' : '确认收藏',
    action: async () => {
      await Promise.all(ids.map((id) => updateTask(id, { isFavorite: !unfavorite })))
      appStore.getState().clearSelection()
    },
  })
}

function askBatchDelete() {
  const { selectedTaskIds, setConfirmDialog } = appStore.getState()
  const ids = [...selectedTaskIds]
  setConfirmDialog({
    title: '批量删除',
    message: `确定要删除选中的 ${ids.length} 条记录吗？`,
    action: () => deleteTaskRecords(ids),
  })
}

export function SelectionBar({ className }: { className?: string }) {
  const selectedIds = useStore(appStore, (state) => state.selectedTaskIds)
  const visibleCount = useStore(appStore, (state) => selectVisibleTasks(state).length)
  const everyFavorite = useStore(appStore, () => allFavorite())
  if (selectedIds.length === 0) return null

  const allSelected = allVisibleSelected(selectedIds.length, visibleCount)
  const buttons = [
    <IconButton key="clear" label="取消选择" icon={<X />} onClick={() => appStore.getState().clearSelection()} />,
    <IconButton
      key="all"
      label={allSelected ? '取消全选' : '全选当前可见'}
      icon={allSelected ? <CheckSquare /> : <SquareDashed />}
      onClick={() => {
        const state = appStore.getState()
        if (allSelected) state.clearSelection()
        else state.setSelectedTaskIds(selectVisibleTasks(state).map((task) => task.id))
      }}
    />,
    <IconButton
      key="favorite"
      label="收藏/取消收藏"
      icon={<Star className={clsx(everyFavorite && 'fill-amber-400 text-amber-400')} />}
      onClick={askBatchFavorite}
    />,
    <IconButton
      key="download"
      label="批量下载"
      icon={<Download />}
      onClick={() =>
        downloadSelectedOutputs().catch((error: unknown) => appStore.getState().showToast(errorText(error), 'error'))
      }
    />,
    <IconButton
      key="export"
      label="导出所选"
      icon={<FileDown />}
      onClick={() => void exportHistory(appStore.getState().selectedTaskIds)}
    />,
    <IconButton key="delete" label="删除选中" variant="danger-ghost" icon={<Trash2 />} onClick={askBatchDelete} />,
  ]

  return (
    <div className={clsx('flex justify-center', className)} data-selection-bar>
      <div
        role="toolbar"
        aria-label={`已选择 ${selectedIds.length} 条记录`}
        className="flex items-center gap-1 rounded-full border border-line bg-panel px-2 py-1.5 shadow-panel backdrop-blur-xl animate-toast-in"
      >
        {buttons.map((button, index) => (
          <Fragment key={button.key}>
            {index > 0 && <span aria-hidden="true" className="h-5 w-px bg-line" />}
            {button}
          </Fragment>
        ))}
      </div>
    </div>
  )
}
