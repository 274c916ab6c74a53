import { defineConfig } from 'vitest/config'
import { playwright } from '@vitest/browser-playwright'

// Canvas routines need a real 2D canvas, which jsdom lacks; they run in the
// system Chromium. Everything else runs in jsdom, which is much faster to start.
const chromiumPath = process.env.BRUSHLOOM_CHROMIUM ?? '/usr/bin/chromium'

// The history filter works in local dates; a zone far from UTC keeps tests
// honest about local midnight versus UTC midnight. Workers inherit it.
process.env.TZ = 'Asia/Shanghai'

export default defineConfig({
  test: {
    projects: [
      {
        test: {
          name: 'unit',
          environment: 'jsdom',
          include: ['core/**/*.test.ts', 'test/**/*.test.ts'],
          exclude: ['**/*.browser.test.ts'],
          setupFiles: ['test/setup-unit.ts'],
          benchmark: { include: ['bench/**/*.bench.ts'] },
        },
      },
      {
        test: {
          name: 'browser',
          include: ['core/**/*.browser.test.ts'],
          browser: {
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
})
