import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { isDesktopShell } from '../shell/bridge'
import { AppRoot } from '../views/AppRoot'
import './automation'
import './styles.css'

const VIEWPORT = 'width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, viewport-fit=cover'

function insideLightbox(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('[data-lightbox-root]') !== null
}

// Pinch-zoom is only wanted in the image viewer; everywhere else it breaks the layout.
function installViewportGuard(): void {
  document.querySelector('meta[name="viewport"]')?.setAttribute('content', VIEWPORT)
  const cancelOutsideLightbox = (event: Event) => {
    if (!insideLightbox(event.target)) event.preventDefault()
  }
  document.addEventListener('gesturestart', cancelOutsideLightbox, { passive: false })
  document.addEventListener('gesturechange', cancelOutsideLightbox, { passive: false })
  document.addEventListener(
    'touchmove',
    (event) => {
      if (event.touches.length > 1) cancelOutsideLightbox(event)
    },
    { passive: false },
  )
}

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
