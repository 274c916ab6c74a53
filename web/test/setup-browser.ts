// Browser tests see the page's real style sheet and start from a fresh store.
//
// No global IS_REACT_ACT_ENVIRONMENT here: in a real browser the page's input (user events sent
// through the browser), timers and image loads are scheduled by React as for a person using the
// page, and tests wait for what they cause. Testing Library's render, act and fireEvent declare
// an act environment for their own duration, so rendering still flushes inside act.
import { beforeEach } from 'vitest'
import '../src/styles.css'
import { resetApp } from './appHarness'
import './consoleGuard'

beforeEach(() => {
  resetApp()
})
