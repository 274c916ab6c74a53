// The settings modal: general options, provider profiles held by the local
// service, and clearing data.
import { clsx } from 'clsx'
import { Database, KeyRound, SlidersHorizontal, X } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { createPortal } from 'react-dom'
import { useStore } from 'zustand'
import { getDefaultImageDirectory } from '../../core/host'
import { appStore } from '../../core/store'
import { IconButton } from '../widgets/Button'
import { useEscapeLayer } from '../widgets/escapeStack'
import { onTabListKeyDown } from '../widgets/tabKeys'
import { useScrollLock } from '../widgets/scrollLock'
import { ApiTab } from './ApiTab'
import { DataTab } from './DataTab'
import { GeneralTab } from './GeneralTab'
import { HistoryTransferCard } from './HistoryTransferCard'
import { useProfileManager } from './useProfileManager'
import { ModalFrame } from '../widgets/ModalFrame'

export type SettingsTab = 'general' | 'api' | 'data'

const tabs: { id: SettingsTab; label: string; Icon: typeof X }[] = [
  { id: 'general', label: '通用', Icon: SlidersHorizontal },
  { id: 'api', label: 'API', Icon: KeyRound },
  { id: 'data', label: '数据', Icon: Database },
]

export function SettingsDialog() {
  const open = useStore(appStore, (state) => state.showSettings)
  const manager = useProfileManager()
  const [tab, setTab] = useState<SettingsTab>('api')
  const [clearConfig, setClearConfig] = useState(true)
  const [clearTasks, setClearTasks] = useState(true)
  const [defaultImageDirectory, setDefaultImageDirectory] = useState('')
  const [choosingFolder, setChoosingFolder] = useState(false)
  const card = useRef<HTMLDivElement>(null)

  const close = () => appStore.getState().setShowSettings(false)
  useEscapeLayer(open, close)
  useScrollLock(open, [card])

  const { open: openManager, forgetTypedKey } = manager
  useEffect(() => {
    if (!open) {
      forgetTypedKey()
      return
    }
    let current = true
    getDefaultImageDirectory().then(
      (directory) => current && setDefaultImageDirectory(typeof directory === 'string' ? directory : ''),
      () => undefined,
    )
    openManager()
    return () => {
      current = false
    }
  }, [open, openManager, forgetTypedKey])

  if (!open) return null

  return createPortal(
    <ModalFrame
      layerClassName="z-50 p-3 sm:p-6"
      onBackdropClick={close}
      ref={card}
      labelledBy="settings-title"
      className="flex h-[86vh] max-h-[760px] w-full max-w-4xl flex-col overflow-hidden rounded-panel border border-line bg-panel shadow-panel backdrop-blur-2xl animate-dialog-in"
    >
      <div className="flex shrink-0 items-start justify-between gap-3 border-b border-line px-5 pt-4 pb-3.5 sm:px-6">
        <div className="min-w-0">
          <h2 id="settings-title" className="text-lg font-semibold text-ink">
            设置
          </h2>
          <p className="mt-0.5 text-xs text-muted">后端服务会随应用自动启动。</p>
        </div>
        <IconButton label="关闭" icon={<X aria-hidden="true" />} onClick={close} className="-mt-1 -mr-2" data-modal-close data-autofocus />
      </div>
      <div className="flex min-h-0 flex-1 flex-col sm:flex-row">
        <nav
          role="tablist"
          aria-label="设置分类"
          onKeyDown={(event) => onTabListKeyDown(event, (index) => setTab(tabs[index].id))}
          className="flex shrink-0 gap-1 border-b border-line px-3 py-2 sm:w-44 sm:flex-col sm:border-r sm:border-b-0 sm:px-3 sm:py-4"
        >
          {tabs.map(({ id, label, Icon }) => (
            <button
              key={id}
              type="button"
              role="tab"
              id={`settings-tab-${id}`}
              aria-selected={tab === id}
              tabIndex={tab === id ? 0 : -1}
              aria-controls="settings-panel"
              onClick={() => setTab(id)}
              className={clsx(
                'flex h-9 flex-1 items-center justify-center gap-2 rounded-lg px-3 text-sm transition-colors sm:flex-none sm:justify-start',
                'focus-visible:outline-2 focus-visible:outline-offset-1 focus-visible:outline-accent',
                tab === id ? 'bg-accent-soft font-medium text-accent' : 'text-muted hover:bg-subtle hover:text-ink',
              )}
            >
              <Icon aria-hidden="true" className="size-4" />
              {label}
            </button>
          ))}
        </nav>
        <div
          id="settings-panel"
          role="tabpanel"
          aria-labelledby={`settings-tab-${tab}`}
          className="min-h-0 flex-1 overflow-y-auto overscroll-contain px-4 py-4 sm:px-6 sm:py-5"
        >
          {tab === 'general' && (
            <GeneralTab
              defaultImageDirectory={defaultImageDirectory}
              choosingFolder={choosingFolder}
              setChoosingFolder={setChoosingFolder}
            />
          )}
          {tab === 'api' && <ApiTab manager={manager} />}
          {tab === 'data' && <HistoryTransferCard />}
          {tab === 'data' && (
            <DataTab
              clearConfig={clearConfig}
              clearTasks={clearTasks}
              setClearConfig={setClearConfig}
              setClearTasks={setClearTasks}
              onCleared={(configCleared) => {
                if (configCleared) manager.resetAddressFromSettings()
              }}
            />
          )}
        </div>
      </div>
    </ModalFrame>,
    document.body,
  )
}
