// The host's launch contract, against the built dist/server.js run as the host runs it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import Database from 'better-sqlite3';
import { fileURLToPath } from 'node:url';
import { TEST_TOKEN, tempDir, withToken } from './helpers.js';

const DIST = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const SERVER = path.join(DIST, 'server.js');

function launch(t, env = {}) {
  assert.ok(fs.existsSync(SERVER), 'dist/server.js is missing: run `npm run build`');
  const dir = tempDir(t);
  const child = spawn(process.execPath, ['--no-warnings=ExperimentalWarning', SERVER], {
    cwd: DIST,
    env: { ...process.env, HOST: '127.0.0.1', PORT: '0', BLS_BACKEND_DB: path.join(dir, 'backend.sqlite'), BLS_PARENT_WATCH: '1', BLS_SERVICE_TOKEN: TEST_TOKEN, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const state = { child, stdout: '', stderr: '', dir, exited: null };
  child.stdout.on('data', (chunk) => (state.stdout += chunk));
  child.stderr.on('data', (chunk) => (state.stderr += chunk));
  state.exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve((state.exited = { code, signal }))));
  state.marker = new Promise((resolve, reject) => {
    const check = () => {
      const line = state.stdout.split('\n').find((l) => l.startsWith('BLS_BACKEND_URL='));
      if (line !== undefined && state.stdout.includes('\n')) resolve(line.slice('BLS_BACKEND_URL='.length));
    };
    child.stdout.on('data', check);
    child.on('exit', () => reject(new Error(`exited without marker; stderr: ${state.stderr}`)));
  });
  t.after(() => {
    if (state.exited === null) child.kill('SIGKILL');
  });
  return state;
}

const get = (url, headers) => fetch(url, { headers: withToken(headers) });

function occupyPort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took over ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

test('prints one marker line with the address it listens on', async (t) => {
  const blocker = await occupyPort();
  const port = blocker.address().port;
  await new Promise((resolve) => blocker.close(resolve)); // now free
  const run = launch(t, { PORT: String(port) });
  const url = await withTimeout(run.marker, 8000, 'marker');
  assert.equal(url, `http://127.0.0.1:${port}`);
  const res = await get(`${url}/api/provider-profiles`);
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), { profiles: [] });
  const lines = run.stdout.split('\n').filter(Boolean);
  assert.deepEqual(lines, [`BLS_BACKEND_URL=${url}`]);
  assert.ok(!run.stderr.includes('BLS_BACKEND_URL='));
  assert.equal(fs.statSync(path.join(run.dir, 'backend.sqlite')).mode & 0o777, 0o600);
});

test('listens on a free port when the given one is taken', async (t) => {
  const blocker = await occupyPort();
  t.after(() => blocker.close());
  const taken = blocker.address().port;
  const run = launch(t, { PORT: String(taken) });
  const url = await withTimeout(run.marker, 8000, 'marker');
  const announced = Number(new URL(url).port);
  assert.notEqual(announced, taken);
  assert.ok(announced > 0);
  assert.equal((await get(`${url}/api/health`)).status, 200);
});

test('exits when standard input reaches end-of-file under BLS_PARENT_WATCH=1', async (t) => {
  const run = launch(t);
  await withTimeout(run.marker, 8000, 'marker');
  run.child.stdin.end();
  const exit = await withTimeout(run.exit, 5000, 'exit');
  assert.equal(exit.code, 0);
});

test('keeps running after standard input closes without BLS_PARENT_WATCH', async (t) => {
  const run = launch(t, { BLS_PARENT_WATCH: '' });
  const url = await withTimeout(run.marker, 8000, 'marker');
  run.child.stdin.end();
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(run.exited, null);
  assert.equal((await get(`${url}/api/health`)).status, 200);
});

test('refuses a non-loopback HOST', async (t) => {
  const run = launch(t, { HOST: '0.0.0.0' });
  const exit = await withTimeout(run.exit, 5000, 'exit');
  assert.notEqual(exit.code, 0);
  assert.equal(run.stdout, '');
  assert.match(run.stderr, /refusing/);
  run.marker.catch(() => {});
});

test('refuses to start without BLS_SERVICE_TOKEN, before opening the database', async (t) => {
  // An undefined value leaves the variable out of the child's environment.
  for (const token of [undefined, '']) {
    const run = launch(t, { BLS_SERVICE_TOKEN: token });
    run.marker.catch(() => {});
    const exit = await withTimeout(run.exit, 5000, 'exit');
    assert.equal(exit.code, 2);
    assert.equal(run.stdout, '');
    assert.equal(run.stderr, 'BLS_SERVICE_TOKEN is required\n');
    assert.equal(fs.existsSync(path.join(run.dir, 'backend.sqlite')), false);
  }
});

test('the token stays out of the output and the development origin is allowed only when given', async (t) => {
  const plain = launch(t);
  const plainUrl = await withTimeout(plain.marker, 8000, 'marker');
  assert.equal((await get(`${plainUrl}/api/health`, { origin: 'http://127.0.0.1:5173' })).status, 403);

  const dev = launch(t, { BLS_DEV_ORIGIN: 'http://127.0.0.1:5199' });
  const devUrl = await withTimeout(dev.marker, 8000, 'marker');
  const allowed = await get(`${devUrl}/api/health`, { origin: 'http://127.0.0.1:5199' });
  assert.equal(allowed.status, 200);
  assert.equal(allowed.headers.get('access-control-allow-origin'), 'http://127.0.0.1:5199');
  assert.equal((await get(`${devUrl}/api/health`, { origin: 'http://localhost:5199' })).status, 403);
  assert.equal((await get(`${devUrl}/api/health`, { origin: 'brushloom://localhost' })).status, 200);
  for (const run of [plain, dev]) assert.ok(!(run.stdout + run.stderr).includes(TEST_TOKEN));
});

test('refuses a BLS_DEV_ORIGIN that is not an http(s) origin', async (t) => {
  const run = launch(t, { BLS_DEV_ORIGIN: 'brushloom-dev' });
  run.marker.catch(() => {});
  const exit = await withTimeout(run.exit, 5000, 'exit');
  assert.equal(exit.code, 2);
  assert.match(run.stderr, /BLS_DEV_ORIGIN/);
});

// A database with its profiles whose second page is overwritten: it opens, but its tree is broken.
function damagedDatabase(file) {
  const db = new Database(file);
  db.exec('CREATE TABLE provider_profiles (id TEXT PRIMARY KEY, name TEXT, api_key TEXT)');
  const insert = db.prepare('INSERT INTO provider_profiles VALUES (?, ?, ?)');
  for (let i = 0; i < 300; i += 1) insert.run(`profile-${i}-${'x'.repeat(100)}`, 'P', 'sk-kept-key-000000');
  db.close();
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, Buffer.alloc(3000, 0xff), 0, 3000, 4096 + 8);
  fs.closeSync(fd);
}

test('a damaged database ends the start at once with one clear last line, and is left as it was', async (t) => {
  const cases = [
    ['not a database', (file) => fs.writeFileSync(file, 'not a database\n'.repeat(200)), /file is not a database/],
    ['a broken page', damagedDatabase, /malformed/],
  ];
  for (const [label, make, reason] of cases) {
    const dir = tempDir(t);
    const file = path.join(dir, 'backend.sqlite');
    make(file);
    const before = fs.readFileSync(file);
    const run = launch(t, { BLS_BACKEND_DB: file });
    run.marker.catch(() => {});
    const exit = await withTimeout(run.exit, 5000, `exit (${label})`);
    assert.equal(exit.code, 1, label);
    assert.equal(run.stdout, '', label);
    const last = run.stderr.trimEnd().split('\n').at(-1);
    assert.match(last, /^error 无法打开服务商配置数据库 .*backend\.sqlite：/, label);
    assert.match(last, reason, label);
    assert.match(last, /文件保持原样/, label);
    assert.deepEqual(fs.readFileSync(file), before, `${label}: the file is unchanged`);
    assert.deepEqual(fs.readdirSync(dir), ['backend.sqlite'], `${label}: nothing beside it`);
  }
});
