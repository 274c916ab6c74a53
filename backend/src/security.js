// Safety rules of a loopback service that holds paid API keys (DESIGN.md): only loopback, a Host
// header that names loopback (against DNS rebinding), an Origin allow-list with CORS answers that
// name only those origins, and a per-run token that every caller must present.
import { createHash, timingSafeEqual } from 'node:crypto';

// The desktop page's own origin. The development server's origin joins it only when the host runs
// with a development page (it passes that origin in BLS_DEV_ORIGIN).
export const APP_ORIGIN = 'brushloom://localhost';

export const TOKEN_HEADER = 'x-brushloom-token';

const LOOPBACK_HOSTNAMES = new Set(['127.0.0.1', 'localhost', '[::1]']);

// `Host` is 127.0.0.1, localhost or [::1], each with an optional port.
export function isAllowedHostHeader(value) {
  if (typeof value !== 'string' || value === '') return false;
  const match = /^(\[[^\]]+\]|[^:]+)(?::(\d{1,5}))?$/.exec(value.trim().toLowerCase());
  if (!match) return false;
  if (match[2] !== undefined && Number(match[2]) > 65535) return false;
  return LOOPBACK_HOSTNAMES.has(match[1]);
}

// BLS_DEV_ORIGIN as the browser spells an Origin header (scheme://host[:port]), or null when it is
// not an http(s) origin.
export function parseDevOrigin(value) {
  let url;
  try {
    url = new URL(String(value ?? '').trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.username || url.password) return null;
  return url.origin;
}

// The origins a run allows: the app's own, plus the development server's when there is one.
export function allowedOrigins(devOrigin = null) {
  return Object.freeze(devOrigin ? [APP_ORIGIN, devOrigin] : [APP_ORIGIN]);
}

const ALLOWED_METHODS = 'GET, POST, PUT, DELETE, OPTIONS';
const ALLOWED_REQUEST_HEADERS = `content-type, cache-control, pragma, ${TOKEN_HEADER}`;

// CORS headers for an answer to an allowed origin; none for requests without Origin.
export function corsHeaders(origin, allowed, { preflight = false, privateNetwork = false } = {}) {
  if (!origin || !allowed.includes(origin)) return {};
  const headers = { 'access-control-allow-origin': origin, vary: 'Origin' };
  if (preflight) {
    headers['access-control-allow-methods'] = ALLOWED_METHODS;
    headers['access-control-allow-headers'] = ALLOWED_REQUEST_HEADERS;
    headers['access-control-max-age'] = '600';
    if (privateNetwork) headers['access-control-allow-private-network'] = 'true';
  }
  return headers;
}

// Compares digests, so neither the content nor the length of the run's token leaks through timing.
const digest = (value) => createHash('sha256').update(value, 'utf8').digest();
export function tokenChecker(token) {
  if (typeof token !== 'string' || token === '') throw new Error('a service token is required');
  const expected = digest(token);
  return (given) => typeof given === 'string' && timingSafeEqual(digest(given), expected);
}

// HOST values the service agrees to bind: loopback only. Returns the address to bind and the host
// part of the announced address, or null for anything else.
export function loopbackBinding(host) {
  const value = String(host ?? '').trim().toLowerCase();
  if (value === '' || value === '127.0.0.1' || value === 'localhost') {
    return { bind: '127.0.0.1', announce: '127.0.0.1' };
  }
  if (value === '::1' || value === '[::1]') return { bind: '::1', announce: '[::1]' };
  return null;
}
