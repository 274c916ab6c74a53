import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MASK_INSTRUCTION, geminiModelFor } from '../src/providers/gemini.js';
import { JPEG_BYTES, PNG_1X1, PNG_B64, geminiFields, geminiImageAnswer, startFakeProvider, startService } from './helpers.js';

const KEY = 'AIzaSyTestGeminiKey_0123456789abcdefghij';

async function setup(t) {
  const provider = await startFakeProvider(t);
  const svc = await startService(t);
  const profile = await svc.createProfile({
    name: 'Gemini',
    type: 'gemini',
    baseUrl: `${provider.url}/v1beta`,
    model: 'gemini-3.1-flash-image',
    mode: 'normal',
    apiKey: KEY,
  });
  return { provider, svc, profile };
}

test('a request posts generateContent with the key header, parts and imageConfig', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => geminiImageAnswer();
  const job = await svc.generate(geminiFields(profile.id, { resolution: '4k', aspectRatio: '21:9' }), [
    { field: 'images', bytes: PNG_1X1, type: 'image/png', name: 'input-1.png' },
    { field: 'images', bytes: JPEG_BYTES, type: 'image/jpeg', name: 'input-2.jpeg' },
  ]);
  assert.equal(job.status, 'succeeded');
  assert.deepEqual(job.result.images, [{ base64: PNG_B64, mediaType: 'image/png' }]);

  const sent = provider.requests[0];
  assert.equal(sent.method, 'POST');
  assert.equal(sent.url, '/v1beta/models/gemini-3.1-flash-image:generateContent');
  assert.equal(sent.headers['x-goog-api-key'], KEY);
  assert.equal(sent.headers.authorization, undefined);
  assert.deepEqual(sent.json, {
    contents: [
      {
        role: 'user',
        parts: [
          { text: 'a watercolor lighthouse' },
          { inlineData: { mimeType: 'image/png', data: PNG_B64 } },
          { inlineData: { mimeType: 'image/jpeg', data: JPEG_BYTES.toString('base64') } },
        ],
      },
    ],
    generationConfig: { responseModalities: ['TEXT', 'IMAGE'], imageConfig: { aspectRatio: '21:9', imageSize: '4K' } },
  });
  assert.equal('candidateCount' in sent.json.generationConfig, false);
});

test('resolution 512 is sent as is, 1k upper-cased', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => geminiImageAnswer();
  await svc.generate(geminiFields(profile.id, { resolution: '512' }));
  await svc.generate(geminiFields(profile.id, { resolution: '1k' }));
  assert.equal(provider.requests[0].json.generationConfig.imageConfig.imageSize, '512');
  assert.equal(provider.requests[1].json.generationConfig.imageConfig.imageSize, '1K');
});

test('variant pro calls the Pro model that corresponds to the Flash model', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => geminiImageAnswer();
  await svc.generate(geminiFields(profile.id, { variant: 'pro' }));
  assert.equal(provider.requests[0].url, '/v1beta/models/gemini-3-pro-image:generateContent');
  assert.equal(geminiModelFor({ model: 'gemini-3.1-flash-image-preview' }, 'pro'), 'gemini-3-pro-image-preview');
  assert.equal(geminiModelFor({ model: 'gemini-3.1-flash-image' }, 'flash'), 'gemini-3.1-flash-image');
  assert.equal(geminiModelFor({ model: 'gemini-3-pro-image' }, 'pro'), 'gemini-3-pro-image');
});

test('n images take n calls, thought parts skipped and snake_case accepted', async (t) => {
  const { provider, svc, profile } = await setup(t);
  const thoughtImage = { inlineData: { mimeType: 'image/jpeg', data: JPEG_BYTES.toString('base64') }, thought: true };
  provider.respond = (record, index) =>
    index === 1
      ? { status: 200, json: { candidates: [{ content: { parts: [thoughtImage, { inline_data: { mime_type: 'image/png', data: PNG_B64 } }] } }] } }
      : geminiImageAnswer([thoughtImage, { text: 'Here is your image', thought: true }]);
  const job = await svc.generate(geminiFields(profile.id, { n: 3 }));
  assert.equal(job.status, 'succeeded');
  assert.equal(provider.requests.length, 3);
  assert.deepEqual(
    job.result.images.map((i) => i.mediaType),
    ['image/png', 'image/png', 'image/png'],
  );
});

test('a blocked prompt fails with the block reason', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({ status: 200, json: { promptFeedback: { blockReason: 'PROHIBITED_CONTENT' } } });
  const job = await svc.generate(geminiFields(profile.id, { maxRetries: 2 }));
  assert.equal(job.status, 'failed');
  assert.match(job.error, /blockReason: PROHIBITED_CONTENT/);
  assert.equal(provider.requests.length, 1);
});

test('an answer without an image part fails naming the finish reason and the text', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({
    status: 200,
    json: { candidates: [{ content: { parts: [{ text: 'I cannot draw that.' }] }, finishReason: 'IMAGE_SAFETY' }] },
  });
  const job = await svc.generate(geminiFields(profile.id));
  assert.equal(job.status, 'failed');
  assert.match(job.error, /没有返回图片/);
  assert.match(job.error, /finishReason: IMAGE_SAFETY/);
  assert.match(job.error, /I cannot draw that\./);
});

test('the mask goes as an extra image after an instruction', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => geminiImageAnswer();
  const maskBytes = Buffer.concat([PNG_1X1, Buffer.from('mask')]);
  await svc.generate(geminiFields(profile.id), [
    { field: 'images', bytes: JPEG_BYTES, type: 'image/jpeg', name: 'input-1.jpeg' },
    { field: 'mask', bytes: maskBytes, type: 'image/png', name: 'mask.png' },
  ]);
  const parts = provider.requests[0].json.contents[0].parts;
  assert.equal(parts.length, 4);
  assert.deepEqual(parts[1], { inlineData: { mimeType: 'image/jpeg', data: JPEG_BYTES.toString('base64') } });
  assert.deepEqual(parts[2], { text: MASK_INSTRUCTION });
  assert.match(parts[2].text, /transparent/);
  assert.deepEqual(parts[3], { inlineData: { mimeType: 'image/png', data: maskBytes.toString('base64') } });
});

test('a 429 with RetryInfo waits the given delay, then succeeds', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = (record, index) =>
    index === 0
      ? {
          status: 429,
          json: {
            error: {
              code: 429,
              message: 'Resource has been exhausted (e.g. check quota).',
              status: 'RESOURCE_EXHAUSTED',
              details: [{ '@type': 'type.googleapis.com/google.rpc.RetryInfo', retryDelay: '0.4s' }],
            },
          },
        }
      : geminiImageAnswer();
  const job = await svc.generate(geminiFields(profile.id, { maxRetries: 1 }));
  assert.equal(job.status, 'succeeded');
  const waited = provider.requests[1].receivedAt - provider.requests[0].receivedAt;
  assert.ok(waited >= 380, `waited ${waited} ms`);
});

test('a daily quota exhaustion is not retried and its message passed on', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({
    status: 429,
    json: {
      error: {
        code: 429,
        message: 'You exceeded your current quota, please check your plan and billing details.',
        status: 'RESOURCE_EXHAUSTED',
        details: [
          {
            '@type': 'type.googleapis.com/google.rpc.QuotaFailure',
            violations: [{ quotaMetric: 'generativelanguage.googleapis.com/generate_requests', quotaId: 'GenerateRequestsPerDayPerProjectPerModel' }],
          },
          { '@type': 'type.googleapis.com/google.rpc.RetryInfo', retryDelay: '20s' },
        ],
      },
    },
  });
  const job = await svc.generate(geminiFields(profile.id, { maxRetries: 3 }));
  assert.equal(job.status, 'failed');
  assert.equal(job.error, 'You exceeded your current quota, please check your plan and billing details.');
  assert.equal(provider.requests.length, 1);
});

test('a Gemini error body passes its message on', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = () => ({
    status: 400,
    json: { error: { code: 400, message: 'API key not valid. Please pass a valid API key.', status: 'INVALID_ARGUMENT' } },
  });
  const job = await svc.generate(geminiFields(profile.id));
  assert.equal(job.error, 'API key not valid. Please pass a valid API key.');
  for (const text of [...svc.answers, ...svc.logs]) assert.ok(!text.includes(KEY));
});

test('more than 14 reference images are refused for Gemini', async (t) => {
  const { svc, profile } = await setup(t);
  const files = Array.from({ length: 15 }, (_, i) => ({ field: 'images', bytes: PNG_1X1, type: 'image/png', name: `input-${i + 1}.png` }));
  const res = await svc.submit(geminiFields(profile.id), files);
  assert.equal(res.status, 400);
  assert.match(res.json.error.message, /14/);
});

test('a large image and a large reference image pass through whole', async (t) => {
  const { provider, svc, profile } = await setup(t);
  const large = Buffer.concat([JPEG_BYTES, Buffer.alloc(2 * 1024 * 1024, 0x5a)]);
  provider.respond = () => ({
    status: 200,
    json: { candidates: [{ content: { parts: [{ text: 'done' }, { inlineData: { mimeType: 'image/jpeg', data: large.toString('base64') } }] } }] },
  });
  const job = await svc.generate(geminiFields(profile.id), [{ field: 'images', bytes: large, type: 'image/jpeg', name: 'input-1.jpeg' }]);
  assert.equal(job.status, 'succeeded');
  assert.deepEqual(job.result.images, [{ base64: large.toString('base64'), mediaType: 'image/jpeg' }]);
  assert.equal(provider.requests[0].json.contents[0].parts[1].inlineData.data, large.toString('base64'));
});

test('images of the calls that succeeded are kept when another call fails', async (t) => {
  const { provider, svc, profile } = await setup(t);
  provider.respond = (record, index) =>
    index === 0 ? { status: 400, json: { error: { code: 400, message: 'Unable to process input image.', status: 'INVALID_ARGUMENT' } } } : geminiImageAnswer();
  const job = await svc.generate(geminiFields(profile.id, { n: 2 }));
  assert.equal(job.status, 'succeeded');
  assert.equal(job.result.images.length, 1);

  provider.respond = () => ({ status: 400, json: { error: { code: 400, message: 'Unable to process input image.', status: 'INVALID_ARGUMENT' } } });
  const failed = await svc.generate(geminiFields(profile.id, { n: 2 }));
  assert.equal(failed.status, 'failed');
  assert.equal(failed.error, 'Unable to process input image.');
});

test('a base address without a path gets /v1beta', async (t) => {
  const { provider, svc } = await setup(t);
  const bare = await svc.createProfile({ name: 'Bare', type: 'gemini', baseUrl: provider.url, model: 'gemini-3.1-flash-image', apiKey: KEY });
  provider.respond = () => geminiImageAnswer();
  await svc.generate(geminiFields(bare.id));
  assert.equal(provider.requests[0].url, '/v1beta/models/gemini-3.1-flash-image:generateContent');
});
