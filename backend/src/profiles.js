// Provider profiles and their API keys, kept in SQLite at BLS_BACKEND_DB. Keys leave this module
// only through `apiKeyOf`, for the provider call; every answer carries `hasApiKey` instead.
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import Database from 'better-sqlite3';
import { badRequest } from './errors.js';
import { MAX_KEY_LENGTH } from './redact.js';
import { DEFAULT_GEMINI_BASE_URL } from './providers/gemini.js';
import { DEFAULT_OPENAI_BASE_URL } from './providers/openai.js';

export const PROFILE_TYPES = ['openai', 'gemini'];
export const PROFILE_MODES = ['normal', 'adb'];
const MAX_TEXT = 2048;

// The compiled addon, named directly: better-sqlite3 otherwise asks `bindings`, which probes a dozen
// folders for it, a visible part of the start-up time (the host waits for our marker line).
function nativeBindingPath() {
  try {
    const packageJson = createRequire(import.meta.url).resolve('better-sqlite3/package.json');
    const addon = path.join(path.dirname(packageJson), 'build', 'Release', 'better_sqlite3.node');
    return fs.existsSync(addon) ? addon : null;
  } catch {
    return null;
  }
}

// The database holds keys: create it (and its folder) readable by the owner only, and tighten an
// existing file. SQLite gives its journal the database file's permissions.
function prepareDatabaseFile(file) {
  if (file === ':memory:') return;
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const fd = fs.openSync(file, fs.constants.O_RDWR | fs.constants.O_CREAT, 0o600);
  try {
    fs.fchmodSync(fd, 0o600);
  } finally {
    fs.closeSync(fd);
  }
}

function text(body, name, { required, max = MAX_TEXT }) {
  const value = body[name];
  if (value === undefined || value === null) {
    if (required) throw badRequest(`缺少字段 ${name}`);
    return undefined;
  }
  if (typeof value !== 'string') throw badRequest(`字段 ${name} 必须是文本`);
  const trimmed = value.trim();
  if (required && trimmed === '') throw badRequest(`字段 ${name} 不能为空`);
  if (trimmed.length > max) throw badRequest(`字段 ${name} 过长`);
  return trimmed;
}

function oneOf(value, name, allowed) {
  if (value === undefined) return undefined;
  if (!allowed.includes(value)) throw badRequest(`字段 ${name} 必须是 ${allowed.join(' 或 ')}`);
  return value;
}

// An empty base address means the provider's official endpoint; anything else is an http(s) URL
// without credentials, query or fragment, kept without trailing slashes.
export function normalizeBaseUrl(value) {
  if (value === undefined || value === '') return value;
  let url;
  try {
    url = new URL(value);
  } catch {
    throw badRequest('baseUrl 不是有效的地址');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw badRequest('baseUrl 必须以 http:// 或 https:// 开头');
  if (url.username || url.password) throw badRequest('baseUrl 不能包含用户名或密码');
  if (url.search || url.hash) throw badRequest('baseUrl 不能包含查询参数或片段');
  return value.replace(/\/+$/, '');
}

const DEFAULT_BASE_URLS = { openai: DEFAULT_OPENAI_BASE_URL, gemini: DEFAULT_GEMINI_BASE_URL };
export const KEY_NEEDS_NEW_ORIGIN = '更换服务商地址后请重新填写 API Key。';

// The origin (scheme, host, port) a profile's requests go to; an empty base address is the
// provider's own endpoint.
export function providerOrigin(type, baseUrl) {
  const base = baseUrl || DEFAULT_BASE_URLS[type] || '';
  try {
    return new URL(base).origin;
  } catch {
    return base;
  }
}

/**
 * Checks a profile body. For a creation every field but `apiKey` and `mode` is required; for an
 * update missing fields keep their stored values. An `apiKey` that is absent or blank keeps the
 * stored key.
 */
export function parseProfileBody(body, { creating }) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) throw badRequest('请求体必须是 JSON 对象');
  const fields = {
    name: text(body, 'name', { required: creating }),
    type: oneOf(text(body, 'type', { required: creating })?.toLowerCase(), 'type', PROFILE_TYPES),
    baseUrl: normalizeBaseUrl(text(body, 'baseUrl', { required: false, max: MAX_TEXT })),
    model: text(body, 'model', { required: creating }),
    mode: oneOf(text(body, 'mode', { required: false })?.toLowerCase() || undefined, 'mode', PROFILE_MODES),
  };
  if (fields.name === '') throw badRequest('字段 name 不能为空');
  if (fields.model === '') throw badRequest('字段 model 不能为空');
  let apiKey;
  if (body.apiKey !== undefined && body.apiKey !== null) {
    if (typeof body.apiKey !== 'string') throw badRequest('字段 apiKey 必须是文本');
    const key = body.apiKey.trim();
    if (key.length > MAX_KEY_LENGTH) throw badRequest('字段 apiKey 过长');
    // A key goes into an HTTP header: control characters and non-ASCII cannot be sent.
    if (key !== '' && !/^[\x21-\x7e]+$/.test(key)) throw badRequest('API Key 只能包含可见的 ASCII 字符');
    if (key !== '') apiKey = key;
  }
  return { fields, apiKey };
}

const toAnswer = (row) => ({
  id: row.id,
  name: row.name,
  type: row.type,
  baseUrl: row.base_url,
  model: row.model,
  mode: row.mode,
  hasApiKey: row.api_key !== null && row.api_key !== '',
});

export class ProfileStore {
  constructor(file, { now = Date.now } = {}) {
    prepareDatabaseFile(file);
    this.now = now;
    const nativeBinding = nativeBindingPath();
    this.db = new Database(file, nativeBinding ? { nativeBinding } : {});
    try {
      this.openSchema();
    } catch (error) {
      this.db.close();
      throw error;
    }
  }

  // A damaged database is refused before anything is written to it (and never replaced: it holds
  // the user's keys); the small file makes the check cheap.
  openSchema() {
    this.db.pragma('busy_timeout = 5000');
    const check = this.db.pragma('quick_check(1)', { simple: true });
    if (check !== 'ok') throw new Error(`database disk image is malformed (${check})`);
    this.db.exec(`
      CREATE TABLE IF NOT EXISTS provider_profiles (
        id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        type TEXT NOT NULL,
        base_url TEXT NOT NULL DEFAULT '',
        model TEXT NOT NULL,
        mode TEXT NOT NULL DEFAULT 'normal',
        api_key TEXT,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL
      )`);
    this.statements = {
      list: this.db.prepare('SELECT * FROM provider_profiles ORDER BY created_at, rowid'),
      get: this.db.prepare('SELECT * FROM provider_profiles WHERE id = ?'),
      insert: this.db.prepare(
        `INSERT INTO provider_profiles (id, name, type, base_url, model, mode, api_key, created_at, updated_at)
         VALUES (@id, @name, @type, @baseUrl, @model, @mode, @apiKey, @now, @now)`,
      ),
      update: this.db.prepare(
        `UPDATE provider_profiles SET name = @name, type = @type, base_url = @baseUrl, model = @model, mode = @mode,
           api_key = COALESCE(@apiKey, api_key), updated_at = @now WHERE id = @id`,
      ),
      remove: this.db.prepare('DELETE FROM provider_profiles WHERE id = ?'),
      keys: this.db.prepare("SELECT api_key FROM provider_profiles WHERE api_key IS NOT NULL AND api_key <> ''").pluck(),
    };
    this.storedKeys = null;
  }

  // Every stored key, for scrubbing texts from outside; read again only after a write.
  keys() {
    this.storedKeys ??= this.statements.keys.all();
    return this.storedKeys;
  }

  list() {
    return this.statements.list.all().map(toAnswer);
  }

  get(id) {
    const row = this.statements.get.get(id);
    return row ? toAnswer(row) : null;
  }

  // The stored key of a profile, for the provider call only.
  apiKeyOf(id) {
    return this.statements.get.get(id)?.api_key || null;
  }

  create({ fields, apiKey }) {
    const id = randomUUID();
    this.storedKeys = null;
    this.statements.insert.run({
      id,
      name: fields.name,
      type: fields.type,
      baseUrl: fields.baseUrl ?? '',
      model: fields.model,
      mode: fields.mode ?? 'normal',
      apiKey: apiKey ?? null,
      now: this.now(),
    });
    return this.get(id);
  }

  // Returns the updated profile, or null when there is no such profile. A stored key belongs to
  // the origin it was saved for: sending it to another host needs the key given again, or anyone
  // who may edit a profile could re-point it and receive the key.
  update(id, { fields, apiKey }) {
    const current = this.get(id);
    if (!current) return null;
    const next = {
      id,
      name: fields.name ?? current.name,
      type: fields.type ?? current.type,
      baseUrl: fields.baseUrl ?? current.baseUrl,
      model: fields.model ?? current.model,
      mode: fields.mode ?? current.mode,
      apiKey: apiKey ?? null,
      now: this.now(),
    };
    if (current.hasApiKey && !apiKey && providerOrigin(next.type, next.baseUrl) !== providerOrigin(current.type, current.baseUrl)) {
      throw badRequest(KEY_NEEDS_NEW_ORIGIN);
    }
    this.statements.update.run(next);
    this.storedKeys = null;
    return this.get(id);
  }

  remove(id) {
    return this.statements.remove.run(id).changes > 0;
  }

  close() {
    if (this.db.open) this.db.close();
  }
}
