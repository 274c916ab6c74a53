// Browser tests see the page's real style sheet and start from a fresh store.
import { beforeEach } from 'vitest'
import '../src/styles.css'
import { resetApp } from './appHarness'

beforeEach(() => {
  resetApp()
})
