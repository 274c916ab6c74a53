// Tab "数据": clearing the configuration and/or the history.
import { Trash2 } from 'lucide-react'
import { clearAppData } from '../../core/history'
import { appStore } from '../../core/store'
import { Button } from '../widgets/Button'
import { CheckboxField } from '../widgets/CheckboxField'

export interface DataTabProps {
  clearConfig: boolean
  clearTasks: boolean
  setClearConfig(on: boolean): void
  setClearTasks(on: boolean): void
  onCleared(configCleared: boolean): void
}

export function DataTab({ clearConfig, clearTasks, setClearConfig, setClearTasks, onCleared }: DataTabProps) {
  const ask = () =>
    appStore.getState().setConfirmDialog({
      title: '清空所选数据',
      message: '此操作无法撤销。',
      tone: 'danger',
      action: async () => {
        await clearAppData({ clearConfig, clearTasks })
        onCleared(clearConfig)
      },
    })

  return (
    <section className="rounded-panel border border-danger/30 bg-danger-soft p-4 sm:p-5">
      <h3 className="flex items-center gap-2 text-sm font-semibold text-danger">
        <Trash2 aria-hidden="true" className="size-4" />
        清空数据
      </h3>
      <div className="mt-4 flex flex-wrap gap-x-6 gap-y-3">
        <CheckboxField tone="danger" checked={clearConfig} onChange={setClearConfig}>
          配置
        </CheckboxField>
        <CheckboxField tone="danger" checked={clearTasks} onChange={setClearTasks}>
          任务和图片
        </CheckboxField>
      </div>
      <Button variant="danger" className="mt-5" disabled={!clearConfig && !clearTasks} onClick={ask}>
        清空所选数据
      </Button>
    </section>
  )
}
