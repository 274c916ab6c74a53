// Page-wide paste and file drop. The browser's own handling of drags is
// cancelled everywhere; a counter of enters minus leaves decides whether the
// drop veil shows, since every child element fires its own enter and leave.
import { useEffect, useState } from 'react'
import { carriesFiles, imageFilesOf, takeInImageFiles } from './imageIntake'

export function usePageImageIntake(): { dragging: boolean } {
  const [dragging, setDragging] = useState(false)

  useEffect(() => {
    let depth = 0
    const onPaste = (event: ClipboardEvent) => {
      const files = imageFilesOf(event.clipboardData)
      if (files.length === 0) return
      event.preventDefault()
      void takeInImageFiles(files)
    }
    const onDragEnter = (event: DragEvent) => {
      event.preventDefault()
      depth += 1
      if (carriesFiles(event.dataTransfer)) setDragging(true)
    }
    const onDragOver = (event: DragEvent) => event.preventDefault()
    const onDragLeave = (event: DragEvent) => {
      event.preventDefault()
      depth = Math.max(0, depth - 1)
      if (depth === 0) setDragging(false)
    }
    const onDrop = (event: DragEvent) => {
      event.preventDefault()
      depth = 0
      setDragging(false)
      // A tile dragged inside the strip carries no files and is not an intake.
      if (!carriesFiles(event.dataTransfer)) return
      void takeInImageFiles(Array.from(event.dataTransfer?.files ?? []))
    }
    document.addEventListener('paste', onPaste)
    document.addEventListener('dragenter', onDragEnter)
    document.addEventListener('dragover', onDragOver)
    document.addEventListener('dragleave', onDragLeave)
    document.addEventListener('drop', onDrop)
    return () => {
      document.removeEventListener('paste', onPaste)
      document.removeEventListener('dragenter', onDragEnter)
      document.removeEventListener('dragover', onDragOver)
      document.removeEventListener('dragleave', onDragLeave)
      document.removeEventListener('drop', onDrop)
    }
  }, [])

  return { dragging }
}
