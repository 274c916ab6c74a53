import { useEffect, useState } from 'react'
import { loadImageSource } from '../../core/imageAddress'

// Sources of a set of image ids (addresses inside the desktop shell, else data
// URLs), loaded together; results for another task or after the view closed
// are dropped.
export function useImageSources(ids: readonly string[], key: string): Record<string, string> {
  const [loaded, setLoaded] = useState<{ key: string; urls: Record<string, string> }>({ key, urls: {} })
  const wanted = ids.join('\n')
  useEffect(() => {
    let live = true
    setLoaded({ key, urls: {} })
    for (const id of wanted ? wanted.split('\n') : []) {
      loadImageSource(id)
        .then((url) => {
          if (live && url) setLoaded((current) => (current.key === key ? { key, urls: { ...current.urls, [id]: url } } : current))
        })
        .catch(() => undefined)
    }
    return () => {
      live = false
    }
  }, [wanted, key])
  return loaded.key === key ? loaded.urls : {}
}
