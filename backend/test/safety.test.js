import assert from 'node:assert/strict';
import { test } from 'node:test';
import { allowedOrigins, isAllowedHostHeader, loopbackBinding, parseDevOrigin } from '../src/security.js';
import { PNG_1X1, TEST_TOKEN, openaiFields, rawRequest, startService } from './helpers.js';

test('the Host header must name loopback', async (t) => {
  const svc = await startService(t);
  const port = new URL(svc.url).port;
  for (const host of ['evil.example', `evil.example:${port}`, '127.0.0.1.evil.example', '192.168.1.10', 'localhost.attacker.test']) {
    const res = await rawRequest(svc.url, { path: '/api/provider-profiles', headers: { host } });
    assert.equal(res.status, 403, host);
    assert.match(res.json.error.message, /Host/);
    assert.equal(res.headers['cache-control'], 'no-store');
  }
  for (const host of [`127.0.0.1:${port}`, '127.0.0.1', `localhost:${port}`, 'LOCALHOST', `[::1]:${port}`, '[::1]']) {
    const res = await rawRequest(svc.url, { path: '/api/provider-profiles', headers: { host } });
    assert.equal(res.status, 200, host);
  }
  assert.equal(isAllowedHostHeader(undefined), false);
  assert.equal(isAllowedHostHeader('localhost:99999'), false);
});

test('requests from other origins are refused; allowed origins get CORS answers', async (t) => {
  const plain = await startService(t);
  const dev = await startService(t, { devOrigin: 'http://127.0.0.1:5173' });
  const cases = [
    // [service, origin, allowed]
    [plain, 'brushloom://localhost', true],
    [plain, 'http://127.0.0.1:5173', false],
    [plain, 'http://localhost:5173', false],
    [plain, 'https://evil.example', false],
    [plain, 'null', false],
    [plain, 'brushloom://evil', false],
    [dev, 'brushloom://localhost', true],
    [dev, 'http://127.0.0.1:5173', true],
    [dev, 'http://localhost:5173', false],
    [dev, 'http://127.0.0.1:5174', false],
  ];
  for (const [svc, origin, allowed] of cases) {
    const res = await svc.api('/api/provider-profiles', { headers: { origin } });
    const label = `${origin} (${svc === dev ? 'dev' : 'plain'})`;
    if (allowed) {
      assert.equal(res.status, 200, label);
      assert.equal(res.headers.get('access-control-allow-origin'), origin, label);
      assert.match(res.headers.get('vary'), /Origin/);
    } else {
      assert.equal(res.status, 403, label);
      assert.match(res.json.error.message, /Origin/);
      assert.equal(res.headers.get('access-control-allow-origin'), null);
    }
  }
  const noOrigin = await plain.api('/api/provider-profiles');
  assert.equal(noOrigin.status, 200);
  assert.equal(noOrigin.headers.get('access-control-allow-origin'), null);

  // Error answers to an allowed origin carry CORS headers too, so the page can read them.
  const missing = await plain.api('/api/images/jobs/none', { headers: { origin: 'brushloom://localhost' } });
  assert.equal(missing.status, 404);
  assert.equal(missing.headers.get('access-control-allow-origin'), 'brushloom://localhost');
});

test('the development origin is taken as the browser spells it, and only http(s)', () => {
  assert.deepEqual(allowedOrigins(null), ['brushloom://localhost']);
  assert.deepEqual(allowedOrigins('http://localhost:5173'), ['brushloom://localhost', 'http://localhost:5173']);
  const table = [
    ['http://127.0.0.1:5173', 'http://127.0.0.1:5173'],
    ['http://127.0.0.1:5173/', 'http://127.0.0.1:5173'],
    ['HTTP://LocalHost:5173/app/', 'http://localhost:5173'],
    ['http://localhost:80', 'http://localhost'],
    ['https://[::1]:8443', 'https://[::1]:8443'],
    ['brushloom://localhost', null],
    ['file:///tmp/index.html', null],
    ['http://user:pw@127.0.0.1:5173', null],
    ['127.0.0.1:5173', null],
    ['', null],
  ];
  for (const [value, expected] of table) assert.equal(parseDevOrigin(value), expected, value);
});

test('preflight requests are answered for allowed origins only, without the token', async (t) => {
  const svc = await startService(t, { devOrigin: 'http://localhost:5173' });
  const preflight = (origin) =>
    svc.api('/api/provider-profiles/abc', {
      method: 'OPTIONS',
      token: null,
      headers: { origin, 'access-control-request-method': 'PUT', 'access-control-request-headers': 'content-type, x-brushloom-token' },
    });
  for (const origin of ['http://localhost:5173', 'brushloom://localhost']) {
    const ok = await preflight(origin);
    assert.equal(ok.status, 204);
    assert.equal(ok.headers.get('access-control-allow-origin'), origin);
    assert.match(ok.headers.get('access-control-allow-methods'), /PUT/);
    assert.match(ok.headers.get('access-control-allow-methods'), /DELETE/);
    assert.match(ok.headers.get('access-control-allow-headers'), /content-type/);
    assert.match(ok.headers.get('access-control-allow-headers'), /x-brushloom-token/);
  }

  const refused = await preflight('https://evil.example');
  assert.equal(refused.status, 403);
  assert.equal(refused.headers.get('access-control-allow-origin'), null);
});

test('every request without the run\'s token is refused with 401', async (t) => {
  const svc = await startService(t);
  const requests = [
    ['GET', '/api/provider-profiles'],
    ['POST', '/api/provider-profiles'],
    ['PUT', '/api/provider-profiles/abc'],
    ['DELETE', '/api/provider-profiles/abc'],
    ['POST', '/api/images/generate'],
    ['GET', '/api/images/jobs/abc'],
    ['DELETE', '/api/images/jobs/abc'],
    ['GET', '/api/health'],
    ['GET', '/api/unknown'],
  ];
  const wrongTokens = [null, '', TEST_TOKEN.slice(0, -1), `${TEST_TOKEN}0`, TEST_TOKEN.toUpperCase(), 'x'];
  for (const [method, pathname] of requests) {
    for (const token of wrongTokens) {
      const res = await svc.api(pathname, { method, token, headers: { origin: 'brushloom://localhost' } });
      assert.equal(res.status, 401, `${method} ${pathname} with ${token}`);
      assert.deepEqual(res.json, { error: { message: 'unauthorized' } });
      // The page can read the refusal.
      assert.equal(res.headers.get('access-control-allow-origin'), 'brushloom://localhost');
    }
  }
  assert.equal((await svc.api('/api/provider-profiles')).status, 200);
  assert.deepEqual(svc.service.profiles.list(), []);
});

test('a caller without the token is refused before its body is read', async (t) => {
  const svc = await startService(t);
  // A declared 100 MiB upload of which only the headers are sent: the answer must come anyway.
  const res = await rawRequest(svc.url, {
    method: 'POST',
    path: '/api/images/generate',
    token: null,
    headers: { 'content-type': 'multipart/form-data; boundary=x', 'content-length': String(100 * 1024 * 1024) },
    body: '--x\r\n',
  });
  assert.equal(res.status, 401);
  assert.equal(res.headers.connection, 'close');
  assert.deepEqual(res.json, { error: { message: 'unauthorized' } });
});

test('the health check answers without touching the database', async (t) => {
  const svc = await startService(t);
  svc.service.profiles.close();
  const res = await svc.api('/api/health');
  assert.equal(res.status, 200);
  assert.deepEqual(res.json, { status: 'ok' });
});

test('an upload over the limit gets a readable 413 JSON answer', async (t) => {
  const svc = await startService(t, { limits: { uploadBytes: 64 * 1024 } });
  const profile = await svc.createProfile({ name: 'P', type: 'openai', baseUrl: '', model: 'gpt-image-2', apiKey: 'sk-limit-key-000000000' });
  const big = Buffer.concat([PNG_1X1, Buffer.alloc(256 * 1024)]);
  const res = await svc.submit(openaiFields(profile.id), [{ field: 'images', bytes: big, type: 'image/png', name: 'input-1.png' }]);
  assert.equal(res.status, 413);
  assert.match(res.json.error.message, /上限为 0\.1 MiB/);
  // The service still answers afterwards.
  assert.equal((await svc.api('/api/provider-profiles')).status, 200);
});

test('one file over the per-file limit answers 413', async (t) => {
  const svc = await startService(t, { limits: { fileBytes: 1024 } });
  const profile = await svc.createProfile({ name: 'P', type: 'openai', baseUrl: '', model: 'gpt-image-2', apiKey: 'sk-limit-key-000000000' });
  const big = Buffer.concat([PNG_1X1, Buffer.alloc(4096)]);
  const res = await svc.submit(openaiFields(profile.id), [{ field: 'images', bytes: big, type: 'image/png', name: 'input-1.png' }]);
  assert.equal(res.status, 413);
  assert.match(res.json.error.message, /input-1\.png/);
});

test('a declared length over the default limit is refused before the body is read', async (t) => {
  const svc = await startService(t);
  const res = await rawRequest(svc.url, {
    method: 'POST',
    path: '/api/images/generate',
    headers: { 'content-type': 'multipart/form-data; boundary=x', 'content-length': String(2 * 1024 ** 3) },
  });
  assert.equal(res.status, 413);
  assert.match(res.json.error.message, /上限为 858\.0 MiB/);
});

test('the default limits take 16 reference images of 50 MiB', async () => {
  const { DEFAULT_LIMITS } = await import('../src/body.js');
  assert.ok(DEFAULT_LIMITS.uploadBytes >= 16 * 50 * 1024 * 1024 + 50 * 1024 * 1024);
  assert.ok(DEFAULT_LIMITS.fileBytes >= 512 * 1024 * 1024);
  assert.ok(DEFAULT_LIMITS.files >= 17);
  // One upload of the largest size fits in the budget all uploads share.
  assert.ok(DEFAULT_LIMITS.uploadsInFlightBytes >= DEFAULT_LIMITS.uploadBytes);
});

test('a JSON body over its limit answers 413', async (t) => {
  const svc = await startService(t, { limits: { jsonBytes: 100 } });
  const res = await svc.api('/api/provider-profiles', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'x'.repeat(500) }),
  });
  assert.equal(res.status, 413);
  assert.ok(res.json.error.message);
});

test('only loopback HOST values are accepted for binding', () => {
  assert.deepEqual(loopbackBinding('127.0.0.1'), { bind: '127.0.0.1', announce: '127.0.0.1' });
  assert.deepEqual(loopbackBinding('localhost'), { bind: '127.0.0.1', announce: '127.0.0.1' });
  assert.deepEqual(loopbackBinding('::1'), { bind: '::1', announce: '[::1]' });
  assert.deepEqual(loopbackBinding(undefined), { bind: '127.0.0.1', announce: '127.0.0.1' });
  for (const host of ['0.0.0.0', '::', '192.168.0.2', 'example.com']) assert.equal(loopbackBinding(host), null, host);
});
