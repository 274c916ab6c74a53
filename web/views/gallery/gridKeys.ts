// Where an arrow or paging key moves the focused card: the cards flow in rows of `columns`, in
// list order, so Left and Right continue across row ends; Up and Down keep the column and stop at
// the first and last rows (Down into a shorter last row lands on its last card).

export interface GridKey {
  key: string
  ctrlKey?: boolean
  metaKey?: boolean
}

// The index that `key` moves to from `index`, or null when the key does not move focus.
// `pageRows` is how many rows one viewport shows (PageUp and PageDown move by that).
export function gridKeyTarget(key: GridKey, index: number, count: number, columns: number, pageRows = 1): number | null {
  if (count <= 0) return null
  const cols = Math.max(1, columns)
  const at = Math.min(Math.max(0, index), count - 1)
  const lastRow = Math.floor((count - 1) / cols)
  const row = Math.floor(at / cols)
  const column = at % cols
  const toRow = (target: number) => Math.min(count - 1, Math.min(Math.max(0, target), lastRow) * cols + column)
  const whole = key.ctrlKey || key.metaKey
  switch (key.key) {
    case 'ArrowRight':
      return Math.min(count - 1, at + 1)
    case 'ArrowLeft':
      return Math.max(0, at - 1)
    case 'ArrowDown':
      return row === lastRow ? at : toRow(row + 1)
    case 'ArrowUp':
      return row === 0 ? at : toRow(row - 1)
    case 'PageDown':
      return toRow(row + Math.max(1, pageRows))
    case 'PageUp':
      return toRow(row - Math.max(1, pageRows))
    case 'Home':
      return whole ? 0 : row * cols
    case 'End':
      return whole ? count - 1 : Math.min(count - 1, row * cols + cols - 1)
    default:
      return null
  }
}
