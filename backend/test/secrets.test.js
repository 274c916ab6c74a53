// Secrets never leave the service, not even in part: texts are scrubbed before they are cut.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clipText, scrubSecrets } from '../src/redact.js';
import { TEST_TOKEN, geminiFields, openaiFields, openaiImageAnswer, startFakeProvider, startService } from './helpers.js';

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

// A key with the characters that each spelling writes differently.
const PROBE_KEY = 'relay_Q7w9Can&ary<Key>zz81kk';
const escapeHtml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// How a provider may quote a key; `split` sends the answer in two pieces cut inside the key.
const SPELLINGS = [
  ['plain', (k) => k],
  ['URL-encoded', encodeURIComponent],
  ['HTML-escaped', escapeHtml],
  ['decimal references', (k) => k.replace(/[&<>]/g, (c) => `&#${c.charCodeAt(0)};`)],
  ['hexadecimal references', (k) => k.replace(/[&<>ay]/g, (c) => `&#x${c.charCodeAt(0).toString(16)};`)],
  ['split by markup', (k) => `${k.slice(0, 10)}<b>${escapeHtml(k.slice(10, 17))}</b><i>${escapeHtml(k.slice(17))}</i>`],
  ['split across chunks', (k) => k, { split: true }],
];

// Every reading of a text a person or a program could make: as is, with references and %XX
// escapes decoded (twice over), with markup removed.
function readings(text) {
  const names = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
  const html = (t) =>
    t
      .replace(/&#x([0-9a-f]+);?/gi, (_, h) => String.fromCodePoint(Number.parseInt(h, 16)))
      .replace(/&#(\d+);?/g, (_, d) => String.fromCodePoint(Number(d)))
      .replace(/&(amp|lt|gt|quot|apos);/g, (_, n) => names[n]);
  const url = (t) => t.replace(/%([0-9a-f]{2})/gi, (_, h) => String.fromCharCode(Number.parseInt(h, 16)));
  const noTags = (t) => t.replace(/<[^<>]*>/g, '');
  let out = new Set([text]);
  for (let round = 0; round < 2; round += 1) {
    for (const t of [...out]) for (const next of [html(t), url(t), noTags(t), noTags(html(t))]) out.add(next);
  }
  return [...out];
}

// Every run of 8 characters of the key found in any reading of the texts.
function keyRuns(texts, key) {
  const found = new Set();
  for (const text of texts) {
    for (const reading of readings(text)) {
      for (let i = 0; i + 8 <= key.length; i += 1) if (reading.includes(key.slice(i, i + 8))) found.add(key.slice(i, i + 8));
    }
  }
  return [...found];
}

// Where a provider's text goes: each carrier answers with `quoted` in it and says which texts of the
// job show it.
const CARRIERS = [
  {
    name: 'error text',
    type: 'openai',
    answer: (quoted) => ({ status: 401, json: { error: { message: `Incorrect API key provided: ${quoted}. See your dashboard.` } } }),
    shown: (job) => [job.error],
  },
  {
    name: 'error page',
    type: 'openai',
    answer: (quoted) => ({
      status: 502,
      contentType: 'text/html',
      body: Buffer.from(`<html><body><h1>Bad Gateway</h1><p>upstream refused ${quoted} today</p></body></html>`),
    }),
    shown: (job) => [job.error],
  },
  {
    name: 'preview',
    type: 'openai',
    answer: (quoted) => ({ status: 200, contentType: 'text/plain', body: Buffer.from(`pre ${quoted} post`) }),
    shown: (job) => [job.error],
  },
  {
    name: 'revised prompt',
    type: 'openai',
    answer: (quoted) => openaiImageAnswer(1, { revised_prompt: `A red fox in snow, signed ${quoted}` }),
    shown: (job) => job.result.revisedPrompts,
  },
  {
    name: 'Gemini text',
    type: 'gemini',
    answer: (quoted) => ({ status: 200, json: { candidates: [{ content: { parts: [{ text: `I will not draw ${quoted}.` }] }, finishReason: 'STOP' }] } }),
    shown: (job) => [job.error],
  },
  {
    // A retried failure reaches only the log; the job then succeeds.
    name: 'log line',
    type: 'openai',
    retries: 1,
    answer: (quoted, index) =>
      index === 0 ? { status: 503, json: { error: { message: `overloaded for ${quoted}` } } } : openaiImageAnswer(1),
    shown: (job, logs) => logs.filter((line) => line.includes('retry')),
  },
];

test('no run of 8 characters of a stored key leaves the service, whatever the carrier and spelling', async (t) => {
  const provider = await startFakeProvider(t);
  const svc = await startService(t);
  const profile = {
    openai: await svc.createProfile({ name: 'O', type: 'openai', baseUrl: provider.url, model: 'gpt-image-2', apiKey: PROBE_KEY }),
    gemini: await svc.createProfile({ name: 'G', type: 'gemini', baseUrl: provider.url, model: 'gemini-3.1-flash-image', apiKey: PROBE_KEY }),
  };
  for (const carrier of CARRIERS) {
    for (const [spelling, spell, { split } = {}] of SPELLINGS) {
      const label = `${carrier.name} × ${spelling}`;
      await t.test(label, async () => {
        const quoted = spell(PROBE_KEY);
        const first = provider.requests.length;
        provider.respond = (record, index) => {
          const answer = carrier.answer(quoted, index - first);
          if (!split) return answer;
          const body = answer.body ?? Buffer.from(JSON.stringify(answer.json));
          return { ...answer, body, splitAt: body.indexOf(PROBE_KEY) + 12, pauseMs: 20 };
        };
        const logsBefore = svc.logs.length;
        const fields = carrier.type === 'openai' ? openaiFields : geminiFields;
        const job = await svc.generate(fields(profile[carrier.type].id, { maxRetries: carrier.retries ?? 0 }));
        const shown = carrier.shown(job, svc.logs.slice(logsBefore));
        assert.ok(shown.length > 0 && shown.every((text) => text.includes('[已隐藏]')), `${label}: ${JSON.stringify(shown)}`);
        assert.deepEqual(keyRuns(shown, PROBE_KEY), [], `${label}: ${JSON.stringify(shown)}`);
      });
    }
  }
  assert.deepEqual(keyRuns([...svc.answers, ...svc.logs], PROBE_KEY), []);
});

test('scrubbing hides runs of a key in every spelling and leaves ordinary text alone', () => {
  const key = PROBE_KEY;
  const cases = [
    ...SPELLINGS.map(([name, spell]) => [name, `x ${spell(key)} y`]),
    ['escaped twice', `x ${escapeHtml(escapeHtml(key))} y`],
    ['URL-encoded twice', `x ${encodeURIComponent(encodeURIComponent(key))} y`],
    ['a run of 8 only', `x ${key.slice(9, 17)} y`],
    ['two runs apart', `x ${key.slice(0, 8)} and ${key.slice(-8)} y`],
  ];
  for (const [name, text] of cases) {
    const scrubbed = scrubSecrets(text, [key]);
    assert.match(scrubbed, /^x .*\[已隐藏\].* y$/, name);
    assert.deepEqual(keyRuns([scrubbed], key), [], `${name}: ${scrubbed}`);
  }
  // Seven characters of a key say too little to hide; ordinary words and markup stay as they were.
  for (const text of [`x ${key.slice(0, 7)} y`, 'a <b>bold</b> &amp; 100% plain text', '']) {
    assert.equal(scrubSecrets(text, [key]), text);
  }
  // The list may be given as a function, read at each call.
  const keys = [];
  const scrub = (text) => scrubSecrets(text, () => keys);
  assert.equal(scrub(`k=${key}`), `k=${key}`);
  keys.push(key);
  assert.equal(scrub(`k=${key}`), 'k=[已隐藏]');
});
