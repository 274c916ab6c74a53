// Gemini image models through POST {baseUrl}/models/{model}:generateContent with x-goog-api-key.
// One image per call (candidateCount > 1 is rejected by the image models), so n images are n calls.
import { ProviderError } from '../errors.js';
import { NO_VALID_IMAGE, base64Buffers, checkBase64Image, droppedImageNote } from '../images.js';
import { textLength } from '../json-parts.js';
import { clipBytes, clipText } from '../redact.js';
import { geminiUsage, sumUsage } from '../usage.js';
import { apiRoot, errorFromResponse, parseJsonAnswer, sendRequest, withRetries } from './http-client.js';

export const DEFAULT_GEMINI_BASE_URL = 'https://generativelanguage.googleapis.com/v1beta';
const LABEL = 'Gemini';

// Gemini has no mask field: the mask goes as one more image after the references, introduced by this text.
export const MASK_INSTRUCTION =
  'The next image is an edit mask for image 1, with the same size. Change only the region that is transparent ' +
  '(or black) in the mask; keep everything under the opaque white part of the mask exactly as it is in image 1. ' +
  'Do not include the mask itself in the result.';

// The Pro model that corresponds to a profile's Flash image model.
const PRO_MODELS = new Map([
  ['gemini-3.1-flash-image', 'gemini-3-pro-image'],
  ['gemini-3.1-flash-image-preview', 'gemini-3-pro-image-preview'],
  ['gemini-2.5-flash-image', 'gemini-3-pro-image'],
  ['gemini-2.5-flash-image-preview', 'gemini-3-pro-image-preview'],
]);

export function geminiModelFor(profile, variant) {
  const model = String(profile.model ?? '').trim().replace(/^models\//, '');
  if (variant !== 'pro' || /-pro-/.test(model)) return model;
  if (PRO_MODELS.has(model)) return PRO_MODELS.get(model);
  // A relay prefix or an unknown version: keep the prefix and the suffix, swap the Flash core.
  const known = /^(.*?)gemini-[\d.]+-flash-image(.*)$/.exec(model);
  if (known) return `${known[1]}gemini-3-pro-image${known[2]}`;
  return model.replace(/flash/i, 'pro');
}

// "1k"/"2k"/"4k" go upper-case; "512" as is.
export const geminiImageSize = (resolution) => (/^\dk$/i.test(resolution) ? resolution.toUpperCase() : resolution);

function parseDuration(value) {
  const match = /^(\d+(?:\.\d+)?)s$/.exec(String(value ?? '').trim());
  return match ? Number(match[1]) * 1000 : null;
}

// {"error":{"code","message","status","details":[...]}} (sometimes wrapped in a list).
export function describeGeminiError(json) {
  const root = Array.isArray(json) ? json[0] : json;
  const error = root && typeof root === 'object' ? root.error : null;
  if (!error || typeof error !== 'object') {
    if (root && typeof root.message === 'string') return { message: root.message };
    return {};
  }
  const details = Array.isArray(error.details) ? error.details : [];
  let retryDelayMs = null;
  let quotaExhausted = false;
  for (const detail of details) {
    const type = String(detail?.['@type'] ?? '');
    if (type.endsWith('google.rpc.RetryInfo')) retryDelayMs = parseDuration(detail.retryDelay);
    if (type.endsWith('google.rpc.QuotaFailure')) {
      // A daily quota (or a quota of zero) will not come back within any sensible retry delay.
      const violations = Array.isArray(detail.violations) ? detail.violations : [];
      if (violations.some((v) => /PerDay/i.test(String(v?.quotaId ?? '')) || String(v?.quotaValue ?? '') === '0')) {
        quotaExhausted = true;
      }
    }
  }
  const message = typeof error.message === 'string' ? error.message.trim() : '';
  if (/limit: 0\b/.test(message)) quotaExhausted = true;
  return { message, code: typeof error.status === 'string' ? error.status : null, quotaExhausted, retryDelayMs };
}

// JSON request body built as buffers: reference images can be too large for one JS string.
function requestBody(request, imageSize) {
  const pieces = [Buffer.from(`{"contents":[{"role":"user","parts":[{"text":${JSON.stringify(request.prompt)}}`)];
  const inline = (image) => {
    pieces.push(Buffer.from(`,{"inlineData":{"mimeType":${JSON.stringify(image.mediaType)},"data":"`));
    pieces.push(...base64Buffers(Buffer.concat(image.parts, image.size)));
    pieces.push(Buffer.from('"}}'));
  };
  for (const image of request.images) inline(image);
  if (request.mask) {
    pieces.push(Buffer.from(`,{"text":${JSON.stringify(MASK_INSTRUCTION)}}`));
    inline(request.mask);
  }
  const generationConfig = {
    responseModalities: ['TEXT', 'IMAGE'],
    imageConfig: { aspectRatio: request.aspectRatio, imageSize },
  };
  pieces.push(Buffer.from(`]}],"generationConfig":${JSON.stringify(generationConfig)}}`));
  return pieces;
}

// Images of one answer, each checked (null for one that is not an image); a 200 without candidates
// or without an image part is a failure that names why.
export function imagesFromAnswer(json, secrets = []) {
  const candidates = Array.isArray(json?.candidates) ? json.candidates : [];
  if (candidates.length === 0) {
    const feedback = json?.promptFeedback ?? json?.prompt_feedback ?? {};
    const reason = feedback.blockReason ?? feedback.block_reason;
    const detail = feedback.blockReasonMessage ?? feedback.block_reason_message;
    if (reason) throw new ProviderError(`Gemini 拒绝了这个请求（blockReason: ${reason}${detail ? `，${detail}` : ''}）`, { code: 'blocked' });
    throw new ProviderError('Gemini 没有返回任何候选结果');
  }
  const images = [];
  const texts = [];
  let finishReason = null;
  let finishMessage = null;
  for (const candidate of candidates) {
    finishReason ??= candidate?.finishReason ?? candidate?.finish_reason ?? null;
    finishMessage ??= candidate?.finishMessage ?? candidate?.finish_message ?? null;
    const parts = Array.isArray(candidate?.content?.parts) ? candidate.content.parts : [];
    for (const part of parts) {
      if (!part || part.thought === true) continue;
      const data = part.inlineData ?? part.inline_data;
      if (data && textLength(data.data) > 0) {
        // The declared mimeType is not trusted: the type comes from the bytes.
        images.push(checkBase64Image(data.data));
      } else if (typeof part.text === 'string' && part.text.trim() !== '') {
        texts.push(part.text.trim());
      }
    }
  }
  if (images.length === 0) {
    const reasons = [finishReason && `finishReason: ${finishReason}`, finishMessage].filter(Boolean).join('，');
    const said = texts.length ? `：${clipText(texts.join(' '), 500, secrets)}` : '';
    throw new ProviderError(`Gemini 没有返回图片${reasons ? `（${reasons}）` : ''}${said}`, { code: 'no_image' });
  }
  return images;
}

export async function generateWithGemini({ profile, apiKey, request, signal, timeoutMs, retryPolicy, onRetry }) {
  const baseUrl = apiRoot(profile.baseUrl, { fallback: DEFAULT_GEMINI_BASE_URL, versionPath: '/v1beta' });
  const model = geminiModelFor(profile, request.variant);
  const url = `${baseUrl}/models/${encodeURIComponent(model)}:generateContent`;
  const body = requestBody(request, geminiImageSize(request.resolution));
  const headers = { 'x-goog-api-key': apiKey, 'content-type': 'application/json', accept: 'application/json' };

  const oneCall = async () => {
    const response = await withRetries(
      async () => {
        const answer = await sendRequest({ url, method: 'POST', headers, body, signal, timeoutMs, label: LABEL });
        if (answer.status < 200 || answer.status >= 300) throw errorFromResponse(answer, describeGeminiError, [apiKey]);
        return answer;
      },
      { maxRetries: request.maxRetries, signal, policy: retryPolicy, onRetry },
    );
    const json = parseJsonAnswer(response);
    if (!json || typeof json !== 'object') {
      throw new ProviderError(`Gemini 的回答不是 JSON：${clipBytes(response.chunks, 200, [apiKey])}`);
    }
    return { images: imagesFromAnswer(json, [apiKey]), usage: geminiUsage(json) };
  };

  // The n calls run side by side. Images that arrived are kept even when another call failed; the
  // job fails only when no call produced an image (with the first failed call's error). Returned
  // images that are not images are dropped with a note.
  const settled = await Promise.allSettled(Array.from({ length: request.n }, oneCall));
  if (signal?.aborted) throw settled.find((s) => s.status === 'rejected')?.reason ?? new ProviderError('任务已取消');
  const answered = settled.flatMap((s) => (s.status === 'fulfilled' ? [s.value] : []));
  const returned = answered.flatMap((call) => call.images);
  const images = returned.filter(Boolean);
  if (images.length === 0) {
    throw settled.find((s) => s.status === 'rejected')?.reason ?? new ProviderError(`Gemini ${NO_VALID_IMAGE}`, { code: 'no_image' });
  }
  const notes = returned.flatMap((image, index) => (image ? [] : [droppedImageNote(index + 1)]));
  // Usage of the calls that returned images; a failed call's answer carries none we could read.
  const usage = sumUsage(answered.map((call) => call.usage));
  return { images, notes: notes.length ? notes : undefined, model, usage: usage ?? undefined };
}
