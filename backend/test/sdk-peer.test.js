// The peer check: the usage the service reads from an answer equals what the official SDKs
// (`openai`, `@google/genai`) parse from the very same bytes. Both talk to one fake provider on
// loopback that plays each answer of the shared table once to the service and once to the SDK.
// The SDKs hand the numbers over as they came (a string stays a string), so the reading below
// keeps, like the service, only whole counts of at least 0 within the safe range.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { GoogleGenAI } from '@google/genai';
import OpenAI from 'openai';
import { geminiFields, openaiFields, startFakeProvider, startService } from './helpers.js';
import { USAGE_CASES, answerFor } from './usage-answers.js';

const FIELDS = ['inputTokens', 'inputTextTokens', 'inputImageTokens', 'outputTokens', 'outputImageTokens', 'outputTextTokens', 'totalTokens'];
const count = (value) => (Number.isSafeInteger(value) && value >= 0 ? value : undefined);

function usageOf(fields) {
  const out = {};
  for (const name of FIELDS) if (count(fields[name]) !== undefined) out[name] = fields[name];
  return Object.keys(out).length ? out : undefined;
}

function summed(list) {
  const total = {};
  for (const usage of list.filter(Boolean)) {
    for (const name of FIELDS) if (usage[name] !== undefined) total[name] = (total[name] ?? 0) + usage[name];
  }
  return usageOf(total);
}

// openai: ImagesResponse.usage as the SDK types it.
function fromOpenAISdk(response) {
  const usage = response.usage;
  if (!usage || typeof usage !== 'object' || Array.isArray(usage)) return undefined;
  const input = usage.input_tokens_details && typeof usage.input_tokens_details === 'object' ? usage.input_tokens_details : {};
  const output = usage.output_tokens_details && typeof usage.output_tokens_details === 'object' ? usage.output_tokens_details : {};
  return usageOf({
    inputTokens: count(usage.input_tokens),
    inputTextTokens: Array.isArray(input) ? undefined : count(input.text_tokens),
    inputImageTokens: Array.isArray(input) ? undefined : count(input.image_tokens),
    outputTokens: count(usage.output_tokens),
    outputImageTokens: Array.isArray(output) ? undefined : count(output.image_tokens),
    outputTextTokens: Array.isArray(output) ? undefined : count(output.text_tokens),
    totalTokens: count(usage.total_tokens),
  });
}

// @google/genai: GenerateContentResponse.usageMetadata; thinking is billed as text output.
function fromGeminiSdk(response) {
  const meta = response.usageMetadata;
  if (!meta) return undefined;
  const modality = (list, name) => {
    if (!Array.isArray(list)) return undefined;
    const counts = list.filter((entry) => entry?.modality === name).map((entry) => count(entry.tokenCount)).filter((n) => n !== undefined);
    return counts.length ? counts.reduce((a, b) => a + b, 0) : undefined;
  };
  const thoughts = count(meta.thoughtsTokenCount);
  const candidates = count(meta.candidatesTokenCount);
  const outputText = modality(meta.candidatesTokensDetails, 'TEXT');
  return usageOf({
    inputTokens: count(meta.promptTokenCount),
    inputTextTokens: modality(meta.promptTokensDetails, 'TEXT'),
    inputImageTokens: modality(meta.promptTokensDetails, 'IMAGE'),
    outputTokens: candidates === undefined ? undefined : candidates + (thoughts ?? 0),
    outputImageTokens: modality(meta.candidatesTokensDetails, 'IMAGE'),
    outputTextTokens: outputText === undefined && thoughts === undefined ? undefined : (outputText ?? 0) + (thoughts ?? 0),
    totalTokens: count(meta.totalTokenCount),
  });
}

const returnedImage = (response) =>
  (response.candidates ?? []).some((candidate) => (candidate.content?.parts ?? []).some((part) => part.inlineData?.data && !part.thought));

// The usage the SDK reports for the job's calls: one call for OpenAI, n calls for Gemini summed
// over those that returned an image.
async function sdkUsage(testCase, providerUrl) {
  if (testCase.type === 'openai') {
    const client = new OpenAI({ apiKey: 'sk-peer-check', baseURL: `${providerUrl}/v1`, maxRetries: 0 });
    return fromOpenAISdk(await client.images.generate({ model: 'gpt-image-1', prompt: 'a red fox in snow', n: 1 }));
  }
  const ai = new GoogleGenAI({ apiKey: 'peer-check', httpOptions: { baseUrl: providerUrl, retryOptions: { attempts: 1 } } });
  const usages = [];
  for (let call = 0; call < (testCase.n ?? 1); call += 1) {
    const response = await ai.models.generateContent({ model: 'gemini-3.1-flash-image', contents: 'a watercolor lighthouse' }).catch(() => null);
    if (response && returnedImage(response)) usages.push(fromGeminiSdk(response));
  }
  return summed(usages);
}

for (const testCase of USAGE_CASES) {
  test(`the SDK reads what the service reads: ${testCase.name}`, async (t) => {
    const provider = await startFakeProvider(t);
    const svc = await startService(t);
    const profile = await svc.createProfile({
      name: 'peer',
      type: testCase.type,
      baseUrl: testCase.type === 'gemini' ? `${provider.url}/v1beta` : `${provider.url}/v1`,
      model: testCase.type === 'gemini' ? 'gemini-3.1-flash-image' : 'gpt-image-1',
      apiKey: 'peer-check-key-0123456789',
    });
    // Each party gets the case's answers in order, from the first.
    let first = 0;
    provider.respond = (record, index) => answerFor(testCase, index - first);
    const fields = (testCase.type === 'gemini' ? geminiFields : openaiFields)(profile.id, { n: testCase.n ?? 1 });
    const job = await svc.generate(fields);
    assert.equal(job.status, 'succeeded', job.error);
    first = provider.requests.length;

    const fromSdk = await sdkUsage(testCase, provider.url);
    assert.equal(provider.requests.length - first, testCase.calls.length, 'the SDK made the same calls');
    t.diagnostic(`service ${JSON.stringify(job.result.usage ?? null)} | SDK ${JSON.stringify(fromSdk ?? null)}`);
    assert.deepEqual(job.result.usage, fromSdk);
    assert.deepEqual(fromSdk, testCase.usage);
  });
}

// The names read above are the ones the SDKs declare, so a misspelt field cannot pass on both sides.
test('the usage fields read are those the SDKs declare', () => {
  const declared = (pkg, file) => fs.readFileSync(new URL(`../node_modules/${pkg}/${file}`, import.meta.url), 'utf8');
  const openaiTypes = declared('openai', 'resources/images.d.ts');
  const usageBlock = /namespace ImagesResponse \{[\s\S]*?\n\}/.exec(openaiTypes)?.[0] ?? '';
  for (const name of ['input_tokens:', 'input_tokens_details:', 'output_tokens:', 'output_tokens_details?:', 'total_tokens:', 'image_tokens:', 'text_tokens:']) {
    assert.ok(usageBlock.includes(name), `openai declares ${name}`);
  }
  const geminiTypes = declared('@google/genai', 'dist/genai.d.ts');
  const metaBlock = /class GenerateContentResponseUsageMetadata \{[\s\S]*?\n\}/.exec(geminiTypes)?.[0] ?? '';
  for (const name of ['promptTokenCount?:', 'candidatesTokenCount?:', 'thoughtsTokenCount?:', 'totalTokenCount?:', 'promptTokensDetails?:', 'candidatesTokensDetails?:']) {
    assert.ok(metaBlock.includes(name), `@google/genai declares ${name}`);
  }
  const modalityBlock = /interface ModalityTokenCount \{[\s\S]*?\n\}/.exec(geminiTypes)?.[0] ?? '';
  assert.ok(modalityBlock.includes('modality?:') && modalityBlock.includes('tokenCount?:'), 'ModalityTokenCount {modality, tokenCount}');
  assert.match(geminiTypes, /IMAGE = "IMAGE"/);
  assert.match(geminiTypes, /TEXT = "TEXT"/);
});
