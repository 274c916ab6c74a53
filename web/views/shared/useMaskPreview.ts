// The tinted mask preview of a picture as an object URL, made once per pair of sources and
// released when the pair changes or the view goes. null until it is ready, or when it cannot be
// made (the plain picture stays).
import { useEffect, useState } from 'react'
import { renderMaskPreview } from '../../core/images'

export function useMaskPreview(imageUrl: string | null | undefined, maskUrl: string | null | undefined): string | null {
  const [preview, setPreview] = useState<{ imageUrl: string; maskUrl: string; url: string } | null>(null)
  useEffect(() => {
    if (!imageUrl || !maskUrl) return
    let live = true
    let made: string | null = null
    renderMaskPreview(imageUrl, maskUrl).then(
      (blob) => {
        if (!live) return
        made = URL.createObjectURL(blob)
        setPreview({ imageUrl, maskUrl, url: made })
      },
      () => undefined,
    )
    return () => {
      live = false
      if (made) URL.revokeObjectURL(made)
    }
  }, [imageUrl, maskUrl])
  return preview && preview.imageUrl === imageUrl && preview.maskUrl === maskUrl ? preview.url : null
}
