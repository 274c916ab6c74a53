// Secrets never leave the service, not even in part: texts are scrubbed before they are cut.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clipText, scrubSecrets } from '../src/redact.js';
import { TEST_TOKEN, geminiFields, openaiFields, startFakeProvider, startService } from './helpers.js';

// A relay key none of the well-known key shapes matches, with characters that URLs encode.
const KEY = 'rly/Q7vK2+mX9pL4wR8tN3bY6cH1jF5dG0sAe';

// Every run of 6 characters of a secret (in any spelling) that shows up in `text`.
function pieces(text, secret) {
  const found = [];
  for (const spelling of [secret, encodeURIComponent(secret)]) {
    for (let i = 0; i + 6 <= spelling.length; i += 1) if (text.includes(spelling.slice(i, i + 6))) found.push(spelling.slice(i, i + 6));
  }
  return found;
}

function assertNoPiece(texts, secret) {
  for (const text of texts) assert.deepEqual(pieces(text, secret), [], `a piece of the secret in: ${text.slice(0, 400)}`);
}

// `plain` characters of text before the key in what the page will show, then the key and some more.
const around = (lead, key) => `${'word '.repeat(Math.ceil(lead / 5)).slice(0, lead)}${key} and the rest of the line`;

test('a key quoted across the cut of an error page or a preview leaves no piece in the job error', async (t) => {
  const provider = await startFakeProvider(t);
  const svc = await startService(t);
  const profiles = {
    openai: await svc.createProfile({ name: 'O', type: 'openai', baseUrl: provider.url, model: 'gpt-image-2', apiKey: KEY }),
    gemini: await svc.createProfile({ name: 'G', type: 'gemini', baseUrl: provider.url, model: 'gemini-3.1-flash-image', apiKey: KEY }),
  };
  const html = (key, lead) => ({
    status: 502,
    contentType: 'text/html',
    body: Buffer.from(`<html><head><title>Bad Gateway</title></head><body><p>${around(lead, key)}</p></body></html>`),
  });
  // The error shows "Bad Gateway " before the page's paragraph, then cuts the page text at 300.
  const shapes = [
    ['HTML error page, key as is', (lead) => html(KEY, 300 - 12 - lead)],
    ['HTML error page, key URL-encoded', (lead) => html(encodeURIComponent(KEY), 300 - 12 - lead)],
    ['answer that is not JSON', (lead) => ({ status: 200, contentType: 'text/plain', body: Buffer.from(around(200 - lead, KEY)) })],
  ];
  const geminiText = (lead) => ({
    status: 200,
    json: { candidates: [{ content: { parts: [{ text: around(500 - lead, KEY) }] }, finishReason: 'STOP' }] },
  });
  for (const type of ['openai', 'gemini']) {
    const cases = type === 'gemini' ? [...shapes, ['model text without an image', geminiText]] : shapes;
    for (const [label, answer] of cases) {
      for (const lead of [1, 6, 20]) {
        provider.respond = () => answer(lead);
        const fields = type === 'openai' ? openaiFields(profiles[type].id) : geminiFields(profiles[type].id);
        const job = await svc.generate(fields);
        assert.equal(job.status, 'failed', `${type} ${label} ${lead}`);
        assert.ok(job.error.length > 20, job.error);
        assertNoPiece([job.error], KEY);
      }
    }
  }
  assertNoPiece([...svc.answers, ...svc.logs], KEY);
});

test('the run\'s token is scrubbed from error answers and log lines', async (t) => {
  const svc = await startService(t);
  for (const method of ['PUT', 'DELETE']) {
    const res = await svc.api(`/api/provider-profiles/${TEST_TOKEN}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: method === 'PUT' ? '{}' : undefined,
    });
    assert.equal(res.status, 404);
    assert.match(res.json.error.message, /服务商配置不存在/);
  }
  assertNoPiece([...svc.answers, ...svc.logs], TEST_TOKEN);
});

test('scrubbing comes before cutting', () => {
  const secret = 'zq81-custom-relay-secret-value';
  const text = `${'x'.repeat(97)}${secret}`;
  assert.equal(clipText(text, 100, [secret]), `${'x'.repeat(97)}[已隐`);
  assert.equal(scrubSecrets(`a ${encodeURIComponent('p/q+r&s')} b`, ['p/q+r&s']), 'a [已隐藏] b');
  assert.equal(scrubSecrets('a p/q+r&amp;s b', ['p/q+r&s']), 'a [已隐藏] b');
});
