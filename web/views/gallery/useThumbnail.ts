// The thumbnail of a card's first output: from the cache at once when there,
// else whenever the scheduler delivers it. Answers for an image the card no
// longer shows are dropped.
import { useEffect, useState } from 'react'
import { thumbnailCache, type ThumbnailImage } from '../../core/imageCache'
import { getThumbnail, subscribeThumbnail } from '../../core/thumbnails'

interface Shown {
  id: string
  image: ThumbnailImage
}

function cached(id: string | undefined): Shown | null {
  const entry = id ? thumbnailCache.get(id) : undefined
  return id && entry ? { id, image: entry } : null
}

export function useThumbnail(imageId: string | undefined): ThumbnailImage | null {
  const [shown, setShown] = useState<Shown | null>(() => cached(imageId))
  useEffect(() => {
    if (!imageId) return
    let live = true
    const unsubscribe = subscribeThumbnail(imageId, (image) => {
      if (live) setShown({ id: imageId, image })
    })
    const entry = getThumbnail(imageId)
    if (entry) setShown({ id: imageId, image: entry })
    return () => {
      live = false
      unsubscribe()
    }
  }, [imageId])
  if (!imageId) return null
  return shown?.id === imageId ? shown.image : (cached(imageId)?.image ?? null)
}
