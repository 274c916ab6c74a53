// Apple platforms use Cmd where others use Ctrl for additive selection.
const APPLE_PLATFORM = /Mac|iPod|iPhone|iPad/

export function isApplePlatform(platform: string = typeof navigator === 'undefined' ? '' : navigator.platform): boolean {
  return APPLE_PLATFORM.test(platform)
}

export function additiveKeyHeld(
  event: Pick<MouseEvent, 'ctrlKey' | 'metaKey'>,
  apple: boolean = isApplePlatform(),
): boolean {
  return apple ? event.metaKey : event.ctrlKey
}

export function additiveKeyName(apple: boolean = isApplePlatform()): string {
  return apple ? '⌘' : 'Ctrl'
}
