import assert from 'node:assert/strict';
import { test } from 'node:test';
import { JPEG_BYTES, PNG_B64, geminiFields, openaiFields, startFakeProvider, startService } from './helpers.js';
import { USAGE_CASES, answerFor } from './usage-answers.js';

async function setup(t, type, profile = {}) {
  const provider = await startFakeProvider(t);
  const svc = await startService(t);
  const created = await svc.createProfile({
    name: type,
    type,
    baseUrl: type === 'gemini' ? `${provider.url}/v1beta` : `${provider.url}/v1`,
    model: type === 'gemini' ? 'gemini-3.1-flash-image' : 'gpt-image-1',
    mode: 'normal',
    apiKey: type === 'gemini' ? 'AIzaSyUsageTestKey_0123456789abcdefghijk' : 'sk-usage-test-0123456789abcdef',
    ...profile,
  });
  const fields = (overrides) => (type === 'gemini' ? geminiFields : openaiFields)(created.id, overrides);
  return { provider, svc, fields };
}

for (const testCase of USAGE_CASES) {
  test(`usage of a job: ${testCase.name}`, async (t) => {
    const { provider, svc, fields } = await setup(t, testCase.type);
    provider.respond = (record, index) => answerFor(testCase, index);
    const job = await svc.generate(fields({ n: testCase.n ?? 1 }));
    assert.equal(job.status, 'succeeded', job.error);
    assert.equal(provider.requests.length, testCase.calls.length);
    if (testCase.usage === undefined) {
      assert.equal('usage' in job.result, false, JSON.stringify(job.result.usage));
    } else {
      assert.deepEqual(job.result.usage, testCase.usage);
    }
    // Whatever the counts, the images are those of the answers.
    assert.ok(job.result.images.every((image) => image.base64 === PNG_B64));
  });
}

test('usage beside a large image is read from the answer the image is sliced from', async (t) => {
  const { provider, svc, fields } = await setup(t, 'openai');
  const large = Buffer.concat([JPEG_BYTES, Buffer.alloc(256 * 1024, 0x41)]).toString('base64');
  // The usage comes after the long string, split across the chunks it arrives in.
  const body = Buffer.from(`{"data":[{"b64_json":"${large}"}],"usage":{"input_tokens":31,"output_tokens":1584,"total_tokens":1615}}`);
  provider.respond = () => ({ status: 200, body, splitAt: body.length - 30 });
  const job = await svc.generate(fields());
  assert.equal(job.status, 'succeeded', job.error);
  assert.equal(job.result.images[0].base64, large);
  assert.deepEqual(job.result.usage, { inputTokens: 31, outputTokens: 1584, totalTokens: 1615 });
});

test('an answer whose images were all dropped fails and reports no usage', async (t) => {
  const { provider, svc, fields } = await setup(t, 'openai');
  provider.respond = () => ({
    status: 200,
    json: { data: [{ b64_json: Buffer.from('not an image').toString('base64') }], usage: { input_tokens: 5, output_tokens: 272, total_tokens: 277 } },
  });
  const job = await svc.generate(fields());
  assert.equal(job.status, 'failed');
  assert.equal(job.result, undefined);
});

test('the result names the model the provider was asked for, which the prices are looked up by', async (t) => {
  const openai = await setup(t, 'openai', { model: 'gpt-image-x', mode: 'adb' });
  openai.provider.respond = () => ({ status: 200, json: { data: [{ b64_json: PNG_B64 }] } });
  assert.equal((await openai.svc.generate(openai.fields({ quality: 'medium' }))).result.model, 'gpt-image-x-medium');

  const gemini = await setup(t, 'gemini');
  gemini.provider.respond = () => answerFor(USAGE_CASES.find((c) => c.type === 'gemini'), 0);
  assert.equal((await gemini.svc.generate(gemini.fields({ variant: 'flash' }))).result.model, 'gemini-3.1-flash-image');
  assert.equal((await gemini.svc.generate(gemini.fields({ variant: 'pro' }))).result.model, 'gemini-3-pro-image');
});

test('the job log line states the usage in numbers only', async (t) => {
  const { provider, svc, fields } = await setup(t, 'openai');
  provider.respond = (record, index) => answerFor(USAGE_CASES[0], index);
  await svc.generate(fields());
  const line = svc.logs.find((entry) => entry.includes('succeeded in'));
  assert.match(line, /with 1 image\(s\), usage \{"inputTokens":70,"inputTextTokens":42,"inputImageTokens":28,"outputTokens":4160,"totalTokens":4230\}$/);
});
