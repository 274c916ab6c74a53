// Tabs as the keyboard expects them: the chosen tab is the list's one Tab stop, and the arrow
// keys (either axis, so a list that is a row on narrow windows and a column on wide ones
// behaves the same), Home and End move to another tab and choose it, wrapping at the ends.
import type { KeyboardEvent } from 'react'

export function tabKeyTarget(key: string, index: number, count: number): number | null {
  if (count <= 0) return null
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count
    case 'Home':
      return 0
    case 'End':
      return count - 1
    default:
      return null
  }
}

// The key handler of an element with role "tablist": moves focus to the tab the key names and
// chooses it by its position.
export function onTabListKeyDown(event: KeyboardEvent<HTMLElement>, choose: (index: number) => void): void {
  if (event.altKey || event.ctrlKey || event.metaKey) return
  const tabs = [...event.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]')]
  const index = tabs.findIndex((tab) => tab === event.target)
  if (index < 0) return
  const next = tabKeyTarget(event.key, index, tabs.length)
  if (next === null) return
  event.preventDefault()
  tabs[next].focus()
  choose(next)
}
