// The service's HTTP interface: routes, the safety checks in front of them, and one `run` that
// always answers (JSON error bodies with `error.message`, caching disabled).
import http from 'node:http';
import { ByteBudget, DEFAULT_LIMITS, readJsonBody, readMultipartForm } from './body.js';
import { HttpError, notFound } from './errors.js';
import { addFormFiles, profileForForm, requestFromFields, runJob } from './generate.js';
import { decodeBase64Parts } from './images.js';
import { DEFAULT_JOB_TTL_MS, JobStore } from './jobs.js';
import { createLogger, scrubbingLogger } from './log.js';
import { ProfileStore, parseProfileBody } from './profiles.js';
import { scrubSecrets } from './redact.js';
import { DEFAULT_ATTEMPT_TIMEOUT_MS, DEFAULT_RETRY_POLICY } from './providers/http-client.js';
import { TOKEN_HEADER, allowedOrigins, corsHeaders, isAllowedHostHeader, tokenChecker } from './security.js';

const BASE_HEADERS = {
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
};

// `body` is a value to serialise, or {parts, length} already serialised (a job answer).
// Bytes of another type carry their own `contentType`.
function send(res, status, body, headers = {}) {
  if (res.headersSent || res.writableEnded) return;
  const { parts, length, contentType } = Array.isArray(body?.parts) ? body : { parts: [Buffer.from(JSON.stringify(body))] };
  res.writeHead(status, {
    ...BASE_HEADERS,
    ...res.extraHeaders,
    ...headers,
    'content-type': contentType ?? 'application/json; charset=utf-8',
    'content-length': length ?? parts[0].length,
  });
  res.cork();
  for (const part of parts) res.write(part);
  res.end();
}

const errorBody = (message) => ({ error: { message } });

function decodeId(raw) {
  try {
    const id = decodeURIComponent(raw);
    if (id === '' || id.length > 200) throw new Error('bad id');
    return id;
  } catch {
    throw new HttpError(400, '路径中的标识无效');
  }
}

function methodNotAllowed(allowed) {
  return new HttpError(405, '不支持的请求方法', { headers: { allow: allowed.join(', ') } });
}

/**
 * Creates the service. `token` (the run's secret every /api/ caller presents) is required; the
 * others are optional (tests shorten the times): devOrigin, dbPath, log, limits, jobTtlMs, now,
 * attemptTimeoutMs, retryPolicy.
 */
export function createService(options = {}) {
  const tokenMatches = tokenChecker(options.token);
  const origins = allowedOrigins(options.devOrigin ?? null);
  // The run's token and every stored key; the profiles are opened below. A running job also hides
  // its own key, which may have been replaced or removed meanwhile.
  let profiles = null;
  const secrets = () => [options.token, ...(profiles ? profiles.keys() : [])];
  const log = scrubbingLogger(options.log ?? createLogger(), secrets);
  const limits = { ...DEFAULT_LIMITS, ...options.limits };
  const now = options.now ?? Date.now;
  const runOptions = {
    attemptTimeoutMs: options.attemptTimeoutMs ?? DEFAULT_ATTEMPT_TIMEOUT_MS,
    retryPolicy: { ...DEFAULT_RETRY_POLICY, ...options.retryPolicy },
    secrets,
  };
  profiles = new ProfileStore(options.dbPath ?? ':memory:', { now });
  const jobs = new JobStore({ ttlMs: options.jobTtlMs ?? DEFAULT_JOB_TTL_MS, now });
  const uploads = new ByteBudget(limits.uploadsInFlightBytes);

  const routes = [
    {
      pattern: /^\/api\/provider-profiles\/?$/,
      GET: () => [200, { profiles: profiles.list() }],
      POST: async (req) => {
        const parsed = parseProfileBody(await readJsonBody(req, limits.jsonBytes), { creating: true });
        const profile = profiles.create(parsed);
        log.info(`profile ${profile.id} created (${profile.type})`);
        return [201, { profile }];
      },
    },
    {
      pattern: /^\/api\/provider-profiles\/([^/]+)$/,
      PUT: async (req, [rawId]) => {
        const id = decodeId(rawId);
        const parsed = parseProfileBody(await readJsonBody(req, limits.jsonBytes), { creating: false });
        const profile = profiles.update(id, parsed);
        if (!profile) throw notFound(`服务商配置不存在：${id}`);
        log.info(`profile ${id} updated${parsed.apiKey ? ' with a new key' : ''}`);
        return [200, { profile }];
      },
      DELETE: (req, [rawId]) => {
        const id = decodeId(rawId);
        if (!profiles.remove(id)) throw notFound(`服务商配置不存在：${id}`);
        log.info(`profile ${id} deleted`);
        return [200, { ok: true, id }];
      },
    },
    {
      pattern: /^\/api\/images\/generate\/?$/,
      POST: async (req) => {
        // The profile and the parameters are checked before any file is read; the files stay in
        // the upload budget until their job has ended.
        const form = await readMultipartForm(req, limits, {
          budget: uploads,
          checkFields: (fields) => {
            const { profile, apiKey } = profileForForm(fields, profiles);
            return { profile, apiKey, request: requestFromFields(fields, profile) };
          },
        });
        let job;
        try {
          const { profile, apiKey, request } = form.checked;
          addFormFiles(request, form.files, profile);
          job = jobs.create({ profileId: profile.id });
          runJob({ job, jobs, profile, apiKey, request, options: runOptions, log }).finally(form.release);
        } catch (error) {
          form.release();
          throw error;
        }
        return [202, { jobId: job.id, status: job.status }];
      },
    },
    {
      pattern: /^\/api\/images\/jobs\/([^/]+)$/,
      GET: (req, [rawId], query) => {
        const id = decodeId(rawId);
        const job = jobs.get(id);
        if (!job) throw notFound('生成任务不存在或已过期');
        return [200, jobs.answerOf(job, { withBase64: query.get('images') === 'base64' })];
      },
      DELETE: (req, [rawId]) => {
        const id = decodeId(rawId);
        if (!jobs.remove(id)) throw notFound('生成任务不存在或已过期');
        log.info(`job ${id} deleted`);
        return [200, { ok: true, id }];
      },
    },
    {
      // A finished job's image as its bytes, with the media type its bytes were checked to have.
      pattern: /^\/api\/images\/jobs\/([^/]+)\/images\/([^/]+)$/,
      GET: (req, [rawId, rawIndex]) => {
        const job = jobs.get(decodeId(rawId));
        if (!job) throw notFound('生成任务不存在或已过期');
        const image = /^(0|[1-9][0-9]{0,5})$/.test(rawIndex) ? jobs.imageOf(job, Number(rawIndex)) : null;
        if (!image) throw notFound('没有这张图片');
        const bytes = decodeBase64Parts(image.base64);
        return [200, { ...bytes, contentType: image.mediaType }];
      },
    },
    {
      pattern: /^\/api\/health\/?$/,
      // Liveness only: the host asks before handing out the address, so it never touches the database.
      GET: () => [200, { status: 'ok' }],
    },
  ];

  async function handle(req, res) {
    // Against DNS rebinding: the request must have been addressed to loopback by name or number.
    if (!isAllowedHostHeader(req.headers.host)) throw new HttpError(403, '拒绝访问：Host 必须是本机回环地址');
    const origin = req.headers.origin;
    if (origin !== undefined && !origins.includes(origin)) throw new HttpError(403, '拒绝访问：不允许的来源（Origin）');
    res.extraHeaders = corsHeaders(origin, origins);

    let pathname;
    let searchParams;
    try {
      ({ pathname, searchParams } = new URL(req.url ?? '/', 'http://127.0.0.1'));
    } catch {
      throw new HttpError(400, '请求地址无效');
    }
    // Before any route runs, so no body of an unauthorised caller is ever read. Browsers send no
    // custom header on a preflight, so preflights are answered without it.
    if (req.method !== 'OPTIONS' && !tokenMatches(req.headers[TOKEN_HEADER])) throw new HttpError(401, 'unauthorized');
    for (const route of routes) {
      const match = route.pattern.exec(pathname);
      if (!match) continue;
      const methods = Object.keys(route).filter((key) => key !== 'pattern');
      if (req.method === 'OPTIONS') {
        const privateNetwork = req.headers['access-control-request-private-network'] === 'true';
        res.writeHead(204, {
          ...BASE_HEADERS,
          ...corsHeaders(origin, origins, { preflight: true, privateNetwork }),
          allow: [...methods, 'OPTIONS'].join(', '),
        });
        res.end();
        return;
      }
      const handler = route[req.method];
      if (!handler) throw methodNotAllowed([...methods, 'OPTIONS']);
      const [status, body] = await handler(req, match.slice(1), searchParams);
      send(res, status, body);
      return;
    }
    throw notFound('没有这个接口');
  }

  // The one top-level runner: every request ends with an answer, whatever went wrong.
  async function run(req, res) {
    try {
      await handle(req, res);
    } catch (error) {
      if (error instanceof HttpError) {
        // Refusing an upload (or a caller) closes the connection once answered, so the rest of its
        // body is not read for nothing.
        const closing = error.status === 413 || error.status === 401 || error.status === 503 || !req.complete ? { connection: 'close' } : {};
        send(res, error.status, errorBody(scrubSecrets(error.message, secrets)), { ...error.headers, ...closing });
      } else {
        log.error(`internal error on ${req.method} ${req.url?.split('?')[0]}: ${error?.stack ?? error}`);
        send(res, 500, errorBody('本地服务内部错误'));
      }
    }
  }

  const server = http.createServer({ requestTimeout: 10 * 60_000, headersTimeout: 60_000 }, (req, res) => {
    run(req, res);
  });
  server.keepAliveTimeout = 5000;
  server.on('clientError', (error, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nconnection: close\r\ncontent-length: 0\r\n\r\n');
    else socket.destroy();
  });

  return {
    server,
    profiles,
    jobs,
    listen(port, host) {
      return new Promise((resolve, reject) => {
        const onError = (error) => {
          server.off('listening', onListening);
          reject(error);
        };
        const onListening = () => {
          server.off('error', onError);
          resolve(server.address());
        };
        server.once('error', onError);
        server.once('listening', onListening);
        server.listen({ port, host, exclusive: true });
      });
    },
    async close() {
      jobs.close();
      await new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
      profiles.close();
    },
  };
}
