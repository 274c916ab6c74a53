// The detail view's action row: reuse the task's settings, edit its outputs, delete it, and
// mark it a favourite.
import { clsx } from 'clsx'
import { Columns2, Copy, Pencil, Star, Trash2 } from 'lucide-react'
import { addOutputsToInputs, deleteTaskRecord, updateTask } from '../../core/history'
import { appStore } from '../../core/store'
import { reuseTaskSettings } from '../../core/submission'
import { batchIdOf, type TaskRecord } from '../../core/tasks'
import { Button, IconButton } from '../widgets/Button'
import { closeDetail, report } from './detailLayer'

export const DETAIL_DELETE_TITLE = 'Delete record'
export const DETAIL_DELETE_MESSAGE = 'Delete this record and clean up images that are not referenced elsewhere?'

// Four columns on narrow screens leave room for the words only.
const actionText = 'max-sm:px-1 max-sm:[&>svg]:hidden'

// `outputs` are the images shown, which "edit outputs" takes.
export function DetailActions({ task, outputs }: { task: TaskRecord; outputs: string[] }) {
  const batchId = batchIdOf(task)
  return (
    <div className={clsx('grid gap-2 border-t border-line p-3 sm:flex sm:justify-end', batchId ? 'grid-cols-5' : 'grid-cols-4')}>
      {batchId && (
        <Button
          size="sm"
          variant="primary"
          className={clsx(actionText, 'sm:mr-auto')}
          data-open-comparison
          onClick={() => {
            closeDetail()
            appStore.getState().setComparisonBatchId(batchId)
          }}
        >
          <Columns2 className="size-4" aria-hidden="true" />
          对比
        </Button>
      )}
      <Button
        size="sm"
        className={actionText}
        onClick={() => {
          report(() => reuseTaskSettings(task))
          closeDetail()
        }}
      >
        <Copy className="size-4" aria-hidden="true" />
        复用配置
      </Button>
      <Button
        size="sm"
        className={actionText}
        disabled={outputs.length === 0}
        onClick={() => {
          report(() => addOutputsToInputs({ outputImages: outputs }))
          closeDetail()
        }}
      >
        <Pencil className="size-4" aria-hidden="true" />
        编辑输出
      </Button>
      <Button
        size="sm"
        variant="danger-ghost"
        className={actionText}
        onClick={() => {
          closeDetail()
          appStore.getState().setConfirmDialog({
            title: DETAIL_DELETE_TITLE,
            message: DETAIL_DELETE_MESSAGE,
            action: () => deleteTaskRecord(task),
          })
        }}
      >
        <Trash2 className="size-4" aria-hidden="true" />
        删除记录
      </Button>
      <IconButton
        size="sm"
        variant="secondary"
        label={task.isFavorite ? '取消收藏' : '收藏记录'}
        aria-pressed={task.isFavorite === true}
        className="w-full sm:w-8"
        icon={<Star className={clsx(task.isFavorite && 'fill-amber-400 text-amber-400')} />}
        onClick={() => void updateTask(task.id, { isFavorite: !task.isFavorite })}
      />
    </div>
  )
}
