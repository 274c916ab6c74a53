// The page's own right-click menu on images: copy, download, or use as a
// reference image.
import { Copy, Download, ImagePlus } from 'lucide-react'
import { useEffect, useRef, useState, type ReactNode } from 'react'
import { createPortal } from 'react-dom'
import { copyFailureText, copyImage, isFramed } from '../../core/clipboard'
import { addInputImageFromUrl } from '../../core/history'
import { errorText } from '../../core/host'
import { loadImageBlob, loadImageSource, sourceToBlob } from '../../core/imageAddress'
import { savePictureDownload, savesWithMetadata, taskOfPicture } from '../../core/pictureDownload'
import { appStore, effectiveInputImageLimit } from '../../core/store'
import { downloadImage } from '../shared/download'
import { placeContextMenu, type Point } from './geometry'
import { DISMISS_LIGHTBOX_CLICK_EVENT } from './ImageViewer'

interface MenuState {
  src: string
  imageId: string | null
  position: Point
}

// Phones and tablets keep their own long-press menu (save to photos, share).
export function keepsSystemImageMenu(
  userAgent: string,
  platform: string,
  maxTouchPoints: number,
  coarsePointer: boolean,
): boolean {
  const phoneOrTablet = /iPad|iPhone|iPod/.test(userAgent) || (platform === 'MacIntel' && maxTouchPoints > 1)
  return phoneOrTablet && coarsePointer
}

function systemMenuWanted(): boolean {
  return keepsSystemImageMenu(
    navigator.userAgent,
    navigator.platform,
    navigator.maxTouchPoints ?? 0,
    window.matchMedia?.('(pointer: coarse)').matches ?? false,
  )
}

// The full image when the page knows its id, else what the element shows.
async function menuImageSource(menu: MenuState): Promise<string> {
  if (!menu.imageId) return menu.src
  try {
    return (await loadImageSource(menu.imageId)) ?? menu.src
  } catch {
    return menu.src
  }
}

async function menuImageBlob(menu: MenuState): Promise<Blob> {
  if (menu.imageId) {
    const blob = await loadImageBlob(menu.imageId).catch(() => undefined)
    if (blob) return blob
  }
  return sourceToBlob(menu.src)
}

export async function copyMenuImage(menu: MenuState): Promise<void> {
  const { showToast } = appStore.getState()
  try {
    await copyImage(await menuImageBlob(menu))
    showToast('图片已复制', 'success')
  } catch (error) {
    console.error('Copying the image failed:', error)
    showToast(copyFailureText('复制失败', error), 'error')
  }
}

export async function downloadMenuImage(menu: MenuState): Promise<void> {
  const { showToast } = appStore.getState()
  try {
    if (menu.imageId && savesWithMetadata()) {
      const { tasks, detailTaskId } = appStore.getState()
      const taskId = taskOfPicture(tasks, menu.imageId, detailTaskId)
      const saved = await savePictureDownload(menu.imageId, `image-${Date.now()}`, taskId)
      showToast(`已下载 ${saved.fileName}`, 'success')
      return
    }
    downloadImage(await menuImageBlob(menu), `image-${Date.now()}`)
    showToast('开始下载', 'success')
  } catch (error) {
    console.error('Downloading the image failed:', error)
    showToast('下载失败', 'error')
  }
}

export async function editMenuImage(menu: MenuState): Promise<void> {
  const state = appStore.getState()
  const max = effectiveInputImageLimit(state)
  if (state.inputImages.length >= max) {
    state.showToast(`参考图数量已达上限（${max} 张），无法继续添加`, 'error')
    return
  }
  try {
    await addInputImageFromUrl(await menuImageSource(menu))
    const next = appStore.getState()
    next.setDetailTaskId(null)
    next.setLightboxImageId(null)
    next.setMaskEditorImageId(null)
    next.showToast('已加入参考图', 'success')
  } catch (error) {
    console.error('Adding the image as a reference failed:', error)
    appStore.getState().showToast(`加入参考图失败：${errorText(error)}`, 'error')
  }
}

export interface ImageContextMenuProps {
  // Whether the page runs inside a frame; detected when not given.
  framed?: boolean
}

export function ImageContextMenu({ framed: framedProp }: ImageContextMenuProps) {
  const [framed] = useState(() => framedProp ?? isFramed())
  const [menu, setMenu] = useState<MenuState | null>(null)
  const menuRef = useRef<HTMLDivElement>(null)

  useEffect(() => {
    if (framed) return
    const onContextMenu = (event: MouseEvent) => {
      const target = event.target
      if (!(target instanceof HTMLImageElement) || !target.getAttribute('src')) return
      if (menuRef.current?.contains(target)) return
      if (systemMenuWanted()) return
      event.preventDefault()
      setMenu({
        src: target.currentSrc || target.src,
        imageId: target.getAttribute('data-image-id'),
        position: placeContextMenu(
          { x: event.clientX, y: event.clientY },
          { width: window.innerWidth, height: window.innerHeight },
        ),
      })
    }
    window.addEventListener('contextmenu', onContextMenu)
    return () => window.removeEventListener('contextmenu', onContextMenu)
  }, [framed])

  useEffect(() => {
    if (!menu) return
    const outside = (target: EventTarget | null) => !(target instanceof Node && menuRef.current?.contains(target))
    const dismiss = (event: Event, clickFollows: boolean) => {
      if (!outside(event.target)) return
      // Only a press that produces a click may be swallowed by the viewer.
      if (clickFollows && event.target instanceof Element && event.target.closest('[data-lightbox-root]')) {
        window.dispatchEvent(new Event(DISMISS_LIGHTBOX_CLICK_EVENT))
      }
      setMenu(null)
    }
    const onMouseDown = (event: MouseEvent) => dismiss(event, event.button === 0)
    const onTouchStart = (event: TouchEvent) => dismiss(event, true)
    const onScrollish = (event: Event) => dismiss(event, false)
    const onResize = () => setMenu(null)
    document.addEventListener('mousedown', onMouseDown, true)
    document.addEventListener('touchstart', onTouchStart, true)
    document.addEventListener('wheel', onScrollish, true)
    document.addEventListener('scroll', onScrollish, true)
    window.addEventListener('resize', onResize)
    return () => {
      document.removeEventListener('mousedown', onMouseDown, true)
      document.removeEventListener('touchstart', onTouchStart, true)
      document.removeEventListener('wheel', onScrollish, true)
      document.removeEventListener('scroll', onScrollish, true)
      window.removeEventListener('resize', onResize)
    }
  }, [menu])

  if (framed || !menu) return null

  const act = (action: (menu: MenuState) => Promise<void>) => () => {
    setMenu(null)
    void action(menu)
  }

  return createPortal(
    <div
      ref={menuRef}
      role="menu"
      aria-label="图片操作"
      className="fixed z-[9999] w-[120px] overflow-hidden rounded-control border border-line bg-panel-solid p-1 text-sm text-ink shadow-pop animate-backdrop-in"
      style={{ left: menu.position.x, top: menu.position.y }}
      onContextMenu={(event) => event.preventDefault()}
      data-no-drag-select
      data-image-context-menu
    >
      <MenuItem icon={<Copy />} onClick={act(copyMenuImage)}>
        复制
      </MenuItem>
      <MenuItem icon={<Download />} onClick={act(downloadMenuImage)}>
        下载
      </MenuItem>
      <MenuItem icon={<ImagePlus />} onClick={act(editMenuImage)}>
        编辑
      </MenuItem>
    </div>,
    document.body,
  )
}

function MenuItem({ icon, onClick, children }: { icon: ReactNode; onClick(): void; children: ReactNode }) {
  return (
    <button
      type="button"
      role="menuitem"
      className="flex h-9 w-full items-center gap-2 rounded-[0.5rem] px-2.5 text-left transition-colors hover:bg-subtle focus-visible:bg-subtle focus-visible:outline-none [&_svg]:size-4 [&_svg]:text-muted"
      onClick={onClick}
    >
      {icon}
      {children}
    </button>
  )
}
