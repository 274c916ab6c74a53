import { useState } from 'react'

// Frame of the page. The composer, gallery and dialogs mount here as they land.
export function AppRoot() {
  const [copyReady, setCopyReady] = useState(false)
  return (
    <>
      <header className="app-header safe-area-x safe-area-top" data-no-drag-select>
        <div className="safe-header-inner app-header-row">
          <span className="app-title">Brushloom Studio</span>
        </div>
      </header>
      <main data-home-main data-drag-select-surface className="app-main safe-area-x">
        <p className="app-empty">还没有任务，在下方输入提示词开始生成。</p>
        <button
          type="button"
          hidden
          onClick={async () => {
            await import('../shell/clipboard')
            setCopyReady(true)
          }}
        >
          {copyReady ? 'ok' : ''}
        </button>
      </main>
    </>
  )
}
