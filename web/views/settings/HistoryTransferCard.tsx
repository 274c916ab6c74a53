// Data tab: the history exported to an archive (all of it, or what the
// gallery's filters show) and imported from one.
import { clsx } from 'clsx'
import { FileDown, FileUp } from 'lucide-react'
import { useState } from 'react'
import { useStore } from 'zustand'
import { exportHistory, importHistory, transferStore } from '../../core/historyTransfer'
import { appStore } from '../../core/store'
import { selectVisibleTasks } from '../gallery/visibleTasks'
import { HistoryTransferProgress, useRunningTransfer } from '../shared/HistoryTransferPanel'
import { Button } from '../widgets/Button'
import { CheckboxField } from '../widgets/CheckboxField'
import { Card } from './fields'

export function HistoryTransferCard() {
  const [filteredOnly, setFilteredOnly] = useState(false)
  const total = useStore(appStore, (state) => state.tasks.length)
  const visible = useStore(appStore, (state) => selectVisibleTasks(state).length)
  const running = useStore(transferStore, (state) => state.transfer !== null)
  const filtered = visible !== total

  const startExport = () => {
    const ids = filteredOnly && filtered ? selectVisibleTasks(appStore.getState()).map((task) => task.id) : null
    void exportHistory(ids)
  }

  return (
    <Card title="导出与导入" className="mb-4">
      <p className="text-xs leading-5 text-muted">
        历史记录连同图片保存为一个 ZIP 归档，可用于备份或迁移到另一台电脑；导入时已有的任务和图片保持不变。
      </p>
      <CheckboxField className="mt-3" checked={filteredOnly && filtered} disabled={!filtered} onChange={setFilteredOnly}>
        {filtered ? `仅导出画廊当前筛选出的 ${visible} 条记录` : '仅导出画廊当前筛选出的记录（未筛选）'}
      </CheckboxField>
      <div className="mt-4 flex flex-wrap gap-2">
        <Button variant="secondary" disabled={running} onClick={startExport}>
          <FileDown aria-hidden="true" className="size-4" />
          导出历史…
        </Button>
        <Button variant="secondary" disabled={running} onClick={() => void importHistory()}>
          <FileUp aria-hidden="true" className="size-4" />
          导入历史…
        </Button>
      </div>
      <TransferStatusArea />
    </Card>
  )
}

const outcomeTones = {
  success: 'text-ink',
  info: 'text-muted',
  error: 'text-danger',
} as const

// The running transfer's progress, else how the last one ended, in a space
// kept for them: nothing in the tab moves when either appears, and a count
// that changes a few times a second lays out and repaints this box alone.
// Its own subscriber, so the card around it (which filters the whole
// history) need not render again for the count.
function TransferStatusArea() {
  const progress = useRunningTransfer()
  const outcome = useStore(transferStore, (state) => state.outcome)
  return (
    <div role="status" data-transfer-status className="mt-4 h-18 contain-strict">
      {progress ? (
        <div className="h-full rounded-control border border-line px-3.5 py-3">
          <HistoryTransferProgress transfer={progress} />
        </div>
      ) : (
        outcome && (
          <p className={clsx('line-clamp-3 text-xs leading-5', outcomeTones[outcome.type])} data-selectable-text>
            {outcome.message}
          </p>
        )
      )}
    </div>
  )
}
