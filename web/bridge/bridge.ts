// The desktop host injects this object into pages of its own origin only.
export interface HostBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>
}

declare global {
  interface Window {
    __BRUSHLOOM_HOST__?: HostBridge
  }
}

export function hostBridge(): HostBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__BRUSHLOOM_HOST__
}

export function isDesktopShell(): boolean {
  return hostBridge() !== undefined
}
