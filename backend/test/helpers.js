// Shared test fixtures: the service on a real loopback socket, a scriptable fake provider that
// records what it receives, and small request helpers.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import busboy from 'busboy';
import { createService } from '../src/app.js';

// A real 1×1 PNG, a JPEG header and a WebP header: enough for the media-type sniffing.
export const PNG_1X1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);
export const JPEG_BYTES = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(64, 7)]);
export const WEBP_BYTES = Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(4), Buffer.from('WEBPVP8 '), Buffer.alloc(32, 1)]);
export const PNG_B64 = PNG_1X1.toString('base64');

export function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bls-backend-test-'));
  t?.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The run's token the test services are started with; requests carry it unless told otherwise.
export const TEST_TOKEN = 'a1'.repeat(32);
export const withToken = (headers = {}, token = TEST_TOKEN) => (token === null ? headers : { 'x-brushloom-token': token, ...headers });

// Fast retries for tests; the policy shape is the service's own.
export const FAST_RETRIES = { baseDelayMs: 5, maxDelayMs: 20, maxServerDelayMs: 2000 };

/**
 * Starts the service on 127.0.0.1:0. Every answer text and log line is kept for leak checks.
 * `api(path, init)` sends the run's token; `init.token` gives another one, or null for none.
 */
export async function startService(t, options = {}) {
  const dir = tempDir(t);
  const logs = [];
  const log = {
    info: (m) => logs.push(`info ${m}`),
    warn: (m) => logs.push(`warn ${m}`),
    error: (m) => logs.push(`error ${m}`),
  };
  const dbPath = options.dbPath ?? path.join(dir, 'backend.sqlite');
  const service = createService({ dbPath, log, retryPolicy: FAST_RETRIES, token: TEST_TOKEN, ...options });
  const address = await service.listen(0, '127.0.0.1');
  const url = `http://127.0.0.1:${address.port}`;
  const answers = [];
  const api = async (pathname, { token, ...init } = {}) => {
    const res = await fetch(url + pathname, { ...init, headers: withToken(init.headers, token) });
    const text = await res.text();
    answers.push(text);
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // not JSON: tests look at `text`
    }
    return { status: res.status, headers: res.headers, text, json };
  };
  const ctx = { url, service, logs, answers, api, dbPath, dir };
  ctx.createProfile = async (body) => {
    const res = await api('/api/provider-profiles', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (res.status !== 201) throw new Error(`profile creation failed: ${res.status} ${res.text}`);
    return res.json.profile;
  };
  ctx.submit = async (fields, files = []) => {
    const form = new FormData();
    for (const [name, value] of Object.entries(fields)) form.append(name, String(value));
    for (const file of files) form.append(file.field, new Blob([file.bytes], { type: file.type }), file.name);
    return api('/api/images/generate', { method: 'POST', body: form });
  };
  // Images come back as Base64 unless `images` is 'address' (the default answer).
  ctx.waitForJob = async (jobId, { timeoutMs = 10_000, images = 'base64' } = {}) => {
    const deadline = Date.now() + timeoutMs;
    const query = images === 'base64' ? '?images=base64' : '';
    for (;;) {
      const res = await api(`/api/images/jobs/${encodeURIComponent(jobId)}${query}`);
      if (res.status !== 200) return res;
      if (res.json.status === 'succeeded' || res.json.status === 'failed') return res;
      if (Date.now() > deadline) throw new Error(`job ${jobId} still ${res.json.status}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };
  // Submits and waits: the job's final state.
  ctx.generate = async (fields, files) => {
    const submitted = await ctx.submit(fields, files);
    if (submitted.status !== 202) throw new Error(`submit failed: ${submitted.status} ${submitted.text}`);
    return (await ctx.waitForJob(submitted.json.jobId)).json;
  };
  t.after(() => service.close());
  return ctx;
}

/** The fields the page sends for an OpenAI profile, in its order. */
export function openaiFields(profileId, overrides = {}) {
  return {
    profileId,
    maxRetries: 0,
    prompt: 'a red fox in snow',
    n: 1,
    size: '1024x1024',
    quality: 'high',
    output_format: 'png',
    moderation: 'low',
    ...overrides,
  };
}

/** The fields the page sends for a Gemini profile, in its order. */
export function geminiFields(profileId, overrides = {}) {
  return {
    profileId,
    maxRetries: 0,
    prompt: 'a watercolor lighthouse',
    n: 1,
    variant: 'flash',
    aspectRatio: '16:9',
    resolution: '2k',
    ...overrides,
  };
}

function parseMultipart(headers, body) {
  return new Promise((resolve, reject) => {
    const parts = [];
    const parser = busboy({ headers });
    parser.on('field', (name, value) => parts.push({ name, value }));
    parser.on('file', (name, stream, info) => {
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => parts.push({ name, filename: info.filename, mimeType: info.mimeType, bytes: Buffer.concat(chunks) }));
    });
    parser.on('close', () => resolve(parts));
    parser.on('error', reject);
    parser.end(body);
  });
}

/**
 * A fake provider on loopback. `provider.respond(record)` decides each answer: it returns
 * {status, json | body, headers, delayMs, splitAt, pauseMs} (`splitAt`: send the body in two pieces). Every request is recorded with its parsed body; a request
 * whose client went away before the answer is marked `aborted`.
 */
export async function startFakeProvider(t) {
  const requests = [];
  const provider = { requests, respond: () => ({ status: 500, json: { error: { message: 'no answer scripted' } } }) };
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    const record = { method: req.method, url: req.url, headers: req.headers, body, aborted: false, receivedAt: Date.now() };
    const type = String(req.headers['content-type'] ?? '');
    if (type.startsWith('application/json')) record.json = JSON.parse(body.toString('utf8'));
    if (type.startsWith('multipart/form-data')) record.parts = await parseMultipart(req.headers, body);
    requests.push(record);
    res.on('close', () => {
      if (!res.writableFinished) record.aborted = true;
    });
    let answer;
    try {
      answer = await provider.respond(record, requests.length - 1);
    } catch (error) {
      answer = { status: 500, json: { error: { message: String(error) } } };
    }
    if (answer.delayMs) {
      // A slow answer that ends early when the client goes away (a cancelled job).
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, answer.delayMs);
        res.on('close', () => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    if (res.destroyed) return;
    const payload = answer.body ?? Buffer.from(JSON.stringify(answer.json ?? {}));
    res.writeHead(answer.status ?? 200, { 'content-type': answer.contentType ?? 'application/json', ...answer.headers });
    if (answer.splitAt === undefined) return res.end(payload);
    // The answer in pieces: the bytes before `splitAt` are flushed, and the rest follows a pause.
    res.flushHeaders();
    res.write(payload.subarray(0, answer.splitAt));
    await new Promise((resolve) => setTimeout(resolve, answer.pauseMs ?? 30));
    if (!res.destroyed) res.end(payload.subarray(answer.splitAt));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  provider.url = `http://127.0.0.1:${server.address().port}`;
  t.after(
    () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  );
  return provider;
}

export const openaiImageAnswer = (count = 1, extra = {}) => ({
  status: 200,
  json: { created: 1, data: Array.from({ length: count }, () => ({ b64_json: PNG_B64, ...extra })) },
});

export const geminiImageAnswer = (extraParts = []) => ({
  status: 200,
  json: {
    candidates: [
      {
        content: { role: 'model', parts: [...extraParts, { inlineData: { mimeType: 'image/png', data: PNG_B64 } }] },
        finishReason: 'STOP',
      },
    ],
  },
});

/**
 * A raw HTTP request, for headers fetch will not let us set (Host) or bodies it would not send.
 * It carries the test token unless `token` is null.
 */
export function rawRequest(url, { method = 'GET', path: requestPath = '/', headers: given = {}, body, token } = {}) {
  const headers = withToken(given, token);
  const target = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: target.hostname, port: target.port, method, path: requestPath, headers, setHost: !('host' in headers) },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json = null;
          try {
            json = JSON.parse(text);
          } catch {
            // not JSON
          }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
      },
    );
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}
