// A handle for end-to-end tests that drive the page's store and operations
// from page scripts. It exists only when the page is controlled by automation
// (the app started with --automation under WebDriver, which sets
// navigator.webdriver); an ordinary run never exposes it.
import { copyImage, copyText } from '../core/clipboard'
import { loadImageDataUrl, storeImage } from '../core/imageCache'
import { startPersistence, startupOrphanSweep } from '../core/persistence'
import {
  createProviderProfile,
  deleteProviderProfile,
  listProviderProfiles,
  resolveServiceUrl,
  updateProviderProfile,
} from '../core/serviceClient'
import { profileFromService } from '../core/settings'
import { appStore } from '../core/store'
import { retryTask, reuseTaskSettings, submitTask } from '../core/submission'

const automationHandle = {
  store: appStore,
  startPersistence,
  startupOrphanSweep,
  submitTask,
  retryTask,
  reuseTaskSettings,
  resolveServiceUrl,
  listProviderProfiles,
  createProviderProfile,
  updateProviderProfile,
  deleteProviderProfile,
  profileFromService,
  storeImage,
  loadImageDataUrl,
  copyText,
  copyImage,
}

export type AutomationHandle = typeof automationHandle

declare global {
  interface Window {
    __BRUSHLOOM_AUTOMATION__?: AutomationHandle
  }
}

export function installAutomationHandle(): void {
  if (typeof window === 'undefined' || typeof navigator === 'undefined' || navigator.webdriver !== true) return
  window.__BRUSHLOOM_AUTOMATION__ = automationHandle
}

installAutomationHandle()
