import { describe, expect, test, vi } from 'vitest'
import { makeTask, resetApp } from '../test/appHarness'
import { fullImageCache } from './imageCache'
import { mentionToken, REMOVED_IMAGE_TEXT } from './mentions'
import { defaultParams, defaultSettings, normalizeSettings } from './settings'
import { appStore, effectiveInputImageLimit, type AppState } from './store'
import type { InputImage } from './tasks'
import { onDismissTooltips } from './tooltips'

const state = () => appStore.getState()
const actions = () => appStore.getState()
const images = (count: number, prefix = 'img'): InputImage[] =>
  Array.from({ length: count }, (_, index) => ({ id: `${prefix}${index + 1}`, dataUrl: `data:${index + 1}` }))
const ids = () => state().inputImages.map((image) => image.id)
const m = (number: number) => mentionToken(number - 1)

const geminiProfile = { id: 'g', name: 'Gemini', type: 'gemini', model: 'gemini-x', hasApiKey: true }
const openaiProfile = { id: 'o', name: 'OpenAI', type: 'openai', model: 'gpt-image-2', hasApiKey: true }

describe('initial state', () => {
  test('defaults, with the date range set to today', () => {
    resetApp(new Date(2025, 2, 14, 10))
    const initial: Partial<AppState> = {
      settings: normalizeSettings(defaultSettings),
      params: { ...defaultParams },
      prompt: '',
      inputImages: [],
      tasks: [],
      filterStatus: 'all',
      taskDateRange: { from: '2025-03-14', to: '2025-03-14' },
      lightboxImageList: [],
      toast: null,
      confirmDialog: null,
      supportPromptOpen: false,
    }
    expect(state()).toMatchObject(initial)
  })
})

describe('settings', () => {
  test('setSettings lays a partial document over the current one and normalises it', () => {
    actions().setSettings({ enterSubmit: true })
    actions().setSettings({ apiMaxRetries: 9, backendBaseUrl: ' http://127.0.0.1:9/ ' })
    expect(state().settings).toMatchObject({ enterSubmit: true, apiMaxRetries: 3, backendBaseUrl: 'http://127.0.0.1:9' })
  })

  test('making the borrowed profile active ends the borrowing', () => {
    actions().setSettings(normalizeSettings({ profiles: [openaiProfile, geminiProfile], activeProfileId: 'o' }))
    actions().setReusedTaskApiProfile('g', false, 'Gemini')
    actions().setSettings({ enterSubmit: true })
    expect(state().reusedTaskApiProfileId).toBe('g')
    actions().setSettings({ activeProfileId: 'g' })
    expect(state()).toMatchObject({
      reusedTaskApiProfileId: null,
      reusedTaskApiProfileName: null,
      reusedTaskApiProfileMissing: false,
    })
  })

  test('dismissCodexCliPrompt appends once', () => {
    actions().dismissCodexCliPrompt('a')
    actions().dismissCodexCliPrompt('a')
    expect(state().dismissedCodexCliPrompts).toEqual(['a'])
  })

  test('setParams overlays members', () => {
    actions().setParams({ size: '1024x1024' })
    actions().setParams({ n: 3 })
    expect(state().params).toEqual({ ...defaultParams, size: '1024x1024', n: 3 })
  })
})

describe('reference images', () => {
  test('addInputImage ignores duplicates', () => {
    actions().addInputImage({ id: 'a', dataUrl: 'data:a' })
    actions().addInputImage({ id: 'a', dataUrl: 'data:other' })
    expect(state().inputImages).toEqual([{ id: 'a', dataUrl: 'data:a' }])
  })

  test.each([
    ['openai', openaiProfile, 16],
    ['gemini', geminiProfile, 14],
  ])('addInputImage stops at the %s limit', (_type, profile, limit) => {
    actions().setSettings(normalizeSettings({ profiles: [profile] }))
    actions().setInputImages(images(limit))
    actions().addInputImage({ id: 'extra', dataUrl: 'data:x' })
    expect(state().inputImages).toHaveLength(limit)
  })

  test('the borrowed profile sets the limit only while borrowing is on and it exists', () => {
    actions().setSettings(normalizeSettings({ profiles: [openaiProfile, geminiProfile], activeProfileId: 'o' }))
    actions().setReusedTaskApiProfile('g')
    expect(effectiveInputImageLimit(state())).toBe(16)
    actions().setSettings({ reuseTaskApiProfileTemporarily: true })
    expect(effectiveInputImageLimit(state())).toBe(14)
    actions().setReusedTaskApiProfile('deleted', true)
    expect(effectiveInputImageLimit(state())).toBe(16)
  })

  test('setInputImages keeps the first 16 after moving the mask target to the front', () => {
    actions().setInputImages(images(3))
    actions().setMaskDraft({ targetImageId: 'img3', maskDataUrl: 'data:mask', updatedAt: 1 })
    actions().setInputImages(images(20))
    expect(ids()).toEqual(['img3', 'img1', 'img2', ...images(20).slice(3, 16).map((image) => image.id)])
    expect(state().maskDraft?.targetImageId).toBe('img3')
  })

  test('setInputImages drops the mask when its target is gone and follows equivalent ids', () => {
    actions().setInputImages(images(2))
    actions().setPrompt(`${m(1)} with ${m(2)}`)
    actions().setMaskDraft({ targetImageId: 'img1', maskDataUrl: 'data:mask', updatedAt: 1 })
    actions().setMaskEditorImageId('img1')
    actions().setInputImages([{ id: 'img2', dataUrl: '' }, { id: 'img1-edited', dataUrl: '' }], {
      equivalentImageIds: { img1: 'img1-edited' },
    })
    expect(state().prompt).toBe(`${m(2)} with ${m(1)}`)
    expect(state().maskDraft).toBeNull()
    expect(state().maskEditorImageId).toBeNull()
  })

  test('removeInputImage renumbers mentions and closes the mask of its target', () => {
    actions().setInputImages(images(3))
    actions().setPrompt(`${m(1)} ${m(2)} ${m(3)}`)
    actions().setMaskDraft({ targetImageId: 'img1', maskDataUrl: 'data:mask', updatedAt: 1 })
    actions().setMaskEditorImageId('img1')
    actions().removeInputImage(0)
    expect(ids()).toEqual(['img2', 'img3'])
    expect(state().prompt).toBe(`${REMOVED_IMAGE_TEXT} ${m(1)} ${m(2)}`)
    expect(state().maskDraft).toBeNull()
    expect(state().maskEditorImageId).toBeNull()
    actions().removeInputImage(5)
    expect(ids()).toEqual(['img2', 'img3'])
  })

  test('clearInputImages frees cached content, marks mentions removed and drops the mask', () => {
    actions().setInputImages(images(2))
    fullImageCache.set('img1', 'data:1')
    fullImageCache.set('other', 'data:o')
    actions().setPrompt(`see ${m(2)}`)
    actions().setMaskDraft({ targetImageId: 'img1', maskDataUrl: 'data:mask', updatedAt: 1 })
    actions().clearInputImages()
    expect(state()).toMatchObject({ inputImages: [], prompt: `see ${REMOVED_IMAGE_TEXT}`, maskDraft: null })
    expect(fullImageCache.keys()).toEqual(['other'])
  })

  describe('moveInputImage', () => {
    test.each([
      ['without a mask, 0 to 2 lands at 1', null, 0, 2, ['img2', 'img1', 'img3', 'img4']],
      ['without a mask, 0 to 99 lands at the end', null, 0, 99, ['img2', 'img3', 'img4', 'img1']],
      ['without a mask, 3 to 0 lands first', null, 3, 0, ['img4', 'img1', 'img2', 'img3']],
      ['the mask target does not move', 'img1', 0, 3, ['img1', 'img2', 'img3', 'img4']],
      ['nothing passes the mask target', 'img1', 2, 0, ['img1', 'img3', 'img2', 'img4']],
      ['an index outside the list changes nothing', null, 7, 0, ['img1', 'img2', 'img3', 'img4']],
      ['a move onto itself changes nothing', null, 1, 2, ['img1', 'img2', 'img3', 'img4']],
    ])('%s', (_name, target, from, to, expected) => {
      actions().setInputImages(images(4))
      if (target) actions().setMaskDraft({ targetImageId: target, maskDataUrl: 'data:mask', updatedAt: 1 })
      actions().moveInputImage(from, to)
      expect(ids()).toEqual(expected)
    })

    test('mentions follow the moved image', () => {
      actions().setInputImages(images(3))
      actions().setPrompt(`${m(1)} ${m(3)}`)
      actions().moveInputImage(2, 0)
      expect(state().prompt).toBe(`${m(2)} ${m(1)}`)
    })
  })

  test('setMaskDraft brings its target to the front and renumbers', () => {
    actions().setInputImages(images(3))
    actions().setPrompt(m(3))
    actions().setMaskDraft({ targetImageId: 'img3', maskDataUrl: 'data:mask', updatedAt: 5 })
    expect(ids()).toEqual(['img3', 'img1', 'img2'])
    expect(state().prompt).toBe(m(1))
    actions().clearMaskDraft()
    expect(state().maskDraft).toBeNull()
  })
})

describe('history view state', () => {
  test('setTasks resets the imported-data skip only for small histories', () => {
    const done = (outputs: number) => makeTask({ status: 'done', outputImages: Array.from({ length: outputs }, (_, i) => `o${i}`) })
    appStore.setState({ supportPromptSkippedForImportedData: true })
    actions().setTasks([done(51)])
    expect(state().supportPromptSkippedForImportedData).toBe(true)
    actions().setTasks([done(30), done(20), makeTask({ status: 'error', outputImages: ['x', 'y'] })])
    expect(state().supportPromptSkippedForImportedData).toBe(false)
  })

  test('date range actions', () => {
    actions().setTaskDateRange({ from: '2025-01-01' })
    expect(state().taskDateRange.from).toBe('2025-01-01')
    actions().clearTaskDateRange()
    expect(state().taskDateRange).toEqual({ from: '', to: '' })
    vi.useFakeTimers({ now: new Date(2025, 5, 30, 23, 0) })
    actions().resetTaskDateRangeToToday()
    expect(state().taskDateRange).toEqual({ from: '2025-06-30', to: '2025-06-30' })
  })

  test('selection', () => {
    actions().toggleTaskSelection('a')
    actions().toggleTaskSelection('b', true)
    actions().toggleTaskSelection('a', true)
    expect(state().selectedTaskIds).toEqual(['a', 'b'])
    const before = state().selectedTaskIds
    actions().toggleTaskSelection('b', true)
    expect(state().selectedTaskIds).toBe(before)
    actions().toggleTaskSelection('a')
    expect(state().selectedTaskIds).toEqual(['b'])
    actions().setSelectedTaskIds((current) => [...current, 'c'])
    expect(state().selectedTaskIds).toEqual(['b', 'c'])
    actions().clearSelection()
    expect(state().selectedTaskIds).toEqual([])
  })

  test('lightbox list defaults to the one image', () => {
    actions().setLightboxImageId('x', ['w', 'x'])
    expect(state().lightboxImageList).toEqual(['w', 'x'])
    actions().setLightboxImageId('y')
    expect(state().lightboxImageList).toEqual(['y'])
    actions().setLightboxImageId(null)
    expect(state()).toMatchObject({ lightboxImageId: null, lightboxImageList: [] })
  })

  test('opening a view, dialog or editor dismisses tooltips first; closing does not', () => {
    const seen: unknown[] = []
    const stop = onDismissTooltips(() => seen.push(state().detailTaskId))
    actions().setDetailTaskId('t1')
    actions().setDetailTaskId(null)
    actions().setShowSettings(true)
    actions().setShowSettings(false)
    actions().setMaskEditorImageId('img')
    actions().setLightboxImageId('img')
    actions().setConfirmDialog({ title: 't', message: 'm', action: () => {} })
    actions().setConfirmDialog(null)
    stop()
    actions().setDetailTaskId('t2')
    // Dismissal comes before the change: the detail id was still null then.
    expect(seen).toEqual([null, null, null, null, null])
  })

  test('support prompt flags', () => {
    actions().setSupportPromptOpen(true)
    actions().dismissSupportPrompt()
    expect(state()).toMatchObject({ supportPromptOpen: false, supportPromptDismissed: true })
  })
})

describe('toasts', () => {
  test('a toast clears itself after 3000 ms', () => {
    vi.useFakeTimers()
    actions().showToast('saved')
    expect(state().toast).toEqual({ message: 'saved', type: 'info' })
    vi.advanceTimersByTime(2999)
    expect(state().toast).not.toBeNull()
    vi.advanceTimersByTime(1)
    expect(state().toast).toBeNull()
  })

  test('the same text twice: the first timer clears the second toast', () => {
    vi.useFakeTimers()
    actions().showToast('again', 'error')
    vi.advanceTimersByTime(2000)
    actions().showToast('again', 'success')
    vi.advanceTimersByTime(1000)
    expect(state().toast).toBeNull()
  })

  test('a newer toast with another text outlives the older timer', () => {
    vi.useFakeTimers()
    actions().showToast('first')
    vi.advanceTimersByTime(2000)
    actions().showToast('second', 'success')
    vi.advanceTimersByTime(1000)
    expect(state().toast).toEqual({ message: 'second', type: 'success' })
    vi.advanceTimersByTime(2000)
    expect(state().toast).toBeNull()
  })
})
