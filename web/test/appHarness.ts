// Store and cache set-up shared by page tests.
import { defaultParams } from '../core/settings'
import { resetAppState } from '../core/store'
import type { TaskRecord } from '../core/tasks'
import { clearImageCaches } from '../core/thumbnails'

// Every state member back to its initial value, caches and thumbnail queue
// emptied. `today` fixes the initial date range.
export function resetApp(today?: Date): void {
  resetAppState(today)
  clearImageCaches()
}

let taskSerial = 0

export function makeTask(overrides: Partial<TaskRecord> = {}): TaskRecord {
  taskSerial += 1
  return {
    id: `task-${taskSerial}`,
    prompt: 'a lighthouse at dusk',
    params: { ...defaultParams },
    apiProvider: 'backend',
    apiProviderType: 'openai',
    apiProfileId: 'default-backend',
    apiProfileName: '默认配置',
    apiModel: 'gpt-image-2',
    inputImageIds: [],
    maskTargetImageId: null,
    maskImageId: null,
    outputImages: [],
    status: 'done',
    error: null,
    createdAt: Date.now(),
    finishedAt: null,
    elapsed: null,
    ...overrides,
  }
}
