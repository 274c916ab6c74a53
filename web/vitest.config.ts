import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { searchForWorkspaceRoot } from 'vite'
import { defineConfig, mergeConfig } from 'vitest/config'
import type { BrowserCommand } from 'vitest/node'
import { playwright } from '@vitest/browser-playwright'
import viteConfig from './vite.config.ts'

// Canvas routines and views that need real layout run in the system Chromium;
// everything else runs in jsdom, which is much faster to start.
const chromiumPath = process.env.BRUSHLOOM_CHROMIUM ?? '/usr/bin/chromium'

// The history filter works in local dates; a zone far from UTC keeps tests
// honest about local midnight versus UTC midnight. Workers inherit it.
process.env.TZ = 'Asia/Shanghai'

// Page tests may write screenshots to look at; they never go into the repository.
const screenshotDir = process.env.BRUSHLOOM_SCREENSHOTS ?? join(tmpdir(), 'brushloom-screenshots')

// Lets a page test look at both colour schemes.
const setColorScheme: BrowserCommand<['light' | 'dark']> = async (context, scheme) => {
  if (context.provider.name !== 'playwright') throw new Error('needs the playwright provider')
  await (context as unknown as { page: { emulateMedia(o: object): Promise<void> } }).page.emulateMedia({ colorScheme: scheme })
}

// The page's own Vite settings (React, Tailwind, build constants) apply to
// tests too, so browser tests see the real style sheet.
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      // The machine is shared by several builds at once; a slow start is not a failure.
      testTimeout: 20_000,
      projects: [
        {
          extends: true,
          test: {
            name: 'unit',
            environment: 'jsdom',
            include: ['core/**/*.test.ts', 'views/**/*.test.{ts,tsx}', 'src/**/*.test.{ts,tsx}', 'test/**/*.test.ts'],
            exclude: ['**/*.browser.test.{ts,tsx}'],
            setupFiles: ['test/setup-unit.ts'],
            benchmark: { include: ['bench/**/*.bench.ts'] },
          },
        },
        {
          extends: true,
          // Found up front: a dependency discovered mid-run reloads the page and splits React in two.
          server: { fs: { allow: [searchForWorkspaceRoot(process.cwd()), screenshotDir] } },
          optimizeDeps: {
            include: ['react', 'react-dom', 'react-dom/client', 'react/jsx-runtime', 'react/jsx-dev-runtime', 'zustand', 'zustand/vanilla', 'zustand/react/shallow', 'clsx', 'lucide-react', '@testing-library/react'],
          },
          test: {
            name: 'browser',
            include: ['core/**/*.browser.test.ts', 'views/**/*.browser.test.{ts,tsx}'],
            setupFiles: ['test/setup-browser.ts'],
            provide: { screenshotDir },
            browser: {
              // Other checkouts run their browser tests at the same time: take the next free port.
              api: { strictPort: false },
              commands: { setColorScheme },
              enabled: true,
              headless: true,
              screenshotFailures: false,
              provider: playwright({
                launchOptions: {
                  executablePath: chromiumPath,
                  args: [
                    '--no-sandbox',
                    '--headless',
                    '--disable-gpu',
                    '--disable-background-networking',
                    '--disable-component-update',
                    '--disable-sync',
                    '--no-first-run',
                  ],
                },
              }),
              instances: [{ browser: 'chromium' }],
            },
          },
        },
      ],
    },
  }),
)
