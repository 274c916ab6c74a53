// What the browser project's config gives page tests (see vitest.config.ts).
declare module 'vitest' {
  export interface ProvidedContext {
    screenshotDir: string
  }
}

declare module 'vitest/browser' {
  interface BrowserCommands {
    setColorScheme(scheme: 'light' | 'dark'): Promise<void>
  }
}

export {}
