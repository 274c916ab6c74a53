// The shared fake provider: what the end-to-end files read from it must be what was sent.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { startFakeProvider, openaiImages } from './fakeProvider.mjs'
import { solidPng } from './pngs.mjs'

test('multipart fields and files come back in order, byte for byte, with the answer configured', async () => {
  const provider = await startFakeProvider((request) =>
    request.auth === 'Bearer good' ? { json: openaiImages([Buffer.from('png')]) } : { status: 401, json: { error: { message: 'bad key' } } },
  )
  try {
    const first = solidPng(3, 2, [1, 2, 3])
    const form = new FormData()
    form.append('prompt', '把[image 1]\r\n换成红点')
    form.append('image[]', new Blob([first], { type: 'image/png' }), 'a.png')
    form.append('empty', '')
    form.append('mask', new Blob([Buffer.from('\r\n--not a boundary\r\n')], { type: 'image/png' }), 'mask.png')
    const answer = await fetch(`${provider.openaiUrl}/images/edits`, { method: 'POST', body: form, headers: { authorization: 'Bearer good' } })
    assert.deepEqual(await answer.json(), { created: 1, data: [{ b64_json: Buffer.from('png').toString('base64') }] })

    const refused = await fetch(`${provider.openaiUrl}/images/generations`, { method: 'POST', body: JSON.stringify({ n: 2 }), headers: { 'content-type': 'application/json' } })
    assert.equal(refused.status, 401)

    assert.deepEqual(provider.urls(), ['/v1/images/edits', '/v1/images/generations'])
    const [edit, generation] = provider.requests
    assert.equal(edit.field('prompt'), '把[image 1]\r\n换成红点')
    assert.equal(edit.field('empty'), '')
    assert.equal(edit.field('missing'), null)
    assert.deepEqual(
      edit.files().map((file) => [file.name, file.filename, file.type, file.bytes.toString('latin1')]),
      [
        ['image[]', 'a.png', 'image/png', first.toString('latin1')],
        ['mask', 'mask.png', 'image/png', '\r\n--not a boundary\r\n'],
      ],
    )
    assert.equal(generation.auth, undefined)
    assert.deepEqual(generation.json(), { n: 2 })
    assert.deepEqual(provider.urls(1), ['/v1/images/generations'])
  } finally {
    await provider.close()
  }
})
