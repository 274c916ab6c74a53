import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';
import { test } from 'node:test';
import { PNG_1X1, openaiFields, openaiImageAnswer, rawRequest, startFakeProvider, startService } from './helpers.js';

const KEY = 'sk-jobs-secret-key-0123456789';

async function setup(t, options) {
  const provider = await startFakeProvider(t);
  const svc = await startService(t, options);
  const profile = await svc.createProfile({ name: 'P', type: 'openai', baseUrl: provider.url, model: 'gpt-image-2', apiKey: KEY });
  return { provider, svc, profile };
}

async function until(predicate, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('condition not reached');
    await delay(5);
  }
}

test('a submitted job answers 202 with its id and reports running until the provider answers', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({ ...openaiImageAnswer(), delayMs: 300 });
  const submitted = await svc.submit(openaiFields(profile.id));
  assert.equal(submitted.status, 202);
  assert.equal(typeof submitted.json.jobId, 'string');
  const polled = await svc.api(`/api/images/jobs/${submitted.json.jobId}`);
  assert.equal(polled.status, 200);
  assert.equal(polled.json.status, 'running');
  assert.equal(polled.headers.get('cache-control'), 'no-store');
  const done = await svc.waitForJob(submitted.json.jobId);
  assert.equal(done.json.status, 'succeeded');
});

test('DELETE aborts the running provider call and the job is gone', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({ ...openaiImageAnswer(), delayMs: 10_000 });
  const submitted = await svc.submit(openaiFields(profile.id));
  await until(() => provider.requests.length === 1);
  const started = Date.now();
  const deleted = await svc.api(`/api/images/jobs/${submitted.json.jobId}`, { method: 'DELETE' });
  assert.equal(deleted.status, 200);
  await until(() => provider.requests[0].aborted, 2000);
  assert.ok(Date.now() - started < 2000);
  const after = await svc.api(`/api/images/jobs/${submitted.json.jobId}`);
  assert.equal(after.status, 404);
  await until(() => svc.logs.some((line) => line.includes('cancelled')));
});

test('unknown jobs answer 404 to GET and DELETE', async (t) => {
  const svc = await startService(t);
  for (const method of ['GET', 'DELETE']) {
    const res = await svc.api('/api/images/jobs/no-such-job', { method });
    assert.equal(res.status, 404);
    assert.ok(res.json.error.message);
  }
});

test('finished jobs expire after the time to live', async (t) => {
  let now = 1_000_000;
  const { provider, svc, profile } = await setup(t, { jobTtlMs: 60_000, now: () => now });
  provider.respond = () => openaiImageAnswer();
  const submitted = await svc.submit(openaiFields(profile.id));
  const done = await svc.waitForJob(submitted.json.jobId);
  assert.equal(done.json.status, 'succeeded');
  now += 59_999;
  assert.equal((await svc.api(`/api/images/jobs/${submitted.json.jobId}`)).status, 200);
  now += 1;
  assert.equal((await svc.api(`/api/images/jobs/${submitted.json.jobId}`)).status, 404);
});

test('generate form errors answer 4xx JSON and start nothing', async (t) => {
  const { provider, svc, profile } = await setup(t);
  const keyless = await svc.createProfile({ name: 'NoKey', type: 'openai', baseUrl: provider.url, model: 'gpt-image-2' });
  const png = { field: 'images', bytes: PNG_1X1, type: 'image/png', name: 'input-1.png' };
  const cases = [
    [openaiFields('missing-profile'), [], 404, /配置不存在/],
    [openaiFields(keyless.id), [], 400, /API Key/],
    [openaiFields(profile.id, { prompt: '  ' }), [], 400, /prompt/],
    [openaiFields(profile.id, { n: 0 }), [], 400, /n/],
    [openaiFields(profile.id, { n: 'two' }), [], 400, /n/],
    [openaiFields(profile.id, { maxRetries: 4 }), [], 400, /maxRetries/],
    [openaiFields(profile.id, { size: 'huge' }), [], 400, /size/],
    [openaiFields(profile.id, { output_format: 'bmp' }), [], 400, /output_format/],
    [openaiFields(profile.id, { output_format: 'jpeg', output_compression: 101 }), [], 400, /output_compression/],
    [openaiFields(profile.id), [{ ...png, field: 'other' }], 400, /other/],
    [openaiFields(profile.id), [{ ...png, field: 'mask', name: 'mask.png' }], 400, /蒙版/],
    [openaiFields(profile.id), [{ field: 'images', bytes: Buffer.from('not an image'), type: 'text/plain', name: 'a.txt' }], 400, /图片/],
    [openaiFields(profile.id), [{ ...png, bytes: Buffer.alloc(0) }], 400, /空/],
    [{ maxRetries: 1, prompt: 'x' }, [], 400, /profileId/],
  ];
  for (const [fields, files, status, message] of cases) {
    const res = await svc.submit(fields, files);
    assert.equal(res.status, status, `${JSON.stringify(fields)} → ${res.text}`);
    assert.match(res.json.error.message, message);
  }
  assert.equal(provider.requests.length, 0);
});

test('malformed and non-multipart bodies answer 4xx JSON', async (t) => {
  const { svc } = await setup(t);
  const truncated = await rawRequest(svc.url, {
    method: 'POST',
    path: '/api/images/generate',
    headers: { 'content-type': 'multipart/form-data; boundary=XYZ' },
    body: '--XYZ\r\nContent-Disposition: form-data; name="profileId"\r\n\r\nabc',
  });
  assert.equal(truncated.status, 400);
  assert.ok(truncated.json.error.message);

  const noBoundary = await rawRequest(svc.url, {
    method: 'POST',
    path: '/api/images/generate',
    headers: { 'content-type': 'multipart/form-data' },
    body: 'garbage',
  });
  assert.equal(noBoundary.status, 400);

  const json = await svc.api('/api/images/generate', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
  assert.equal(json.status, 415);
});

test('the key never appears in answers or logs over a whole session', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = (record, index) =>
    index === 0 ? openaiImageAnswer() : { status: 401, json: { error: { message: `bad key ${KEY}`, code: 'invalid_api_key' } } };
  await svc.api('/api/provider-profiles');
  await svc.generate(openaiFields(profile.id));
  const failed = await svc.generate(openaiFields(profile.id, { maxRetries: 2 }));
  assert.equal(failed.status, 'failed');
  await svc.api(`/api/provider-profiles/${profile.id}`, {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ apiKey: 'sk-another-secret-999999999' }),
  });
  await svc.api('/api/provider-profiles');
  assert.ok(svc.answers.length >= 6);
  for (const text of [...svc.answers, ...svc.logs]) {
    assert.ok(!text.includes(KEY), `key leaked: ${text.slice(0, 200)}`);
    assert.ok(!text.includes('sk-another-secret'), `key leaked: ${text.slice(0, 200)}`);
  }
});
