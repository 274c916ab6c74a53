import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  JPEG_BYTES,
  PNG_1X1,
  PNG_B64,
  openaiFields,
  openaiImageAnswer,
  startFakeProvider,
  startService,
} from './helpers.js';

const KEY = 'sk-test-openai-0123456789abcdef';

async function setup(t, profile = {}) {
  const provider = await startFakeProvider(t);
  const svc = await startService(t);
  const created = await svc.createProfile({
    name: 'Relay',
    type: 'openai',
    baseUrl: `${provider.url}/v1/`,
    model: 'gpt-image-2',
    mode: 'normal',
    apiKey: KEY,
    ...profile,
  });
  return { provider, svc, profile: created };
}

test('text-only request posts the generations JSON and returns the image', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => openaiImageAnswer(1, { revised_prompt: 'a red fox standing in fresh snow' });
  const job = await svc.generate(openaiFields(profile.id, { output_format: 'webp', output_compression: 80 }));

  assert.equal(job.status, 'succeeded');
  assert.deepEqual(job.result.images, [{ base64: PNG_B64, mediaType: 'image/png' }]);
  assert.deepEqual(job.result.revisedPrompts, ['a red fox standing in fresh snow']);

  assert.equal(provider.requests.length, 1);
  const sent = provider.requests[0];
  assert.equal(sent.method, 'POST');
  assert.equal(sent.url, '/v1/images/generations');
  assert.equal(sent.headers.authorization, `Bearer ${KEY}`);
  assert.deepEqual(sent.json, {
    model: 'gpt-image-2',
    prompt: 'a red fox in snow',
    n: 1,
    size: '1024x1024',
    quality: 'high',
    output_format: 'webp',
    output_compression: 80,
    moderation: 'low',
  });
  assert.equal('response_format' in sent.json, false);
});

test('png output never sends output_compression', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => openaiImageAnswer();
  await svc.generate(openaiFields(profile.id, { output_format: 'png', output_compression: 50 }));
  assert.equal('output_compression' in provider.requests[0].json, false);
});

test('mode adb sends the model id joined with the quality', async (t) => {
  const { provider, svc, profile } = await setup(t, { mode: 'adb' });
  provider.respond = () => openaiImageAnswer();
  await svc.generate(openaiFields(profile.id, { quality: 'medium' }));
  assert.equal(provider.requests[0].json.model, 'gpt-image-2-medium');
  const refused = await svc.submit(openaiFields(profile.id, { quality: 'auto' }));
  assert.equal(refused.status, 400);
});

test('reference images and a mask go to images/edits as multipart image[] and mask parts', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => openaiImageAnswer(2);
  const job = await svc.generate(openaiFields(profile.id, { n: 2, output_format: 'jpeg', output_compression: 70 }), [
    { field: 'images', bytes: PNG_1X1, type: 'image/png', name: 'input-1.png' },
    { field: 'images', bytes: JPEG_BYTES, type: 'image/jpeg', name: 'input-2.jpeg' },
    { field: 'mask', bytes: PNG_1X1, type: 'image/png', name: 'mask.png' },
  ]);
  assert.equal(job.status, 'succeeded');
  assert.equal(job.result.images.length, 2);
  assert.equal(job.result.revisedPrompts, undefined);

  const sent = provider.requests[0];
  assert.equal(sent.url, '/v1/images/edits');
  assert.match(sent.headers['content-type'], /^multipart\/form-data; boundary=/);
  assert.equal(sent.headers.authorization, `Bearer ${KEY}`);
  const fields = Object.fromEntries(sent.parts.filter((p) => 'value' in p).map((p) => [p.name, p.value]));
  assert.deepEqual(fields, {
    model: 'gpt-image-2',
    prompt: 'a red fox in snow',
    n: '2',
    size: '1024x1024',
    quality: 'high',
    output_format: 'jpeg',
    output_compression: '70',
  });
  // The edit schema has no moderation field, and GPT image models take no response_format.
  assert.equal('moderation' in fields, false);
  assert.equal('response_format' in fields, false);
  const files = sent.parts.filter((p) => p.bytes);
  assert.deepEqual(
    files.map((f) => [f.name, f.mimeType]),
    [
      ['image[]', 'image/png'],
      ['image[]', 'image/jpeg'],
      ['mask', 'image/png'],
    ],
  );
  assert.deepEqual(files[0].bytes, PNG_1X1);
  assert.deepEqual(files[1].bytes, JPEG_BYTES);
  assert.equal(files[2].filename, 'mask.png');
});

test('image URLs in the answer are fetched without the key', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = (record) => {
    if (record.url === '/files/out.png') return { status: 200, body: PNG_1X1, contentType: 'image/png' };
    if (record.url === '/files/moved') return { status: 302, headers: { location: '/files/out.png' }, body: Buffer.alloc(0) };
    return { status: 200, json: { data: [{ url: `${provider.url}/files/moved` }, { url: `data:image/png;base64,${PNG_B64}` }] } };
  };
  const job = await svc.generate(openaiFields(profile.id));
  assert.equal(job.status, 'succeeded');
  assert.deepEqual(job.result.images, [
    { base64: PNG_B64, mediaType: 'image/png' },
    { base64: PNG_B64, mediaType: 'image/png' },
  ]);
  const downloads = provider.requests.filter((r) => r.url.startsWith('/files/'));
  assert.equal(downloads.length, 2);
  for (const download of downloads) assert.equal(download.headers.authorization, undefined);
});

test('a provider error fails the job with the provider message, without retries for a 400', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({
    status: 400,
    json: { error: { message: 'Invalid size: 123x45', type: 'invalid_request_error', param: 'size', code: 'invalid_value' } },
  });
  const job = await svc.generate(openaiFields(profile.id, { maxRetries: 3 }));
  assert.equal(job.status, 'failed');
  assert.equal(job.error, 'Invalid size: 123x45');
  assert.equal(provider.requests.length, 1);
});

test('a 429 then success is retried and succeeds', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = (record, index) =>
    index === 0
      ? { status: 429, json: { error: { message: 'Rate limit reached', type: 'requests', code: 'rate_limit_exceeded' } } }
      : openaiImageAnswer();
  const job = await svc.generate(openaiFields(profile.id, { maxRetries: 1 }));
  assert.equal(job.status, 'succeeded');
  assert.equal(job.retries, 1);
  assert.equal(provider.requests.length, 2);
});

test('Retry-After and retry-after-ms are honoured', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = (record, index) =>
    index === 0
      ? { status: 503, headers: { 'retry-after-ms': '300' }, json: { error: { message: 'overloaded' } } }
      : index === 1
        ? { status: 503, headers: { 'retry-after': '1' }, json: { error: { message: 'overloaded' } } }
        : openaiImageAnswer();
  const job = await svc.generate(openaiFields(profile.id, { maxRetries: 2 }));
  assert.equal(job.status, 'succeeded');
  const [first, second, third] = provider.requests.map((r) => r.receivedAt);
  assert.ok(second - first >= 280, `waited ${second - first} ms`);
  assert.ok(third - second >= 950, `waited ${third - second} ms`);
});

test('a quota-exhausted 429 is not retried', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({
    status: 429,
    json: { error: { message: 'You exceeded your current quota.', type: 'insufficient_quota', param: null, code: 'insufficient_quota' } },
  });
  const job = await svc.generate(openaiFields(profile.id, { maxRetries: 3 }));
  assert.equal(job.status, 'failed');
  assert.equal(job.error, 'You exceeded your current quota.');
  assert.equal(provider.requests.length, 1);
});

test('moderation_blocked is never retried', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({
    status: 400,
    json: { error: { message: 'Your request was rejected by the safety system.', type: 'image_generation_user_error', code: 'moderation_blocked' } },
  });
  const job = await svc.generate(openaiFields(profile.id, { maxRetries: 3 }));
  assert.equal(job.error, 'Your request was rejected by the safety system.');
  assert.equal(provider.requests.length, 1);
});

test('5xx answers are retried maxRetries times, then the job fails', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({ status: 502, body: Buffer.from('<html><body>Bad Gateway</body></html>'), contentType: 'text/html' });
  const job = await svc.generate(openaiFields(profile.id, { maxRetries: 2 }));
  assert.equal(job.status, 'failed');
  assert.equal(job.error, '服务商返回 HTTP 502：Bad Gateway');
  assert.equal(provider.requests.length, 3);
});

test('maxRetries 0 makes exactly one attempt', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({ status: 500, json: { error: { message: 'boom' } } });
  const job = await svc.generate(openaiFields(profile.id, { maxRetries: 0 }));
  assert.equal(job.error, 'boom');
  assert.equal(provider.requests.length, 1);
});

test('a connection failure is retried and reported', async (t) => {
  const svc = await startService(t);
  const profile = await svc.createProfile({ name: 'Dead', type: 'openai', baseUrl: 'http://127.0.0.1:9/v1', model: 'gpt-image-2', apiKey: KEY });
  const job = await svc.generate(openaiFields(profile.id, { maxRetries: 1 }));
  assert.equal(job.status, 'failed');
  assert.match(job.error, /ECONNREFUSED/);
  assert.equal(job.retries, 1);
});

test('a key echoed by the provider is scrubbed from the job error', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({
    status: 401,
    json: { error: { message: `Incorrect API key provided: ${KEY}. Also sk-tes************cdef.`, type: 'invalid_request_error', code: 'invalid_api_key' } },
  });
  const job = await svc.generate(openaiFields(profile.id));
  assert.equal(job.status, 'failed');
  assert.ok(!job.error.includes(KEY));
  assert.ok(!job.error.includes('sk-tes'));
  assert.match(job.error, /^Incorrect API key provided: /);
  for (const text of [...svc.answers, ...svc.logs]) assert.ok(!text.includes(KEY), `key leaked in: ${text.slice(0, 200)}`);
});

test('a large image passes through whole, with revised prompts beside it', async (t) => {
  const { provider, svc, profile } = await setup(t);
  const large = Buffer.concat([PNG_1X1, Buffer.alloc(3 * 1024 * 1024, 0xab)]).toString('base64');
  provider.respond = () => ({ status: 200, json: { data: [{ b64_json: large, revised_prompt: '修改后的提示词 "引号"' }, { b64_json: PNG_B64 }] } });
  const job = await svc.generate(openaiFields(profile.id, { n: 2 }));
  assert.equal(job.status, 'succeeded');
  assert.equal(job.result.images[0].base64, large);
  assert.equal(job.result.images[0].mediaType, 'image/png');
  assert.equal(job.result.images[1].base64, PNG_B64);
  assert.deepEqual(job.result.revisedPrompts, ['修改后的提示词 "引号"', '']);
});

test('a compressed answer is decompressed', async (t) => {
  const { gzipSync, brotliCompressSync } = await import('node:zlib');
  const { provider, svc, profile } = await setup(t);
  const body = Buffer.from(JSON.stringify(openaiImageAnswer().json));
  provider.respond = (record, index) =>
    index === 0
      ? { status: 200, body: gzipSync(body), headers: { 'content-encoding': 'gzip' } }
      : { status: 200, body: brotliCompressSync(body), headers: { 'content-encoding': 'br' } };
  for (let i = 0; i < 2; i += 1) {
    const job = await svc.generate(openaiFields(profile.id));
    assert.equal(job.status, 'succeeded');
    assert.equal(job.result.images[0].base64, PNG_B64);
  }
});

test('an attempt that outlives its deadline fails the job without a retry', async (t) => {
  const provider = await startFakeProvider(t);
  const svc = await startService(t, { attemptTimeoutMs: 200 });
  const profile = await svc.createProfile({ name: 'Slow', type: 'openai', baseUrl: provider.url, model: 'gpt-image-2', apiKey: KEY });
  provider.respond = () => ({ ...openaiImageAnswer(), delayMs: 3000 });
  const job = await svc.generate(openaiFields(profile.id, { maxRetries: 2 }));
  assert.equal(job.status, 'failed');
  assert.match(job.error, /超时/);
  assert.equal(provider.requests.length, 1);
});

test('a relay that answers 200 with an error body fails the job with its message', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({ status: 200, json: { error: { message: '余额不足', type: 'new_api_error', code: 'insufficient_user_quota' } } });
  const job = await svc.generate(openaiFields(profile.id));
  assert.equal(job.status, 'failed');
  assert.equal(job.error, '余额不足');
});

test('a base address without a path gets /v1', async (t) => {
  const { provider, svc } = await setup(t);
  const bare = await svc.createProfile({ name: 'Bare', type: 'openai', baseUrl: provider.url, model: 'gpt-image-2', apiKey: KEY });
  provider.respond = () => openaiImageAnswer();
  await svc.generate(openaiFields(bare.id));
  assert.equal(provider.requests[0].url, '/v1/images/generations');
});
