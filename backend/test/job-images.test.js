import assert from 'node:assert/strict';
import { test } from 'node:test';
import { JPEG_BYTES, PNG_1X1, PNG_B64, openaiFields, startFakeProvider, startService, withToken } from './helpers.js';

async function setup(t, serviceOptions = {}) {
  const provider = await startFakeProvider(t);
  const svc = await startService(t, serviceOptions);
  const profile = await svc.createProfile({
    name: 'Relay',
    type: 'openai',
    baseUrl: `${provider.url}/v1/`,
    model: 'gpt-image-2',
    mode: 'normal',
    apiKey: 'sk-test-images-0123456789',
  });
  return { provider, svc, profile };
}

// A PNG of a few megabytes, so that the provider's answer arrives in many pieces; its length is
// not a multiple of 3, so its Base64 ends in padding.
const LARGE_PNG = Buffer.concat([PNG_1X1, Buffer.alloc(3 * 1024 * 1024 + 1, 0xab)]);

async function finishedJob(t, images, serviceOptions) {
  const { provider, svc, profile } = await setup(t, serviceOptions);
  provider.respond = () => ({ status: 200, json: { data: images.map((bytes) => ({ b64_json: bytes.toString('base64') })) } });
  const submitted = await svc.submit(openaiFields(profile.id, { n: images.length }));
  const job = await svc.waitForJob(submitted.json.jobId, { images: 'address' });
  assert.equal(job.json.status, 'succeeded', job.text);
  return { svc, jobId: submitted.json.jobId, job: job.json };
}

async function bytesAt(svc, url, init = {}) {
  const res = await fetch(svc.url + url, { ...init, headers: withToken(init.headers, init.token) });
  return { status: res.status, type: res.headers.get('content-type'), bytes: Buffer.from(await res.arrayBuffer()) };
}

test('a job answers where its images are, and each address gives the bytes the provider sent', async (t) => {
  const jpeg = Buffer.concat([JPEG_BYTES, Buffer.from([1, 2])]);
  const { svc, jobId, job } = await finishedJob(t, [LARGE_PNG, jpeg]);
  const base = `/api/images/jobs/${encodeURIComponent(jobId)}/images/`;
  assert.deepEqual(job.result.images, [
    { mediaType: 'image/png', url: `${base}0`, size: LARGE_PNG.length },
    { mediaType: 'image/jpeg', url: `${base}1`, size: jpeg.length },
  ]);
  assert.ok(!svc.answers.some((text) => text.includes(PNG_B64.slice(0, 40))), 'no Base64 in the default answer');

  for (const [index, expected, type] of [[0, LARGE_PNG, 'image/png'], [1, jpeg, 'image/jpeg']]) {
    const got = await bytesAt(svc, job.result.images[index].url);
    assert.equal(got.status, 200);
    assert.equal(got.type, type);
    assert.ok(got.bytes.equals(expected), `image ${index} differs`);
  }

  // Asked for, the answer has the original shape.
  const withBase64 = await svc.api(`/api/images/jobs/${encodeURIComponent(jobId)}?images=base64`);
  assert.deepEqual(withBase64.json.result.images, [
    { base64: LARGE_PNG.toString('base64'), mediaType: 'image/png' },
    { base64: jpeg.toString('base64'), mediaType: 'image/jpeg' },
  ]);
});

test('image addresses follow the rules of every route, and unknown ones are 404', async (t) => {
  const { svc, jobId } = await finishedJob(t, [PNG_1X1]);
  const base = `/api/images/jobs/${encodeURIComponent(jobId)}/images/`;
  const cases = [
    ['without the token', `${base}0`, { token: null }, 401],
    ['with another token', `${base}0`, { token: 'b2'.repeat(32) }, 401],
    ['from another origin', `${base}0`, { headers: { origin: 'https://evil.example' } }, 403],
    ['an unknown job', '/api/images/jobs/no-such-job/images/0', {}, 404],
    ['an index past the end', `${base}1`, {}, 404],
    ['a negative index', `${base}-1`, {}, 404],
    ['a padded index', `${base}00`, {}, 404],
    ['not a number', `${base}first`, {}, 404],
    ['a fraction', `${base}0.5`, {}, 404],
  ];
  for (const [name, url, init, status] of cases) {
    const got = await bytesAt(svc, url, init);
    assert.equal(got.status, status, name);
    assert.ok(!got.bytes.equals(PNG_1X1), `${name}: no image bytes`);
  }
  const posted = await bytesAt(svc, `${base}0`, { method: 'POST' });
  assert.equal(posted.status, 405);
  // The app's own origin may read it.
  const own = await bytesAt(svc, `${base}0`, { headers: { origin: 'brushloom://localhost' } });
  assert.equal(own.status, 200);
  assert.ok(own.bytes.equals(PNG_1X1));
});

test('the images go with their job when it is deleted or expires', async (t) => {
  {
    const { svc, jobId, job } = await finishedJob(t, [PNG_1X1]);
    assert.equal((await svc.api(`/api/images/jobs/${encodeURIComponent(jobId)}`, { method: 'DELETE' })).status, 200);
    assert.equal((await bytesAt(svc, job.result.images[0].url)).status, 404);
    assert.equal(svc.service.jobs.jobs.size, 0);
  }
  {
    let clock = 1_000_000;
    const { svc, job } = await finishedJob(t, [PNG_1X1], { now: () => clock, jobTtlMs: 60_000 });
    assert.equal((await bytesAt(svc, job.result.images[0].url)).status, 200);
    clock += 60_000;
    assert.equal((await bytesAt(svc, job.result.images[0].url)).status, 404);
    assert.equal(svc.service.jobs.jobs.size, 0);
  }
});
