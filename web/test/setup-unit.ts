// Every page test starts from a fresh store, empty caches and no host bridge.
import { afterEach, beforeEach, vi } from 'vitest'
import { resetApp } from './appHarness'
import { removeFakeHost } from './fakeHost'

beforeEach(() => {
  resetApp()
})

afterEach(() => {
  removeFakeHost()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})
