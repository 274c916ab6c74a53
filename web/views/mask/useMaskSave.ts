// Saving the painted mask as the composer's mask draft, and removing that draft.
import { useEffect, useRef, useState, type RefObject } from 'react'
import { errorText } from '../../core/host'
import { imageAddress, servesImagesByAddress } from '../../core/imageAddress'
import { fullImageCache, storeImage, storeImageBlob } from '../../core/imageCache'
import { blobToDataUrl, canvasToBlob } from '../../core/images'
import { appStore } from '../../core/store'
import type { MaskDraft } from '../../core/tasks'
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
      const maskPng = await canvasToBlob(mask, 'image/png')
      const directory = appStore.getState().settings.localImageDirectory
      let newId: string
      let kept: string
      let draft: Omit<MaskDraft, 'targetImageId' | 'updatedAt'>
      if (servesImagesByAddress()) {
        // Inside the desktop shell both go to the host as bytes and the composer holds addresses.
        newId = prepared.convertedPng ? await storeImageBlob(await prepared.convertedPng(), 'upload', directory) : imageId
        kept = imageAddress(newId)
        const maskImageId = await storeImageBlob(maskPng, 'mask', directory)
        draft = { maskDataUrl: imageAddress(maskImageId), maskImageId }
      } else {
        kept = prepared.convertedPng ? await blobToDataUrl(await prepared.convertedPng()) : prepared.held
        newId = await storeImage(kept, 'upload', directory)
        fullImageCache.set(newId, kept)
        draft = { maskDataUrl: await blobToDataUrl(maskPng) }
      }
      if (stale()) return
      const current = appStore.getState()
      const images = replaceInputImage(current.inputImages, imageId, { id: newId, dataUrl: kept })
      current.setInputImages(images, { equivalentImageIds: { [imageId]: newId } })
      current.setMaskDraft({ targetImageId: newId, ...draft, updatedAt: Date.now() })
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
