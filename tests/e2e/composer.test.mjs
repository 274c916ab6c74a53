// The composer as a person uses it in the real window: images attached through the paperclip's
// file input, a prompt typed into the editor with a mention chosen from the "@" popup, submitted
// with the keyboard through the real local service to a fake provider; the mention following its
// image when the tiles are reordered (mouse path; the drag events are synthesized, since native
// drag and drop never reaches dragover or drop under Xvfb and WebKit has no Touch constructor);
// the size picker's choice reaching the next request; and the limit toast for a paste at 16 images.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startApp, stopApp, waitFor, repoRoot, inPage } from './harness.mjs'
import { ui as uiOf, KEYS } from './ui.mjs'
import { solidPng } from './pngs.mjs'
import { startFakeProvider, openaiImages } from './fakeProvider.mjs'

const MENTION = (n) => `\u2063@图${n}\u2064`
const OUTPUT_PNG = solidPng(8, 8, [200, 30, 30])
const IMAGE_A = solidPng(6, 6, [20, 80, 220])
const IMAGE_B = solidPng(6, 6, [240, 190, 10])
const SHOTS = process.env.E2E_SHOTS === '1'

let provider
let running
let fixtures

const app = () => running.app
const state = (expression) => inPage(app(), `return ${expression}`)

async function waitForTaskEnd(count) {
  return waitFor(
    async () => {
      const task = await state(`s().tasks.length >= ${count} && s().tasks[0].status !== 'running' && s().tasks[0]`)
      return task || null
    },
    { timeout: 30000, what: 'the task to end' },
  )
}

let ui
// The first element a CSS selector finds, visible or not (WebKit's displayed check
// misjudges some controls of the fixed composer panel).
const element = async (selector) => ({
  id: Object.values(await app().command('POST', '/element', { using: 'css selector', value: selector }))[0],
})

async function shot(name) {
  if (!SHOTS) return
  await ui.painted()
  await ui.screenshot(`composer-${name}${process.env.E2E_DARK === '1' ? '-dark' : ''}`)
}

before(async () => {
  assert.ok(existsSync(join(repoRoot, 'backend', 'dist', 'server.js')), 'build the service first (backend: npm run build)')
  provider = await startFakeProvider(() => ({ json: openaiImages([OUTPUT_PNG]) }))
  fixtures = mkdtempSync(join(tmpdir(), 'brushloom-composer-'))
  writeFileSync(join(fixtures, 'a.png'), IMAGE_A)
  writeFileSync(join(fixtures, 'b.png'), IMAGE_B)
  for (let i = 0; i < 14; i += 1) writeFileSync(join(fixtures, `n${i}.png`), solidPng(4, 4, [i * 12, 255 - i * 12, 90]))
  running = await startApp({ extraEnv: process.env.E2E_DARK === '1' ? { GTK_THEME: 'Adwaita:dark' } : {} })
  await app().settle()
  ui = uiOf(app())
  await inPage(
    app(),
    `const [providerUrl] = args
     const profile = await h.createProviderProfile(s().settings.backendBaseUrl, {
       name: '本机假服务商', type: 'openai', baseUrl: providerUrl, model: 'gpt-image-2', mode: 'normal', apiKey: 'sk-e2e-composer' })
     s().setSettings({ profiles: [h.profileFromService(profile)], activeProfileId: profile.id })`,
    [provider.openaiUrl],
  )
})

after(async () => {
  await stopApp(running)
  await provider?.close()
  if (fixtures) rmSync(fixtures, { recursive: true, force: true })
})

test('attach two images, mention image 2 from the popup, submit with the keyboard', async () => {
  await shot('empty')
  const chooser = await element('input[type=file][data-image-chooser]')
  await ui.type(chooser, `${join(fixtures, 'a.png')}\n${join(fixtures, 'b.png')}`)
  await waitFor(() => state('s().inputImages.length === 2'), { what: 'two reference images' })
  assert.equal(await app().execute(`return document.querySelector('[data-image-chooser]').value`), '')

  const editor = await ui.css('[data-prompt-editor]')
  await ui.click(editor)
  await ui.type(editor, '把 @')
  await waitFor(() => app().execute(`return document.querySelectorAll('[role=option]').length === 2`), { what: 'the mention popup' })
  await shot('popup')
  await ui.click('@图2')
  await ui.type(editor, ' 变成红色')
  assert.equal(await state('s().prompt'), `把 ${MENTION(2)} 变成红色`)
  assert.equal(await app().execute(`return document.querySelector('[data-prompt-editor] .mention-tag').textContent`), '@图2')

  await app().command('POST', '/actions', {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: KEYS.control },
          { type: 'keyDown', value: KEYS.enter },
          { type: 'keyUp', value: KEYS.enter },
          { type: 'keyUp', value: KEYS.control },
        ],
      },
    ],
  })
  await app().command('DELETE', '/actions')
  const task = await waitForTaskEnd(1)
  assert.equal(task.status, 'done', task.error)
  assert.equal(task.outputImages.length, 1)
  assert.equal(await state(`s().tasks[0].prompt`), `把 ${MENTION(2)} 变成红色`)

  const edit = provider.requests.find((request) => request.url === '/v1/images/edits')
  assert.ok(edit, `provider calls: ${provider.urls()}`)
  assert.equal(edit.field('prompt'), '把 [image 2] 变成红色')
  const first = edit.bytes.indexOf(IMAGE_A)
  const second = edit.bytes.indexOf(IMAGE_B)
  assert.ok(first >= 0 && second > first, 'both images went to the provider in strip order')
  const stored = await app().invoke('get_image', { id: task.outputImages[0] })
  assert.equal(stored.ok, true)
  assert.ok(existsSync(stored.value.filePath), 'the output is stored as a file')
})

test('reordering the tiles by mouse drag moves the mention with its image', async () => {
  const moved = await app().executeAsync(`const done = arguments[0]
    const tiles = () => document.querySelectorAll('[data-input-image-index]')
    const data = new DataTransfer()
    const fire = (type, target, x, y) =>
      target.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true, clientX: x, clientY: y }))
    const source = tiles()[1]
    const over = tiles()[0]
    const to = over.getBoundingClientRect()
    fire('dragstart', source, 0, 0)
    setTimeout(() => {
      fire('dragover', over, to.left + 6, to.top + 20)
      setTimeout(() => {
        const slot = document.querySelector('[data-drop-slot]')?.getAttribute('data-drop-slot')
        fire('drop', over, to.left + 6, to.top + 20)
        fire('dragend', source, 0, 0)
        setTimeout(() => done({ slot, text: document.querySelector('[data-prompt-editor]').textContent }), 50)
      }, 50)
    }, 50)`)
  assert.equal(moved.slot, '0')
  // The submission left prompt and images in place (clearing after submit is off by default).
  assert.equal(moved.text, '把 @图1 变成红色')
  assert.equal(await state('s().prompt'), `把 ${MENTION(1)} 变成红色`)
  assert.deepEqual(await state('s().inputImages.map((image) => image.id)'), await state('s().tasks[0].inputImageIds.slice().reverse()'))
})

test('the size picker: 2K at 16:9 shows on the size button and goes with the next request', async () => {
  await ui.click(await element('#param-size'))
  await shot('size-auto')
  await ui.click('按比例')
  await ui.click('2K')
  await ui.click('16:9')
  await shot('size-ratio')
  await ui.click('自定义宽高')
  await shot('size-resolution')
  await ui.click('按比例')
  assert.equal(await app().execute(`return document.querySelector('[data-size-result]').textContent`), '2048x1152')
  await ui.click('确定')
  assert.equal(await app().execute(`return document.querySelector('#param-size').textContent`), '2048x1152')
  assert.equal(await state('s().params.size'), '2048x1152')

  const before = provider.requests.length
  await ui.click(await element('[data-submit-button]'))
  const task = await waitForTaskEnd(2)
  assert.equal(task.status, 'done', task.error)
  const request = provider.requests.slice(before).find((entry) => entry.url === '/v1/images/edits')
  assert.ok(request, 'the second request reached the provider')
  assert.equal(request.field('size'), '2048x1152')
})

test('at 16 images a pasted image shows the limit toast and adds nothing', async () => {
  const chooser = await element('input[type=file][data-image-chooser]')
  const paths = Array.from({ length: 14 }, (_, i) => join(fixtures, `n${i}.png`))
  await ui.type(chooser, paths.join('\n'))
  await waitFor(() => state('s().inputImages.length === 16'), { what: 'sixteen reference images' })
  await inPage(app(), `s().setMaskDraft({ targetImageId: s().inputImages[3].id, maskDataUrl: s().inputImages[3].dataUrl, updatedAt: Date.now() })`)
  await shot('images-mask')
  const toast = await app().executeAsync(`const [base64, done] = arguments
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
    const data = new DataTransfer()
    data.items.add(new File([bytes], 'one-more.png', { type: 'image/png' }))
    document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }))
    setTimeout(() => done(document.body.innerText), 300)`, [solidPng(4, 4, [1, 2, 3]).toString('base64')])
  assert.match(toast, /参考图数量已达上限（16 张），无法继续添加/)
  assert.equal(await state('s().inputImages.length'), 16)
})
