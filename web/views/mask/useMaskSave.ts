// Saving the painted mask as the composer's mask draft, and removing that draft.
import { useEffect, useRef, useState, type RefObject } from 'react'
import { errorText } from '../../core/host'
import { fullImageCache, storeImage } from '../../core/imageCache'
import { blobToDataUrl, canvasToBlob } from '../../core/images'
import { appStore } from '../../core/store'
import { replaceInputImage, type MaskEditPicture } from './prepare'

// Bumped on every opening and every closing: a save that started under
// another number belongs to an editor that no longer exists.
let openingNumber = 0

export function useMaskSave(
  imageId: string,
  prepared: MaskEditPicture | null,
  ready: boolean,
  maskCanvas: RefObject<HTMLCanvasElement | null>,
): { saving: boolean; save(): Promise<void> } {
  const [saving, setSaving] = useState(false)
  const openingRef = useRef(0)
  const saveNumberRef = useRef(0)

  useEffect(() => {
    openingNumber += 1
    openingRef.current = openingNumber
    return () => {
      openingNumber += 1
    }
  }, [imageId])

  const save = async () => {
    const mask = maskCanvas.current
    if (!ready || saving || !prepared || !mask) return
    saveNumberRef.current += 1
    const saveNumber = saveNumberRef.current
    const opening = openingRef.current
    setSaving(true)
    const stale = () =>
      saveNumber !== saveNumberRef.current ||
      opening !== openingNumber ||
      appStore.getState().maskEditorImageId !== imageId
    try {
      const maskDataUrl = await blobToDataUrl(await canvasToBlob(mask, 'image/png'))
      const pictureDataUrl = await prepared.keptDataUrl()
      const state = appStore.getState()
      // An address is the stored image itself, kept as it was.
      const kept = !pictureDataUrl.startsWith('data:')
      const newId = kept ? imageId : await storeImage(pictureDataUrl, 'upload', state.settings.localImageDirectory)
      if (stale()) return
      if (!kept) fullImageCache.set(newId, pictureDataUrl)
      const current = appStore.getState()
      const images = replaceInputImage(current.inputImages, imageId, { id: newId, dataUrl: pictureDataUrl })
      current.setInputImages(images, { equivalentImageIds: { [imageId]: newId } })
      current.setMaskDraft({ targetImageId: newId, maskDataUrl, updatedAt: Date.now() })
      current.setMaskEditorImageId(null)
      current.showToast('遮罩已保存', 'success')
    } catch (error) {
      if (!stale()) appStore.getState().showToast(errorText(error), 'error')
    } finally {
      if (saveNumber === saveNumberRef.current && opening === openingNumber) setSaving(false)
    }
  }

  return { saving, save }
}

// Asks first; then the draft goes and the editor closes.
export function confirmRemoveMask(): void {
  appStore.getState().setConfirmDialog({
    title: '移除遮罩',
    message: '确定要撤销对这张图片的所有涂抹并移除遮罩吗？',
    tone: 'danger',
    action: () => {
      const state = appStore.getState()
      state.clearMaskDraft()
      state.setMaskEditorImageId(null)
      state.showToast('已移除遮罩', 'success')
    },
  })
}
