// Uploads: the text fields are checked before any file is read, and all uploads together (and the
// jobs holding their files) stay within one byte budget.
import assert from 'node:assert/strict';
import http from 'node:http';
import { setTimeout as delay } from 'node:timers/promises';
import { test } from 'node:test';
import { PNG_1X1, openaiFields, openaiImageAnswer, startFakeProvider, startService, withToken } from './helpers.js';

const KEY = 'sk-uploads-key-0123456789abcdef';
const KiB = 1024;
const BOUNDARY = 'bls-test-boundary';

const fieldPart = (name, value) => `--${BOUNDARY}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`;
const filePart = (name, filename) =>
  `--${BOUNDARY}\r\nContent-Disposition: form-data; name="${name}"; filename="${filename}"\r\nContent-Type: image/png\r\n\r\n`;
const END = `\r\n--${BOUNDARY}--\r\n`;

/**
 * Starts a multipart upload of `fields` and one PNG of `fileBytes`, sending only its first
 * `sentBytes` of the file until `finish()`. `declared: false` sends it chunked, without a length.
 */
function openUpload(url, { fields, fileBytes, sentBytes = 1024, declared = true }) {
  const head = Buffer.from(Object.entries(fields).map(([name, value]) => fieldPart(name, value)).join('') + filePart('images', 'input-1.png'));
  // The file's bytes from `from` to `to`: a PNG head, then filler (never built whole).
  const file = (from, to) => Buffer.concat([PNG_1X1, Buffer.alloc(Math.max(0, to - PNG_1X1.length), 0x42)]).subarray(from, to);
  const tail = Buffer.from(END);
  const target = new URL(url);
  const headers = withToken({ 'content-type': `multipart/form-data; boundary=${BOUNDARY}` });
  if (declared) headers['content-length'] = String(head.length + fileBytes + tail.length);
  const req = http.request({ host: target.hostname, port: target.port, method: 'POST', path: '/api/images/generate', headers });
  const answer = new Promise((resolve, reject) => {
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, json: JSON.parse(Buffer.concat(chunks).toString('utf8')) }));
    });
    req.on('error', reject);
  });
  answer.catch(() => {});
  req.write(Buffer.concat([head, file(0, sentBytes)]));
  return {
    answer,
    finish: () => req.end(Buffer.concat([file(sentBytes, fileBytes), tail])),
    abort: () => req.destroy(),
  };
}

function within(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

async function setup(t, options) {
  const provider = await startFakeProvider(t);
  const svc = await startService(t, options);
  const profile = await svc.createProfile({ name: 'P', type: 'openai', baseUrl: provider.url, model: 'gpt-image-2', apiKey: KEY });
  return { provider, svc, profile };
}

test('the leading fields are checked before the files are read', async (t) => {
  const { provider, svc, profile } = await setup(t);
  const keyless = await svc.createProfile({ name: 'NoKey', type: 'openai', baseUrl: provider.url, model: 'gpt-image-2' });
  const cases = [
    [openaiFields('missing-profile'), 404, /配置不存在/],
    [openaiFields(keyless.id), 400, /API Key/],
    [{ prompt: 'x' }, 400, /profileId/],
    [openaiFields(profile.id, { prompt: ' ' }), 400, /prompt/],
    [openaiFields(profile.id, { n: 11 }), 400, /n/],
    [openaiFields(profile.id, { size: 'huge' }), 400, /size/],
  ];
  for (const [fields, status, message] of cases) {
    // 64 MiB announced, 1 KiB of it sent: the answer must not wait for the rest.
    const upload = openUpload(svc.url, { fields, fileBytes: 64 * KiB * KiB });
    const res = await within(upload.answer, 3000, JSON.stringify(fields));
    upload.abort();
    assert.equal(res.status, status, JSON.stringify(fields));
    assert.match(res.json.error.message, message);
    assert.equal(res.headers.connection, 'close');
  }
  assert.equal(provider.requests.length, 0);
});

test('a field after a file is refused', async (t) => {
  const { svc, profile } = await setup(t);
  const form = new FormData();
  for (const [name, value] of Object.entries(openaiFields(profile.id))) form.append(name, String(value));
  form.append('images', new Blob([PNG_1X1], { type: 'image/png' }), 'input-1.png');
  form.append('size', '512x512');
  const res = await svc.api('/api/images/generate', { method: 'POST', body: form });
  assert.equal(res.status, 400);
  assert.match(res.json.error.message, /size 必须放在文件之前/);
});

test('uploads in flight and the jobs holding them share one byte budget', async (t) => {
  const { provider, svc, profile } = await setup(t, { limits: { uploadsInFlightBytes: 256 * KiB } });
  provider.respond = () => ({ ...openaiImageAnswer(), delayMs: 400 });
  const fields = openaiFields(profile.id);
  const small = () => svc.submit(fields, [{ field: 'images', bytes: Buffer.concat([PNG_1X1, Buffer.alloc(100 * KiB)]), type: 'image/png', name: 'input-1.png' }]);

  // A declared 200 KiB upload holds its share from the start, before its bytes arrive.
  const first = openUpload(svc.url, { fields, fileBytes: 200 * KiB });
  await delay(50);
  const refused = await small();
  assert.equal(refused.status, 503);
  assert.match(refused.json.error.message, /正忙/);
  assert.equal(refused.headers.get('retry-after'), '5');

  // Still held while its job runs; given back when the job has ended.
  first.finish();
  const accepted = await within(first.answer, 3000, 'first upload');
  assert.equal(accepted.status, 202);
  assert.equal((await small()).status, 503);
  const done = await svc.waitForJob(accepted.json.jobId);
  assert.equal(done.json.status, 'succeeded');
  const second = await small();
  assert.equal(second.status, 202);
  await svc.waitForJob(second.json.jobId);

  // Without a declared length the bytes count as they arrive.
  const chunked = openUpload(svc.url, { fields, fileBytes: 300 * KiB, sentBytes: 300 * KiB, declared: false });
  chunked.finish();
  const over = await within(chunked.answer, 3000, 'chunked upload');
  assert.equal(over.status, 503);

  // A client that goes away mid-upload gives its share back.
  const gone = openUpload(svc.url, { fields, fileBytes: 200 * KiB });
  await delay(50);
  gone.abort();
  let status = 0;
  for (let tries = 0; tries < 40 && status !== 202; tries += 1) {
    await delay(25);
    const res = await small();
    status = res.status;
    if (status === 202) await svc.waitForJob(res.json.jobId);
  }
  assert.equal(status, 202);
});

test('an upload refused for its fields gives its share of the budget back', async (t) => {
  const { svc, profile } = await setup(t, { limits: { uploadsInFlightBytes: 256 * KiB } });
  for (let i = 0; i < 4; i += 1) {
    const upload = openUpload(svc.url, { fields: openaiFields('missing-profile'), fileBytes: 200 * KiB });
    assert.equal((await within(upload.answer, 3000, 'refused upload')).status, 404);
    upload.abort();
  }
  const accepted = await svc.submit(openaiFields(profile.id), [
    { field: 'images', bytes: Buffer.concat([PNG_1X1, Buffer.alloc(200 * KiB)]), type: 'image/png', name: 'input-1.png' },
  ]);
  assert.equal(accepted.status, 202);
  await svc.waitForJob(accepted.json.jobId);
});
