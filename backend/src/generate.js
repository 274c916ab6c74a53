// The generate form → one checked generation request, and the run of its job.
import { HttpError, badRequest, isAbortError } from './errors.js';
import { scrubSecrets } from './redact.js';
import { generateWithGemini } from './providers/gemini.js';
import { generateWithOpenAI } from './providers/openai.js';

const ADAPTERS = { openai: generateWithOpenAI, gemini: generateWithGemini };

export const MAX_REFERENCE_IMAGES = { openai: 16, gemini: 14 };
const QUALITIES = ['auto', 'low', 'medium', 'high', 'xhigh', 'max', 'standard', 'hd'];
const ADB_QUALITIES = ['low', 'medium', 'high'];
const OUTPUT_FORMATS = ['png', 'jpeg', 'webp'];
const MODERATIONS = ['auto', 'low'];
const RESOLUTIONS = ['512', '1k', '2k', '4k'];
const INPUT_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif', 'image/heic', 'image/avif'];

function integerField(fields, name, { min, max, fallback }) {
  const raw = fields.get(name);
  if (raw === undefined || raw.trim() === '') {
    if (fallback === undefined) throw badRequest(`缺少字段 ${name}`);
    return fallback;
  }
  if (!/^-?\d+$/.test(raw.trim())) throw badRequest(`字段 ${name} 必须是整数`);
  const value = Number(raw.trim());
  if (value < min || value > max) throw badRequest(`字段 ${name} 必须在 ${min} 到 ${max} 之间`);
  return value;
}

function choiceField(fields, name, allowed, fallback) {
  const raw = fields.get(name);
  if (raw === undefined || raw.trim() === '') return fallback;
  const value = raw.trim().toLowerCase();
  if (!allowed.includes(value)) throw badRequest(`字段 ${name} 必须是 ${allowed.join('、')} 之一`);
  return value;
}

/**
 * Checks a form's text fields against the profile, before any file is read. Returns the request
 * the adapters take, still without its files: {prompt, n, maxRetries, images: [], mask: null, and
 * the provider's own parameters}.
 */
export function requestFromFields(fields, profile) {
  const prompt = fields.get('prompt') ?? '';
  if (prompt.trim() === '') throw badRequest('缺少提示词（prompt）');
  const request = {
    prompt,
    maxRetries: integerField(fields, 'maxRetries', { min: 0, max: 3, fallback: 1 }),
    n: integerField(fields, 'n', { min: 1, max: 10, fallback: 1 }),
    images: [],
    mask: null,
  };
  if (profile.type === 'gemini') {
    request.variant = choiceField(fields, 'variant', ['flash', 'pro'], 'flash');
    const ratio = (fields.get('aspectRatio') ?? '').trim() || '1:1';
    if (!/^\d{1,2}:\d{1,2}$/.test(ratio)) throw badRequest('字段 aspectRatio 必须是“宽:高”，例如 16:9');
    request.aspectRatio = ratio;
    request.resolution = choiceField(fields, 'resolution', RESOLUTIONS, '2k');
  } else {
    const size = (fields.get('size') ?? '').trim().toLowerCase() || 'auto';
    if (size !== 'auto' && !/^\d{2,5}x\d{2,5}$/.test(size)) throw badRequest('字段 size 必须是 auto 或“宽x高”，例如 1024x1024');
    request.size = size;
    const adb = profile.mode === 'adb';
    request.quality = choiceField(fields, 'quality', adb ? ADB_QUALITIES : QUALITIES, adb ? 'high' : 'auto');
    request.outputFormat = choiceField(fields, 'output_format', OUTPUT_FORMATS, 'png');
    request.moderation = choiceField(fields, 'moderation', MODERATIONS, 'auto');
    request.outputCompression =
      request.outputFormat === 'png' ? null : integerField(fields, 'output_compression', { min: 0, max: 100, fallback: null });
  }
  return request;
}

/** Adds a form's files (reference images and a mask) to the request, checked against the profile. */
export function addFormFiles(request, files, profile) {
  for (const file of files) {
    if (file.field !== 'images' && file.field !== 'mask') throw badRequest(`未知的文件字段 ${file.field}`);
    if (file.size === 0) throw badRequest(`文件 ${file.filename || file.field} 是空的`);
    if (file.field === 'mask') {
      if (request.mask) throw badRequest('最多只能有一个蒙版（mask）');
      if (file.mediaType !== 'image/png') throw badRequest('蒙版必须是 PNG 图片');
      request.mask = { mediaType: 'image/png', parts: file.parts, size: file.size };
    } else {
      if (!INPUT_TYPES.includes(file.mediaType)) throw badRequest(`参考图 ${file.filename || request.images.length + 1} 不是支持的图片格式`);
      request.images.push({ mediaType: file.mediaType, parts: file.parts, size: file.size });
    }
  }
  const maxImages = MAX_REFERENCE_IMAGES[profile.type];
  if (request.images.length > maxImages) throw badRequest(`参考图最多 ${maxImages} 张，收到 ${request.images.length} 张`);
  if (request.mask && request.images.length === 0) throw badRequest('蒙版需要至少一张参考图');
  return request;
}

// Looks the profile up for a form: 404 for an unknown one, 400 when it has no key yet.
export function profileForForm(fields, profiles) {
  const id = (fields.get('profileId') ?? '').trim();
  if (id === '') throw badRequest('缺少字段 profileId');
  const profile = profiles.get(id);
  if (!profile) throw new HttpError(404, `服务商配置不存在：${id}`);
  const apiKey = profiles.apiKeyOf(id);
  if (!apiKey) throw badRequest(`服务商配置「${profile.name}」还没有 API Key`);
  return { profile, apiKey };
}

// Texts a provider put into a result (revised prompts, notes) are shown, stored with the task and
// logged: none may carry a key back.
export function scrubResultTexts(result, secrets) {
  const scrubbed = { ...result };
  for (const field of ['revisedPrompts', 'notes']) {
    if (Array.isArray(result[field])) scrubbed[field] = result[field].map((text) => (typeof text === 'string' ? scrubSecrets(text, secrets) : text));
  }
  return scrubbed;
}

/** Runs a job to its end; never throws (the outcome is written into the job). */
export async function runJob({ job, jobs, profile, apiKey, request, options, log }) {
  const signal = job.controller.signal;
  const others = options.secrets ?? [];
  const secrets = () => [apiKey, ...(typeof others === 'function' ? others() : others)];
  jobs.start(job);
  const started = Date.now();
  const label = `job ${job.id} (${profile.type} ${profile.model}, n=${request.n}, images=${request.images.length}${request.mask ? ', mask' : ''})`;
  log.info(`${label} started`);
  try {
    const result = await ADAPTERS[profile.type]({
      profile,
      apiKey,
      request,
      signal,
      timeoutMs: options.attemptTimeoutMs,
      retryPolicy: options.retryPolicy,
      onRetry: (error, delayMs, retryNumber) => {
        job.retries += 1;
        log.warn(`${label} retry ${retryNumber}/${request.maxRetries} in ${Math.round(delayMs)} ms: ${scrubSecrets(error.message, secrets)}`);
      },
    });
    if (signal.aborted) return;
    jobs.succeed(job, scrubResultTexts(result, secrets));
    const usage = result.usage ? `, usage ${JSON.stringify(result.usage)}` : '';
    log.info(`${label} succeeded in ${Date.now() - started} ms with ${result.images.length} image(s)${usage}`);
    for (const note of result.notes ?? []) log.warn(`${label}: ${scrubSecrets(note, secrets)}`);
  } catch (error) {
    if (signal.aborted || isAbortError(error)) {
      log.info(`${label} cancelled after ${Date.now() - started} ms`);
      jobs.fail(job, '任务已取消');
      return;
    }
    const message = scrubSecrets(error?.message || '生成失败', secrets);
    jobs.fail(job, message);
    log.warn(`${label} failed in ${Date.now() - started} ms: ${message}`);
    if (!(error?.name === 'ProviderError')) log.error(`${label} internal error: ${scrubSecrets(error?.stack ?? error, secrets)}`);
  }
}
