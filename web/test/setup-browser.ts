// Browser tests see the page's real style sheet and start from a fresh store.
import { beforeEach } from 'vitest'
import '../src/styles.css'
import { resetApp } from './appHarness'

// Views are rendered inside act(); React wants to know it runs in a test.
;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

beforeEach(() => {
  resetApp()
})
