// The settings dialog in real Chromium layout: the narrow form under 640 px
// (tabs in a row, 16 px inputs, nothing wider than the window) and the side
// column from 640 px up. Screenshots of each tab, light and dark, go to a
// temporary folder to be looked at.
// Testing Library's act: it declares the act environment for its own duration.
import { act } from '@testing-library/react'
import { createRoot, type Root } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, inject, it, vi } from 'vitest'
import { commands, page, userEvent } from 'vitest/browser'
import type {} from '../../test/browserContext'
import { transferStore } from '../../core/historyTransfer'
import { relayPresets } from '../../core/settings'
import { appStore } from '../../core/store'
import { ConfirmDialog } from '../widgets/ConfirmDialog'
import { ToastView } from '../widgets/ToastView'
import { SettingsDialog } from './SettingsDialog'

const serviceUrl = 'http://127.0.0.1:8788'
const profiles = [
  { id: 'a', name: '主力 OpenAI', type: 'openai', baseUrl: relayPresets[0].baseUrl, model: 'gpt-image-2', mode: 'adb', hasApiKey: true },
  { id: 'b', name: '本机服务', type: 'openai', baseUrl: 'http://127.0.0.1:9000/v1', model: 'gpt-image-2', mode: 'normal', hasApiKey: true },
]

let root: Root
let host: HTMLDivElement

beforeEach(async () => {
  window.__BRUSHLOOM_HOST__ = {
    invoke: async (command: string) => {
      if (command === 'ensure_backend_service') return { baseUrl: serviceUrl }
      if (command === 'get_default_image_directory') return '/home/me/Pictures/Brushloom Studio'
      return null
    },
  }
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => new Response(JSON.stringify({ profiles }), { headers: { 'content-type': 'application/json' } })),
  )
  host = document.createElement('div')
  document.body.append(host)
  root = createRoot(host)
  await act(async () => {
    root.render(
      <>
        <SettingsDialog />
        <ConfirmDialog />
        <ToastView />
      </>,
    )
  })
})

afterEach(async () => {
  await act(async () => transferStore.setState({ transfer: null, outcome: null }))
  await act(async () => root.unmount())
  host.remove()
  delete window.__BRUSHLOOM_HOST__
  vi.unstubAllGlobals()
  await commands.setColorScheme('light')
})

async function openOn(width: number, height: number) {
  await page.viewport(width, height)
  await act(async () => appStore.getState().setShowSettings(true))
  await vi.waitFor(() => expect(document.body.textContent).toContain('已连接'))
  // Let the opening animations finish.
  await new Promise((done) => setTimeout(done, 400))
}

function rect(selector: string, within: ParentNode = document) {
  const element = within.querySelector(selector)
  if (!element) throw new Error(`no ${selector}`)
  return element.getBoundingClientRect()
}

function tab(name: string) {
  return [...document.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((button) => button.textContent?.trim() === name)!
}

async function show(name: string) {
  await act(async () => tab(name).click())
  await new Promise((done) => setTimeout(done, 100))
}

async function shoot(name: string) {
  await page.screenshot({ path: `${inject('screenshotDir')}/${name}.png` })
}

describe('settings dialog layout', () => {
  it('at 390 px: tabs in a row under the header, 16 px inputs, nothing wider than the window', async () => {
    await openOn(390, 844)
    const card = rect('[role="dialog"]')
    expect(card.left).toBeGreaterThanOrEqual(0)
    expect(card.right).toBeLessThanOrEqual(390)
    expect(card.height).toBeCloseTo(Math.min(844 * 0.86, 760), 0)

    const tabs = ['通用', 'API', '数据'].map((name) => tab(name).getBoundingClientRect())
    expect(new Set(tabs.map((box) => Math.round(box.top))).size).toBe(1)
    expect(tabs[0].top).toBeGreaterThan(rect('#settings-title').bottom)

    const panel = document.getElementById('settings-panel')!
    for (const name of ['API', '通用', '数据']) {
      await show(name)
      expect(panel.scrollWidth, `${name} overflows sideways`).toBeLessThanOrEqual(panel.clientWidth)
    }
    await show('通用')
    // The folder box keeps its full height when it sits above its buttons.
    expect(rect('#settings-panel div[title]').height).toBe(40)
    await show('API')
    for (const input of document.querySelectorAll<HTMLInputElement>('#settings-panel input:not([type=checkbox])')) {
      expect(getComputedStyle(input).fontSize).toBe('16px')
    }
    expect(getComputedStyle(document.body).fontFamily).toMatch(/Noto Sans SC/)
  })

  it('from 640 px: the tabs form a side column and inputs keep their small size', async () => {
    await openOn(1280, 820)
    const tabs = ['通用', 'API', '数据'].map((name) => tab(name).getBoundingClientRect())
    expect(tabs[1].top).toBeGreaterThan(tabs[0].bottom - 1)
    expect(tabs[0].left).toBe(tabs[1].left)
    expect(rect('#settings-panel').left).toBeGreaterThan(tabs[0].right)
    const card = rect('[role="dialog"]')
    expect(card.width).toBeLessThanOrEqual(56 * 16)
    expect(card.height).toBeLessThanOrEqual(760)
    expect(getComputedStyle(document.querySelector('#settings-panel input')!).fontSize).toBe('14px')
  })

  it('a dropdown near the bottom of the scrolling panel opens upward and stays inside it', async () => {
    await openOn(390, 844)
    const panel = document.getElementById('settings-panel')!
    panel.scrollTop = panel.scrollHeight
    const trigger = document.querySelector<HTMLButtonElement>('button[aria-label="模型"]')!
    trigger.scrollIntoView({ block: 'end' })
    await act(async () => trigger.click())
    const list = document.querySelector('[role="listbox"]')!.getBoundingClientRect()
    const bounds = panel.getBoundingClientRect()
    expect(list.top).toBeGreaterThanOrEqual(bounds.top + 8 - 0.5)
    expect(list.bottom).toBeLessThanOrEqual(bounds.bottom - 8 + 0.5)
    expect(list.height).toBeLessThanOrEqual(240)
  })

  it('at 1280 × 820 every provider option shows whole: the panel scrolls to make room for the list', async () => {
    await openOn(1280, 820)
    await act(async () => document.querySelector<HTMLButtonElement>('button[aria-label="服务商"]')!.click())
    const list = document.querySelector<HTMLElement>('[role="listbox"]')!
    await vi.waitFor(() => expect(list.scrollHeight).toBeLessThanOrEqual(list.clientHeight))
    const box = list.getBoundingClientRect()
    const options = [...list.querySelectorAll('[role="option"]')].map((option) => option.getBoundingClientRect())
    expect(options.length).toBe(6)
    for (const option of options) {
      expect(option.top).toBeGreaterThanOrEqual(box.top)
      expect(option.bottom).toBeLessThanOrEqual(box.bottom)
    }
    const panel = document.getElementById('settings-panel')!.getBoundingClientRect()
    expect(box.bottom).toBeLessThanOrEqual(panel.bottom - 8 + 0.5)
    await act(async () => appStore.getState().setShowSettings(false))
  })

  it.each(['light', 'dark'] as const)('an invalid custom address shows the error colour, focused or not, and a refused save focuses it, %s', async (scheme) => {
    await commands.setColorScheme(scheme)
    await openOn(1280, 820)
    // the colours a border takes from the theme
    const colourOf = (token: string) => {
      const probe = document.createElement('div')
      probe.style.borderColor = `var(${token})`
      document.body.append(probe)
      const colour = getComputedStyle(probe).borderTopColor
      probe.remove()
      return colour
    }
    const danger = colourOf('--bl-danger')
    expect(danger).not.toBe(colourOf('--bl-accent'))
    await act(async () => document.querySelector<HTMLButtonElement>('button[aria-label="服务商"]')!.click())
    const custom = [...document.querySelectorAll<HTMLElement>('[role="option"]')].find((o) => o.textContent?.includes('自定义地址'))!
    await act(async () => custom.click())
    const address = document.querySelector<HTMLInputElement>('input[placeholder="https://"]')!
    await userEvent.fill(address, 'http://images.example.com/v1')
    expect(address.getAttribute('aria-invalid')).toBe('true')
    expect(document.activeElement).toBe(address)
    await vi.waitFor(() => expect(getComputedStyle(address).borderTopColor).toBe(danger))
    await userEvent.fill(document.querySelector<HTMLInputElement>('input[type="password"]')!, 'sk-test')
    await vi.waitFor(() => expect(getComputedStyle(address).borderTopColor).toBe(danger))
    const save = [...document.querySelectorAll('button')].find((button) => button.textContent?.trim() === '保存')!
    await act(async () => save.click())
    expect(document.querySelector('[role="alert"]')?.textContent).toMatch(/^http 只能用于本机或局域网地址/)
    expect(document.activeElement).toBe(address)
    await vi.waitFor(() => expect(getComputedStyle(address).borderTopColor).toBe(danger))
    await act(async () => appStore.getState().setShowSettings(false))
  })

  it.each(['light', 'dark'] as const)('screenshots of every tab at 390 px and 1280 px, %s', async (scheme) => {
    await commands.setColorScheme(scheme)
    for (const [width, height] of [
      [390, 844],
      [1280, 820],
    ]) {
      await openOn(width, height)
      for (const name of ['API', '通用', '数据']) {
        await show(name)
        await shoot(`settings-${width}-${name === 'API' ? 'api' : name === '通用' ? 'general' : 'data'}-${scheme}`)
      }
      await show('API')
      await act(async () => appStore.getState().setShowSettings(false))
    }
    expect(matchMedia('(prefers-color-scheme: dark)').matches).toBe(scheme === 'dark')
    // Twelve screenshots: slow on a machine shared by several builds.
  }, 120_000)

  // The progress and the outcome take a space kept for them: the rest of the tab stays where it
  // is (nothing below is laid out or repainted again), and each fits whole in that space,
  // the cancel button's focus ring included.
  it.each([
    [390, 844],
    [1280, 820],
  ])('at %i px the Data tab does not move when a transfer shows its progress or its outcome', async (width, height) => {
    await openOn(width, height)
    await show('数据')
    const panel = document.getElementById('settings-panel')!
    const clearSection = () => [...panel.querySelectorAll('section')].find((section) => section.textContent?.includes('清空所选数据'))!
    const layout = () => ({ clear: clearSection().getBoundingClientRect().top, height: panel.scrollHeight })
    const idle = layout()
    const area = panel.querySelector<HTMLElement>('[data-transfer-status]')!
    const fitsInArea = (element: Element, margin = 0) => {
      const box = element.getBoundingClientRect()
      const space = area.getBoundingClientRect()
      expect(box.top - margin).toBeGreaterThanOrEqual(space.top - 0.5)
      expect(box.bottom + margin).toBeLessThanOrEqual(space.bottom + 0.5)
      expect(box.left - margin).toBeGreaterThanOrEqual(space.left - 0.5)
      expect(box.right + margin).toBeLessThanOrEqual(space.right + 0.5)
    }

    await act(async () =>
      transferStore.setState({ transfer: { kind: 'export', phase: 'writing', done: 1234, total: 50001, cancelling: false } }),
    )
    const bar = area.querySelector('[role="progressbar"]')!
    expect(bar.getAttribute('aria-valuenow')).toBe('2')
    expect(layout()).toEqual(idle)
    fitsInArea(area.querySelector('[data-history-transfer]')!)
    // outline 2 px at an offset of 2 px
    fitsInArea(area.querySelector('[data-transfer-cancel]')!, 4)

    const message = '已导出 25000 个任务、50000 张图片到 brushloom-history-2026-12-18.zip（12 张图片已缺失，未导出）'
    await act(async () => transferStore.setState({ transfer: null, outcome: { message, type: 'success' } }))
    expect(area.textContent).toBe(message)
    expect(layout()).toEqual(idle)
    const text = area.querySelector('p')!
    fitsInArea(text)
    // whole, not cut by the clamp
    expect(text.scrollHeight).toBeLessThanOrEqual(text.clientHeight)
    await act(async () => appStore.getState().setShowSettings(false))
  })
})
