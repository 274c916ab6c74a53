import { hostBridge } from '../bridge'

// Writes an image to the system clipboard. Inside the desktop shell the host does it
// (the web view's async clipboard cannot write images there); in a browser the
// standard clipboard API is used.
export async function writeImage(dataUrl: string): Promise<void> {
  const bridge = hostBridge()
  if (bridge) {
    await bridge.invoke('plugin:clipboard|write_image', { dataUrl })
    return
  }
  const { dataUrlToBlob } = await import('../image')
  const blob = await dataUrlToBlob(dataUrl)
  await navigator.clipboard.write([new ClipboardItem({ [blob.type]: blob })])
}
