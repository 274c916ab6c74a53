// The app's native GTK file choosers, driven with xdotool on the Xvfb display as a person at the
// keyboard would: the chooser is the app's window that was not there before the page asked for
// it; a path is typed into its location field and confirmed with Return.
import { execFileSync } from 'node:child_process'
import { setTimeout as sleep } from 'node:timers/promises'
import { waitFor } from './harness.mjs'

export function fileDialogs(app, display) {
  const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' })
  const visibleWindows = () => {
    try {
      return xdotool('search', '--onlyvisible', '--pid', String(app.pid), '--name', '.').split('\n').filter(Boolean)
    } catch {
      return []
    }
  }
  const self = {
    xdotool,
    // The windows open now; pass them to `opened` to find the chooser a later action opens.
    windows: () => new Set(visibleWindows()),
    async opened(before, { timeout = 20000 } = {}) {
      const id = await waitFor(() => visibleWindows().find((window) => !before.has(window)), {
        what: 'a file chooser to open',
        timeout,
      })
      // Keyboard input reaches the chooser only once it has mapped and taken the focus.
      xdotool('windowfocus', '--sync', id)
      await sleep(300)
      return id
    },
    // A save chooser: its name field has the focus and the suggested name; the whole of it is
    // replaced by the absolute path.
    async save(id, path) {
      xdotool('windowfocus', '--sync', id)
      xdotool('key', '--clearmodifiers', 'ctrl+a')
      xdotool('type', '--delay', '15', path)
      await sleep(300)
      xdotool('key', 'Return')
    },
    // An open chooser: Ctrl+L shows its location field, which takes the absolute path.
    async open(id, path) {
      xdotool('windowfocus', '--sync', id)
      xdotool('key', '--clearmodifiers', 'ctrl+l')
      await sleep(300)
      xdotool('type', '--delay', '15', path)
      await sleep(300)
      xdotool('key', 'Return')
    },
    async cancel(id) {
      xdotool('windowfocus', '--sync', id)
      xdotool('key', 'Escape')
    },
    // Waits until the chooser has closed.
    async closed(id, { timeout = 15000 } = {}) {
      await waitFor(() => !visibleWindows().includes(id), { what: 'the file chooser to close', timeout })
    },
  }
  return self
}
