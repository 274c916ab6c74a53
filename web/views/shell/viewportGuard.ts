// Pinch-zoom is only wanted in the image viewer; everywhere else it breaks the layout.
export const VIEWPORT_CONTENT =
  'width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, viewport-fit=cover'

function insideLightbox(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('[data-lightbox-root]') !== null
}

function cancelOutsideLightbox(event: Event): void {
  if (!insideLightbox(event.target)) event.preventDefault()
}

function cancelPinchOutsideLightbox(event: TouchEvent): void {
  if (event.touches.length > 1) cancelOutsideLightbox(event)
}

export function installViewportGuard(doc: Document = document): void {
  doc.querySelector('meta[name="viewport"]')?.setAttribute('content', VIEWPORT_CONTENT)
  doc.addEventListener('gesturestart', cancelOutsideLightbox, { passive: false })
  doc.addEventListener('gesturechange', cancelOutsideLightbox, { passive: false })
  doc.addEventListener('touchmove', cancelPinchOutsideLightbox, { passive: false })
}
