// The one place where provider requests are sent, timed out and retried.
//
// node:http(s) directly rather than fetch: Node 20's fetch (undici) ends a request whose headers or
// body take longer than 5 minutes, and a 4K image can take longer than that to arrive. Here each
// attempt has one explicit deadline (`timeoutMs`, minutes) and nothing else cuts it short.
import http from 'node:http';
import https from 'node:https';
import zlib from 'node:zlib';
import { ProviderError, abortError } from '../errors.js';
import { parseJsonParts } from '../json-parts.js';
import { clipText, scrubSecrets } from '../redact.js';

const agents = {
  'http:': new http.Agent({ keepAlive: true, maxSockets: 16 }),
  'https:': new https.Agent({ keepAlive: true, maxSockets: 16 }),
};

export const DEFAULT_ATTEMPT_TIMEOUT_MS = 15 * 60 * 1000;
export const DEFAULT_MAX_RESPONSE_BYTES = 400 * 1024 * 1024;
const MAX_REDIRECTS = 5;

const RETRYABLE_STATUS = (status) => status === 408 || status === 409 || status === 429 || status >= 500;

// Backoff of the retry loop: about 0.5 s doubling per retry, capped, with jitter; a server's own
// delay (Retry-After, retry-after-ms, Gemini RetryInfo) wins but is capped as well.
export const DEFAULT_RETRY_POLICY = Object.freeze({
  baseDelayMs: 500,
  maxDelayMs: 8000,
  maxServerDelayMs: 60_000,
});

// An answer read whole, kept as the chunks it arrived in: a large image is never copied into one
// buffer here (see json-parts.js); `body` joins the chunks for the small answers that need it.
export class ProviderResponse {
  constructor(status, headers, chunks, length) {
    this.status = status;
    this.headers = headers;
    this.chunks = chunks;
    this.length = length;
    this.joined = null;
  }

  get body() {
    this.joined ??= Buffer.concat(this.chunks, this.length);
    return this.joined;
  }
}

/**
 * Sends one HTTP request and reads the whole answer.
 * `body` is a Buffer, a list of Buffers or null. Redirects are followed for GET only.
 * Resolves a ProviderResponse; rejects with ProviderError (retryable for connection
 * failures), an AbortError when `signal` aborts, or a non-retryable ProviderError on time-out.
 */
export function sendRequest({
  url,
  method = 'GET',
  headers = {},
  body = null,
  signal,
  timeoutMs = DEFAULT_ATTEMPT_TIMEOUT_MS,
  maxResponseBytes = DEFAULT_MAX_RESPONSE_BYTES,
  label = 'provider',
  redirects = 0,
}) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    let target;
    try {
      target = new URL(url);
    } catch {
      return reject(new ProviderError(`${label} 地址无效`));
    }
    const lib = target.protocol === 'https:' ? https : target.protocol === 'http:' ? http : null;
    if (!lib) return reject(new ProviderError(`${label} 地址必须是 http 或 https`));

    const chunks = Array.isArray(body) ? body : body ? [body] : [];
    const length = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
    const requestHeaders = { 'accept-encoding': 'gzip, deflate, br', ...headers };
    if (method !== 'GET' || length > 0) requestHeaders['content-length'] = String(length);

    let settled = false;
    let timer = null;
    const finish = (error, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      if (error) {
        req.destroy();
        reject(error);
      } else {
        resolve(value);
      }
    };
    const onAbort = () => finish(abortError());

    const req = lib.request(target, { method, headers: requestHeaders, agent: agents[target.protocol] });
    timer = setTimeout(() => {
      finish(new ProviderError(`${label} 请求超时（${Math.round(timeoutMs / 1000)} 秒内没有完成）`, { code: 'timeout' }));
    }, timeoutMs);
    signal?.addEventListener('abort', onAbort, { once: true });

    req.on('error', (error) => {
      finish(
        new ProviderError(`无法连接${label}（${target.host}）：${error.code || error.message}`, {
          code: 'connection',
          retryable: true,
        }),
      );
    });

    req.on('response', (res) => {
      const status = res.statusCode ?? 0;
      if (method === 'GET' && status >= 300 && status < 400 && res.headers.location) {
        res.resume();
        if (redirects >= MAX_REDIRECTS) {
          return finish(new ProviderError(`${label} 重定向次数过多`));
        }
        const next = new URL(res.headers.location, target).toString();
        clearTimeout(timer);
        settled = true;
        signal?.removeEventListener('abort', onAbort);
        sendRequest({ url: next, method, headers, body: null, signal, timeoutMs, maxResponseBytes, label, redirects: redirects + 1 }).then(
          resolve,
          reject,
        );
        return;
      }

      let stream = res;
      const encoding = String(res.headers['content-encoding'] ?? '').trim().toLowerCase();
      if (encoding === 'gzip' || encoding === 'x-gzip') stream = res.pipe(zlib.createGunzip());
      else if (encoding === 'deflate') stream = res.pipe(zlib.createInflate());
      else if (encoding === 'br') stream = res.pipe(zlib.createBrotliDecompress());

      const parts = [];
      let received = 0;
      stream.on('data', (chunk) => {
        received += chunk.length;
        if (received > maxResponseBytes) {
          finish(new ProviderError(`${label} 的回答过大（超过 ${Math.round(maxResponseBytes / 1048576)} MiB）`));
          return;
        }
        parts.push(chunk);
      });
      stream.on('end', () => finish(null, new ProviderResponse(status, res.headers, parts, received)));
      const onBroken = (error) =>
        finish(
          new ProviderError(`${label} 的回答中断（${error?.code || error?.message || 'aborted'}）`, {
            code: 'connection',
            retryable: true,
          }),
        );
      stream.on('error', onBroken);
      res.on('aborted', () => onBroken(new Error('aborted')));
    });

    req.cork(); // many buffers (a multipart body) leave in one writev
    for (const chunk of chunks) req.write(chunk);
    req.end();
  });
}

// The JSON of a successful answer, with long strings (images) left as LongText slices.
// Returns null when the answer is not JSON.
export function parseJsonAnswer(response) {
  try {
    return parseJsonParts(response.chunks);
  } catch {
    return null;
  }
}

export function parseJsonBody(response) {
  const text = response.body.toString('utf8');
  if (text.trim() === '') return { json: null, text };
  try {
    return { json: JSON.parse(text), text };
  } catch {
    return { json: null, text };
  }
}

// Delay asked for by the server: retry-after-ms (milliseconds), else Retry-After (seconds or a date).
export function serverRetryDelayMs(headers, now = Date.now()) {
  const ms = Number.parseFloat(headers?.['retry-after-ms']);
  if (Number.isFinite(ms) && ms >= 0) return ms;
  const value = headers?.['retry-after'];
  if (value === undefined) return null;
  const seconds = Number.parseFloat(value);
  if (Number.isFinite(seconds) && /^\s*\d+(\.\d+)?\s*$/.test(value)) return Math.max(0, seconds * 1000);
  const date = Date.parse(value);
  return Number.isFinite(date) ? Math.max(0, date - now) : null;
}

// A short text for an error answer whose body has no usable message (an HTML page from a proxy).
// Scrubbed as it came and again without its tags (a tag could split a secret), then cut.
export function fallbackErrorText(status, text, secrets = []) {
  const stripped = scrubSecrets(text, secrets)
    .replace(/<[^>]*>/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  const plain = clipText(stripped, 300, secrets);
  return plain ? `服务商返回 HTTP ${status}：${plain}` : `服务商返回 HTTP ${status}`;
}

/**
 * Turns a non-2xx answer into a ProviderError. `describe(json)` is the adapter's reader of its
 * provider's error body: {message, code, quotaExhausted, retryDelayMs}.
 */
export function errorFromResponse(response, describe, secrets) {
  const { json, text } = parseJsonBody(response);
  const info = (json && describe(json)) || {};
  const status = response.status;
  const message = info.message ? scrubSecrets(info.message, secrets) : fallbackErrorText(status, text, secrets);
  const neverRetry = info.code === 'moderation_blocked' || info.quotaExhausted === true;
  const serverDelay = serverRetryDelayMs(response.headers) ?? info.retryDelayMs ?? null;
  return new ProviderError(message, {
    status,
    code: info.code ?? null,
    retryable: !neverRetry && RETRYABLE_STATUS(status),
    retryAfterMs: serverDelay,
  });
}

export function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

export function retryDelayMs(retryIndex, error, policy = DEFAULT_RETRY_POLICY, random = Math.random) {
  if (error?.retryAfterMs != null) return Math.min(policy.maxServerDelayMs, error.retryAfterMs);
  const backoff = Math.min(policy.maxDelayMs, policy.baseDelayMs * 2 ** retryIndex);
  return backoff / 2 + random() * (backoff / 2);
}

/**
 * Runs `attempt()` and retries it up to `maxRetries` times while it fails with a retryable
 * ProviderError. `onRetry(error, delayMs, retryNumber)` is told before each wait.
 */
export async function withRetries(attempt, { maxRetries = 0, signal, policy = DEFAULT_RETRY_POLICY, onRetry } = {}) {
  for (let retry = 0; ; retry += 1) {
    try {
      return await attempt();
    } catch (error) {
      if (signal?.aborted) throw abortError();
      if (!(error instanceof ProviderError) || !error.retryable || retry >= maxRetries) throw error;
      const delay = retryDelayMs(retry, error, policy);
      onRetry?.(error, delay, retry + 1);
      await sleep(delay, signal);
    }
  }
}

export const trimTrailingSlashes = (value) => String(value ?? '').trim().replace(/\/+$/, '');

// The API root of a profile: its base address, or the provider's own when it is empty. A bare host
// ("https://api.openai.com") gets the provider's version path, which is what such an entry means.
export function apiRoot(baseUrl, { fallback, versionPath }) {
  const base = trimTrailingSlashes(baseUrl);
  if (base === '') return fallback;
  try {
    if (new URL(base).pathname === '/') return `${base}${versionPath}`;
  } catch {
    // checked when the profile was saved; use it as it is
  }
  return base;
}
