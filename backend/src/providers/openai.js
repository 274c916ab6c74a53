// OpenAI-compatible images API (shapes checked against the official OpenAPI description):
// POST {baseUrl}/images/generations (JSON) without reference images, POST {baseUrl}/images/edits
// (multipart, one `image[]` part per reference image, `mask` for the first) with them.
// GPT image models answer `data[].b64_json`; compatible relays may answer `data[].url` instead.
import { randomBytes } from 'node:crypto';
import { ProviderError } from '../errors.js';
import { NO_VALID_IMAGE, checkBase64Image, checkImageBytes, droppedImageNote, extensionFor, parseDataUrl } from '../images.js';
import { textLength } from '../json-parts.js';
import { clipBytes, scrubSecrets } from '../redact.js';
import { openaiUsage } from '../usage.js';
import { apiRoot, errorFromResponse, parseJsonAnswer, sendRequest, withRetries } from './http-client.js';

export const DEFAULT_OPENAI_BASE_URL = 'https://api.openai.com/v1';
const LABEL = '服务商';

// Mode "adb": the quality picks the model, named model id + "-" + quality.
export function openaiModelFor(profile, quality) {
  return profile.mode === 'adb' ? `${profile.model}-${quality}` : profile.model;
}

// {"error":{"message","type","param","code"}}; a quota-exhausted 429 must not be retried.
export function describeOpenAIError(json) {
  const error = json && typeof json === 'object' ? json.error : null;
  if (error && typeof error === 'object') {
    const code = typeof error.code === 'string' ? error.code : null;
    const type = typeof error.type === 'string' ? error.type : null;
    const quotaExhausted = [code, type].some((value) => value && /insufficient[_ ]?(user[_ ]?)?quota|billing_hard_limit/i.test(value));
    return { message: typeof error.message === 'string' ? error.message.trim() : '', code, quotaExhausted };
  }
  if (typeof error === 'string') return { message: error };
  if (json && typeof json.message === 'string') return { message: json.message };
  if (json && typeof json.detail === 'string') return { message: json.detail };
  return {};
}

function generationsBody(request, model) {
  const body = {
    model,
    prompt: request.prompt,
    n: request.n,
    size: request.size,
    quality: request.quality,
    output_format: request.outputFormat,
  };
  if (request.outputCompression !== null && request.outputFormat !== 'png') body.output_compression = request.outputCompression;
  body.moderation = request.moderation;
  return Buffer.from(JSON.stringify(body));
}

// multipart/form-data for /images/edits. The edit schema has no `moderation`: it is not sent.
function editsBody(request, model) {
  const boundary = `----brushloom${randomBytes(12).toString('hex')}`;
  const parts = [];
  const field = (name, value) => {
    parts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`));
  };
  const file = (name, filename, mediaType, content) => {
    parts.push(
      Buffer.from(
        `--${boundary}\r\nContent-Disposition: form-data; name="${name}"; filename="${filename}"\r\nContent-Type: ${mediaType}\r\n\r\n`,
      ),
      ...content,
      Buffer.from('\r\n'),
    );
  };
  field('model', model);
  field('prompt', request.prompt);
  field('n', String(request.n));
  field('size', request.size);
  field('quality', request.quality);
  field('output_format', request.outputFormat);
  if (request.outputCompression !== null && request.outputFormat !== 'png') {
    field('output_compression', String(request.outputCompression));
  }
  request.images.forEach((image, index) => {
    file('image[]', `image-${index + 1}.${extensionFor(image.mediaType)}`, image.mediaType, image.parts);
  });
  if (request.mask) file('mask', 'mask.png', 'image/png', request.mask.parts);
  parts.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: parts, contentType: `multipart/form-data; boundary=${boundary}` };
}

// A `url` entry: a data URL is decoded, anything else fetched (without the key: the address may
// belong to another host than the provider). Null when what it holds is no image.
async function imageFromUrl(url, { signal, timeoutMs, maxRetries, retryPolicy, onRetry }) {
  if (/^data:/i.test(url)) {
    const parsed = parseDataUrl(url);
    return parsed ? checkBase64Image(parsed.base64) : null;
  }
  if (!/^https?:\/\//i.test(url)) throw new ProviderError('服务商返回的图片地址无效');
  const response = await withRetries(
    async () => {
      const answer = await sendRequest({ url, method: 'GET', headers: { accept: 'image/*' }, signal, timeoutMs, label: '图片地址' });
      if (answer.status < 200 || answer.status >= 300) {
        throw errorFromResponse(answer, () => ({ message: `下载生成的图片失败：HTTP ${answer.status}` }), []);
      }
      return answer;
    },
    { maxRetries, signal, policy: retryPolicy, onRetry },
  );
  const bytes = response.body;
  if (bytes.length === 0) throw new ProviderError('下载生成的图片失败：内容为空');
  return checkImageBytes(bytes);
}

export async function generateWithOpenAI({ profile, apiKey, request, signal, timeoutMs, retryPolicy, onRetry }) {
  const baseUrl = apiRoot(profile.baseUrl, { fallback: DEFAULT_OPENAI_BASE_URL, versionPath: '/v1' });
  const model = openaiModelFor(profile, request.quality);
  const edit = request.images.length > 0;
  const headers = { authorization: `Bearer ${apiKey}`, accept: 'application/json' };
  let body;
  if (edit) {
    const form = editsBody(request, model);
    body = form.body;
    headers['content-type'] = form.contentType;
  } else {
    body = generationsBody(request, model);
    headers['content-type'] = 'application/json';
  }
  const url = `${baseUrl}/images/${edit ? 'edits' : 'generations'}`;

  const response = await withRetries(
    async () => {
      const answer = await sendRequest({ url, method: 'POST', headers, body, signal, timeoutMs, label: LABEL });
      if (answer.status < 200 || answer.status >= 300) throw errorFromResponse(answer, describeOpenAIError, [apiKey]);
      return answer;
    },
    { maxRetries: request.maxRetries, signal, policy: retryPolicy, onRetry },
  );

  const json = parseJsonAnswer(response);
  if (!json || typeof json !== 'object') {
    throw new ProviderError(`服务商的回答不是 JSON：${clipBytes(response.chunks, 200, [apiKey])}`);
  }
  if (json.error) {
    // Some relays answer 200 with an error body.
    throw new ProviderError(scrubSecrets(describeOpenAIError(json).message || '服务商返回了错误', [apiKey]));
  }
  // Every returned image is checked: one that is not an image is dropped with a note, and an answer
  // without a single image is a failure, not a success with a broken picture.
  const data = Array.isArray(json.data) ? json.data : [];
  const images = [];
  const revisedPrompts = [];
  const notes = [];
  let returned = 0;
  for (const item of data) {
    if (!item || typeof item !== 'object') continue;
    let image;
    if (textLength(item.b64_json) > 0) {
      image = checkBase64Image(item.b64_json);
    } else if (typeof item.url === 'string' && item.url !== '') {
      image = await imageFromUrl(item.url, { signal, timeoutMs, maxRetries: request.maxRetries, retryPolicy, onRetry });
    } else {
      continue;
    }
    returned += 1;
    if (!image) {
      notes.push(droppedImageNote(returned));
      continue;
    }
    images.push(image);
    revisedPrompts.push(typeof item.revised_prompt === 'string' ? scrubSecrets(item.revised_prompt, [apiKey]) : '');
  }
  if (returned === 0) throw new ProviderError('服务商没有返回图片');
  if (images.length === 0) throw new ProviderError(`服务商${NO_VALID_IMAGE}`, { code: 'no_image' });
  return {
    images,
    revisedPrompts: revisedPrompts.some((text) => text !== '') ? revisedPrompts : undefined,
    notes: notes.length ? notes : undefined,
    model,
    usage: openaiUsage(json) ?? undefined,
  };
}
