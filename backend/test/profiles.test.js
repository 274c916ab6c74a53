import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { openaiFields, openaiImageAnswer, startFakeProvider, startService } from './helpers.js';

const KEY = 'sk-profile-key-abcdefghijklmnop';
const json = (method, body) => ({ method, headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

test('profiles are created, listed, updated and deleted without keys in any answer', async (t) => {
  const svc = await startService(t);
  const created = await svc.api(
    '/api/provider-profiles',
    json('POST', { name: ' OpenAI ', type: 'openai', baseUrl: 'https://api.openai.com/v1/', model: 'gpt-image-2', mode: 'normal', apiKey: KEY }),
  );
  assert.equal(created.status, 201);
  const profile = created.json.profile;
  assert.deepEqual(Object.keys(profile).sort(), ['baseUrl', 'hasApiKey', 'id', 'mode', 'model', 'name', 'type']);
  assert.equal(profile.name, 'OpenAI');
  assert.equal(profile.baseUrl, 'https://api.openai.com/v1');
  assert.equal(profile.hasApiKey, true);

  const second = await svc.createProfile({ name: 'Gemini', type: 'gemini', baseUrl: '', model: 'gemini-3.1-flash-image' });
  assert.equal(second.hasApiKey, false);

  const listed = await svc.api('/api/provider-profiles');
  assert.equal(listed.status, 200);
  assert.deepEqual(
    listed.json.profiles.map((p) => p.name),
    ['OpenAI', 'Gemini'],
  );

  const updated = await svc.api(`/api/provider-profiles/${encodeURIComponent(profile.id)}`, json('PUT', { name: 'Renamed', type: 'openai', baseUrl: 'https://api.openai.com/relay/v1', model: 'gpt-image-2', mode: 'adb' }));
  assert.equal(updated.status, 200);
  assert.equal(updated.json.profile.name, 'Renamed');
  assert.equal(updated.json.profile.mode, 'adb');
  assert.equal(updated.json.profile.hasApiKey, true, 'a PUT without apiKey keeps the key');

  const deleted = await svc.api(`/api/provider-profiles/${profile.id}`, { method: 'DELETE', headers: { 'content-type': 'application/json' } });
  assert.equal(deleted.status, 200);
  assert.equal(typeof deleted.json, 'object');
  assert.equal((await svc.api('/api/provider-profiles')).json.profiles.length, 1);
  const again = await svc.api(`/api/provider-profiles/${profile.id}`, { method: 'DELETE' });
  assert.equal(again.status, 404);
  assert.ok(again.json.error.message);

  for (const text of [...svc.answers, ...svc.logs]) assert.ok(!text.includes(KEY));
  for (const res of [created, listed, updated]) assert.equal(res.headers.get('cache-control'), 'no-store');
});

test('a PUT without apiKey keeps the stored key, a PUT with one replaces it', async (t) => {
  const provider = await startFakeProvider(t);
  provider.respond = () => openaiImageAnswer();
  const svc = await startService(t);
  const profile = await svc.createProfile({ name: 'P', type: 'openai', baseUrl: provider.url, model: 'gpt-image-2', apiKey: KEY });
  const put = (body) => svc.api(`/api/provider-profiles/${profile.id}`, json('PUT', { name: 'P', type: 'openai', baseUrl: provider.url, model: 'gpt-image-2', mode: 'normal', ...body }));

  assert.equal((await put({})).status, 200);
  assert.equal((await put({ apiKey: '' })).status, 200);
  await svc.generate(openaiFields(profile.id));
  assert.equal(provider.requests.at(-1).headers.authorization, `Bearer ${KEY}`);

  assert.equal((await put({ apiKey: 'sk-replaced-key-0000000000' })).status, 200);
  await svc.generate(openaiFields(profile.id));
  assert.equal(provider.requests.at(-1).headers.authorization, 'Bearer sk-replaced-key-0000000000');
});

test('a stored key follows its origin: moving a profile to another origin needs the key again', async (t) => {
  const provider = await startFakeProvider(t);
  provider.respond = () => openaiImageAnswer();
  const svc = await startService(t);
  const base = { name: 'P', type: 'openai', model: 'gpt-image-2', mode: 'normal' };
  const origin = new URL(provider.url);
  const otherPort = `http://127.0.0.1:${Number(origin.port) === 65535 ? 65534 : Number(origin.port) + 1}`;
  const cases = [
    // [stored baseUrl, stored type, sent fields, refused]
    [provider.url, 'openai', { baseUrl: 'https://attacker.example/v1' }, true],
    [provider.url, 'openai', { baseUrl: `https://127.0.0.1:${origin.port}` }, true], // scheme
    [provider.url, 'openai', { baseUrl: otherPort }, true], // port
    [provider.url, 'openai', { baseUrl: `http://localhost:${origin.port}` }, true], // host spelling
    [provider.url, 'openai', { baseUrl: '' }, true], // the official endpoint is another origin
    ['', 'openai', { baseUrl: '', type: 'gemini' }, true], // another provider's official endpoint
    ['', 'openai', { baseUrl: 'https://attacker.example' }, true],
    [provider.url, 'openai', { baseUrl: 'https://attacker.example/v1', apiKey: '   ' }, true], // a blank key is no key
    [provider.url, 'openai', { baseUrl: `${provider.url}/other/v1` }, false], // only the path changes
    [provider.url, 'openai', { baseUrl: `${provider.url.replace('http', 'HTTP')}/v1/` }, false], // scheme spelled in capitals
    [provider.url, 'openai', {}, false], // baseUrl not sent: kept
    ['', 'openai', { baseUrl: 'https://api.openai.com/v1' }, false], // the official endpoint spelled out
    ['', 'openai', { baseUrl: 'https://api.openai.com:443' }, false],
    [provider.url, 'openai', { baseUrl: 'https://elsewhere.example/v1', apiKey: 'sk-new-key-for-elsewhere-0000' }, false],
  ];
  for (const [storedUrl, storedType, sent, refused] of cases) {
    const label = `${storedType} ${storedUrl || '(official)'} -> ${JSON.stringify(sent)}`;
    const profile = await svc.createProfile({ ...base, type: storedType, baseUrl: storedUrl, apiKey: KEY });
    const res = await svc.api(`/api/provider-profiles/${profile.id}`, json('PUT', { ...base, type: storedType, baseUrl: storedUrl, ...sent }));
    const stored = svc.service.profiles.get(profile.id);
    if (refused) {
      assert.equal(res.status, 400, label);
      assert.deepEqual(res.json, { error: { message: '更换服务商地址后请重新填写 API Key。' } }, label);
      assert.deepEqual(stored, profile, `${label}: nothing changed`);
    } else {
      assert.equal(res.status, 200, label);
      assert.equal(stored.hasApiKey, true, label);
    }
  }

  // A profile without a key has nothing to leak: its address may change freely.
  const keyless = await svc.createProfile({ ...base, baseUrl: provider.url });
  const moved = await svc.api(`/api/provider-profiles/${keyless.id}`, json('PUT', { ...base, baseUrl: 'https://elsewhere.example/v1' }));
  assert.equal(moved.status, 200);

  // The key only ever went to the origin it was saved for.
  const profile = await svc.createProfile({ ...base, baseUrl: provider.url, apiKey: KEY });
  await svc.api(`/api/provider-profiles/${profile.id}`, json('PUT', { ...base, baseUrl: otherPort }));
  await svc.generate(openaiFields(profile.id));
  assert.equal(provider.requests.length, 1);
  assert.equal(provider.requests[0].headers.authorization, `Bearer ${KEY}`);
});

test('the database file is created with mode 0600 and keeps profiles across restarts', async (t) => {
  const first = await startService(t);
  const dbPath = path.join(first.dir, 'nested', 'backend.sqlite');
  const svc = await startService(t, { dbPath });
  await svc.createProfile({ name: 'Keep', type: 'openai', baseUrl: '', model: 'gpt-image-2', apiKey: KEY });
  assert.equal(fs.statSync(dbPath).mode & 0o777, 0o600);
  await svc.service.close();
  const reopened = await startService(t, { dbPath });
  const listed = await reopened.api('/api/provider-profiles');
  assert.equal(listed.json.profiles[0].name, 'Keep');
  assert.equal(listed.json.profiles[0].hasApiKey, true);
});

test('an existing database file with loose permissions is tightened to 0600', async (t) => {
  const first = await startService(t);
  const dbPath = path.join(first.dir, 'loose.sqlite');
  fs.writeFileSync(dbPath, '');
  fs.chmodSync(dbPath, 0o644);
  await startService(t, { dbPath });
  assert.equal(fs.statSync(dbPath).mode & 0o777, 0o600);
});

test('invalid profile bodies answer 400 with a message', async (t) => {
  const svc = await startService(t);
  const base = { name: 'N', type: 'openai', baseUrl: 'https://api.openai.com/v1', model: 'gpt-image-2', apiKey: KEY };
  const cases = [
    [{ ...base, type: 'midjourney' }, /type/],
    [{ ...base, baseUrl: 'ftp://example.com' }, /http/],
    [{ ...base, baseUrl: 'not a url' }, /baseUrl/],
    [{ ...base, baseUrl: 'https://user:pw@example.com' }, /baseUrl/],
    [{ ...base, name: '   ' }, /name/],
    [{ ...base, model: '' }, /model/],
    [{ ...base, mode: 'turbo' }, /mode/],
    [{ ...base, name: 42 }, /name/],
    [{ ...base, apiKey: 'sk-with\nnewline' }, /API Key/],
    [[1, 2, 3], /JSON/],
  ];
  for (const [body, message] of cases) {
    const res = await svc.api('/api/provider-profiles', json('POST', body));
    assert.equal(res.status, 400, JSON.stringify(body));
    assert.match(res.json.error.message, message);
  }
  assert.equal((await svc.api('/api/provider-profiles')).json.profiles.length, 0);
});

test('malformed JSON, a wrong content type and unknown profiles answer 4xx JSON', async (t) => {
  const svc = await startService(t);
  const broken = await svc.api('/api/provider-profiles', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"name":' });
  assert.equal(broken.status, 400);
  assert.match(broken.json.error.message, /JSON/);

  const plain = await svc.api('/api/provider-profiles', { method: 'POST', headers: { 'content-type': 'text/plain' }, body: '{}' });
  assert.equal(plain.status, 415);

  const missing = await svc.api('/api/provider-profiles/nope', json('PUT', { name: 'x' }));
  assert.equal(missing.status, 404);
  assert.ok(missing.json.error.message);

  const badEncoding = await svc.api('/api/provider-profiles/%E0%A4%A', { method: 'DELETE' });
  assert.equal(badEncoding.status, 400);

  const wrongMethod = await svc.api('/api/provider-profiles', { method: 'PATCH' });
  assert.equal(wrongMethod.status, 405);

  const unknownRoute = await svc.api('/api/nothing');
  assert.equal(unknownRoute.status, 404);
  assert.ok(unknownRoute.json.error.message);
});

test('ids in paths are URL-decoded', async (t) => {
  const svc = await startService(t);
  const profile = await svc.createProfile({ name: 'A', type: 'openai', baseUrl: '', model: 'gpt-image-2' });
  const res = await svc.api(`/api/provider-profiles/${encodeURIComponent(profile.id)}`, json('PUT', { name: 'B' }));
  assert.equal(res.json.profile.name, 'B');
});
