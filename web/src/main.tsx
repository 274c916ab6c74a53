import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { isDesktopShell } from '../bridge/bridge'
import { AppRoot } from '../views/shell/AppRoot'
import { installViewportGuard } from '../views/shell/viewportGuard'
import './automation'
import './styles.css'

// The order matters: guards first, the offline worker only in a browser, then the page.
installViewportGuard()

window.addEventListener('load', () => {
  if (isDesktopShell() || !('serviceWorker' in navigator)) return
  navigator.serviceWorker.register('./sw.js').catch((error: unknown) => {
    console.error('Service worker setup failed:', error)
  })
})

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
)
