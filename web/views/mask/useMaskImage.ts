// Loading the picture a mask is painted over: on opening, and again whenever the composer's mask
// draft changes while the editor is open. The picture goes onto the image canvas at its editing
// size, and a saved mask for it onto the mask canvas.
import { useLayoutEffect, useState } from 'react'
import { errorText, getImage } from '../../core/host'
import { imageAddress, servesImagesByAddress } from '../../core/imageAddress'
import { loadImageDataUrl } from '../../core/imageCache'
import { appStore, type AppState } from '../../core/store'
import { MaskPainter } from './maskPainter'
import { decodeMaskEditImage, drawSavedMask, resizeNoticeText, type MaskEditPicture } from './prepare'
import type { MaskSurface } from './useMaskSurface'

export const MISSING_IMAGE_TEXT = '图片已不存在，无法编辑遮罩'
export const DRAFT_LOAD_FAILED_TEXT = '遮罩草稿加载失败，已重置为空白遮罩：'

export interface MaskImageHandlers {
  // Each of these must keep its identity across renders: a new one starts a new load.
  close(): void
  // The painter's history was dropped.
  onHistoryCleared(): void
  // The picture is on the canvases and laid out.
  onShown(): void
}

export function useMaskImage(
  imageId: string,
  maskDraft: AppState['maskDraft'],
  surface: MaskSurface,
  { close, onHistoryCleared, onShown }: MaskImageHandlers,
): { prepared: MaskEditPicture | null; loading: boolean } {
  const [prepared, setPrepared] = useState<MaskEditPicture | null>(null)
  const [loading, setLoading] = useState(true)

  // Started before the opened editor's first paint rather than after it: the picture then loads
  // and decodes off the page's thread while that frame is painted.
  useLayoutEffect(() => {
    let cancelled = false
    const store = appStore.getState()
    setPrepared(null)
    setLoading(true)
    surface.painter.current?.forgetHistory()
    onHistoryCleared()
    const run = async () => {
      try {
        // Inside the desktop shell the pixels come by address; the composer's
        // own copy is what a mask edit keeps when nothing needs converting. A
        // reference held by address keeps its address: a stored PNG needs no
        // bytes read here.
        const byAddress = servesImagesByAddress()
        const composerCopy = byAddress ? appStore.getState().inputImages.find((image) => image.id === imageId)?.dataUrl : undefined
        const held = composerCopy?.startsWith('data:') ? composerCopy : undefined
        let dataUrl: string | undefined
        let isPng: boolean | undefined
        if (held) dataUrl = held
        else if (byAddress) {
          const record = await getImage(imageId)
          if (record) {
            dataUrl = imageAddress(imageId)
            isPng = record.mimeType === 'image/png'
          }
        } else dataUrl = await loadImageDataUrl(imageId)
        if (cancelled) return
        if (!dataUrl) {
          store.showToast(MISSING_IMAGE_TEXT, 'error')
          close()
          return
        }
        const source = byAddress ? imageAddress(imageId) : dataUrl
        const imageCanvas = surface.imageCanvas.current
        if (!imageCanvas) return
        const next = await decodeMaskEditImage(dataUrl, source, isPng, () => (cancelled ? undefined : imageCanvas))
        if (cancelled) return
        const overlayCanvas = surface.overlayCanvas.current
        const maskCanvas = surface.maskCanvas.current
        if (!overlayCanvas || !maskCanvas) return
        for (const canvas of [overlayCanvas, maskCanvas]) {
          canvas.width = next.width
          canvas.height = next.height
        }
        const painter = new MaskPainter(maskCanvas)
        painter.reset()
        surface.painter.current = painter
        const draft = appStore.getState().maskDraft
        let drawn = false
        if (draft?.targetImageId === imageId) {
          try {
            await drawSavedMask(painter.context, draft.maskDataUrl)
            drawn = true
          } catch (error) {
            if (cancelled) return
            painter.reset()
            store.showToast(DRAFT_LOAD_FAILED_TEXT + errorText(error), 'error')
          }
          if (cancelled) return
        }
        // A blank mask tints nothing: the overlay canvas, cleared by its sizing, already shows it,
        // and a full redraw of it would only delay the first editable frame.
        if (drawn) surface.overlay.schedule()
        else painter.takeDirty()
        setPrepared(next)
        onHistoryCleared()
        if (next.wasResized) store.showToast(resizeNoticeText(next), 'info')
        requestAnimationFrame(() => {
          if (!cancelled) onShown()
        })
      } catch (error) {
        if (cancelled) return
        store.showToast(errorText(error), 'error')
        close()
      } finally {
        if (!cancelled) setLoading(false)
      }
    }
    void run()
    return () => {
      cancelled = true
    }
  }, [imageId, maskDraft, surface, close, onHistoryCleared, onShown])

  return { prepared, loading }
}
