import { hostBridge } from '../bridge'
import { shellImageArgs, type ShellImage } from '../image'

export const SHELL_CLIPBOARD_UNAVAILABLE_TEXT = '桌面剪贴板不可用'

// Page side of the desktop shell's clipboard service (loaded on first use):
// writes an image made by the shell's image service. The web view's own async
// clipboard cannot write images inside the shell, so the host does it.
export async function writeImage(image: ShellImage): Promise<void> {
  const bridge = hostBridge()
  if (!bridge) throw new Error(SHELL_CLIPBOARD_UNAVAILABLE_TEXT)
  await bridge.invoke('plugin:clipboard|write_image', shellImageArgs(image))
}
