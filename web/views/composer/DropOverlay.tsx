import { Ban, ImagePlus } from 'lucide-react'

// The veil over the page while files are dragged over it.
export function DropOverlay({ atLimit, limit }: { atLimit: boolean; limit: number }) {
  return (
    <div
      className="pointer-events-none fixed inset-0 z-[100] flex items-center justify-center bg-scrim backdrop-blur-sm animate-backdrop-in"
      data-drop-overlay
    >
      <div className="flex flex-col items-center gap-3 rounded-panel border-2 border-dashed border-white/60 bg-panel-solid/90 software:bg-panel-solid px-10 py-8 text-center shadow-panel">
        {atLimit ? (
          <>
            <Ban className="size-10 text-danger" />
            <p className="text-base font-semibold text-danger">已达上限 {limit} 张</p>
            <p className="text-sm text-muted">请先移除部分参考图后再添加</p>
          </>
        ) : (
          <>
            <ImagePlus className="size-10 text-accent" />
            <p className="text-base font-semibold text-ink">释放以添加参考图</p>
            <p className="text-sm text-muted">支持 JPG、PNG、WebP 等格式</p>
          </>
        )}
      </div>
    </div>
  )
}
