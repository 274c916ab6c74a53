// Every page test starts from a fresh store, empty caches and no host bridge;
// rendered views are unmounted after each test.
import { cleanup, configure } from '@testing-library/react'
import { afterEach, beforeEach, vi } from 'vitest'
import { resetApp } from './appHarness'
import { removeFakeHost } from './fakeHost'
import './consoleGuard'

// Views wait on real loopback sockets; on a busy machine that can take a while.
configure({ asyncUtilTimeout: 5000 })

beforeEach(() => {
  resetApp()
})

afterEach(() => {
  cleanup()
  removeFakeHost()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})
