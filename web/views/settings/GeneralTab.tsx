// Tab "通用": composer and history options, the image folder and the price table.
import { useStore } from 'zustand'
import { errorText, pickImageDirectory } from '../../core/host'
import type { AppSettings } from '../../core/settings'
import { appStore } from '../../core/store'
import { Button } from '../widgets/Button'
import { CheckboxField } from '../widgets/CheckboxField'
import { Card } from './fields'
import { PriceTable } from './PriceTable'

type BooleanSetting =
  | 'clearInputAfterSubmit'
  | 'persistInputOnRestart'
  | 'reuseTaskApiProfileTemporarily'
  | 'alwaysShowRetryButton'
  | 'enterSubmit'
  | 'keepOriginalOutsideMask'
  | 'embedDownloadMetadata'

const options: { key: BooleanSetting; label: string }[] = [
  { key: 'clearInputAfterSubmit', label: '提交后清空提示词和参考图' },
  { key: 'persistInputOnRestart', label: '重启后恢复未提交的输入' },
  { key: 'reuseTaskApiProfileTemporarily', label: '复用历史任务时临时使用该任务的服务商配置' },
  { key: 'alwaysShowRetryButton', label: '始终显示重试按钮' },
  { key: 'enterSubmit', label: '按 Enter 直接提交' },
  { key: 'keepOriginalOutsideMask', label: '遮罩外保持原图' },
  { key: 'embedDownloadMetadata', label: '下载时写入提示词与参数' },
]

export interface GeneralTabProps {
  defaultImageDirectory: string
  choosingFolder: boolean
  setChoosingFolder(choosing: boolean): void
}

export function GeneralTab({ defaultImageDirectory, choosingFolder, setChoosingFolder }: GeneralTabProps) {
  const settings = useStore(appStore, (state) => state.settings)
  const configured = settings.localImageDirectory.trim()
  const shown = configured || defaultImageDirectory || '浏览器存储'
  const set = (partial: Partial<AppSettings>) => appStore.getState().setSettings(partial)

  const chooseFolder = async () => {
    setChoosingFolder(true)
    try {
      const picked = await pickImageDirectory()
      if (picked) set({ localImageDirectory: picked })
    } catch (failure) {
      appStore.getState().showToast(errorText(failure), 'error')
    } finally {
      setChoosingFolder(false)
    }
  }

  return (
    <div className="flex flex-col gap-4">
      <Card>
        <div className="flex flex-col gap-3.5">
          {options.map(({ key, label }) => (
            <CheckboxField key={key} checked={settings[key]} onChange={(checked) => set({ [key]: checked })}>
              {label}
            </CheckboxField>
          ))}
        </div>
      </Card>
      <Card title="本地图片保存目录">
        <div className="flex flex-col gap-3 sm:flex-row sm:items-center">
          <div
            className="flex h-10 min-w-0 items-center rounded-control border border-line bg-subtle px-3 font-mono text-xs text-ink sm:flex-1"
            title={shown}
            data-selectable-text
          >
            <span className="truncate">{shown}</span>
          </div>
          <div className="flex shrink-0 gap-2">
            <Button variant="secondary" disabled={choosingFolder} onClick={() => void chooseFolder()}>
              {choosingFolder ? '选择中...' : '更改'}
            </Button>
            {configured && (
              <Button variant="ghost" onClick={() => set({ localImageDirectory: '' })}>
                恢复默认
              </Button>
            )}
          </div>
        </div>
      </Card>
      <PriceTable />
    </div>
  )
}
