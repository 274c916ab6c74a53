// Link-triggered downloads: the desktop host saves them into the Downloads
// folder under a unique name; a browser does what it always does.

export function extensionOfMime(mimeType: string): string {
  const subtype = mimeType.split(';')[0].split('/')[1]?.trim()
  return subtype || 'png'
}

// `<stem>.<extension of the image's media type>`.
export function imageFileName(stem: string, mimeType: string): string {
  return `${stem}.${extensionOfMime(mimeType)}`
}

export function triggerDownload(blob: Blob, fileName: string): void {
  const address = URL.createObjectURL(blob)
  const link = document.createElement('a')
  link.href = address
  link.download = fileName
  link.style.display = 'none'
  document.body.append(link)
  try {
    link.click()
  } finally {
    link.remove()
    URL.revokeObjectURL(address)
  }
}

export function downloadImage(blob: Blob, stem: string): void {
  triggerDownload(blob, imageFileName(stem, blob.type))
}
