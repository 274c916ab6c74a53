// Safety rules of a loopback service that holds paid API keys (DESIGN.md): only loopback, a Host
// header that names loopback (against DNS rebinding), and an Origin allow-list with CORS answers
// that name only those origins.

// The desktop page's own origin, then the Vite dev server (both spellings of loopback).
export const ALLOWED_ORIGINS = Object.freeze([
  'brushloom://localhost',
  'http://127.0.0.1:5173',
  'http://localhost:5173',
]);

const LOOPBACK_HOSTNAMES = new Set(['127.0.0.1', 'localhost', '[::1]']);

// `Host` is 127.0.0.1, localhost or [::1], each with an optional port.
export function isAllowedHostHeader(value) {
  if (typeof value !== 'string' || value === '') return false;
  const match = /^(\[[^\]]+\]|[^:]+)(?::(\d{1,5}))?$/.exec(value.trim().toLowerCase());
  if (!match) return false;
  if (match[2] !== undefined && Number(match[2]) > 65535) return false;
  return LOOPBACK_HOSTNAMES.has(match[1]);
}

export const isAllowedOrigin = (origin) => ALLOWED_ORIGINS.includes(origin);

const ALLOWED_METHODS = 'GET, POST, PUT, DELETE, OPTIONS';
const ALLOWED_REQUEST_HEADERS = 'content-type, cache-control, pragma';

// CORS headers for an answer to an allowed origin; none for requests without Origin.
export function corsHeaders(origin, { preflight = false, privateNetwork = false } = {}) {
  if (!origin || !isAllowedOrigin(origin)) return {};
  const headers = { 'access-control-allow-origin': origin, vary: 'Origin' };
  if (preflight) {
    headers['access-control-allow-methods'] = ALLOWED_METHODS;
    headers['access-control-allow-headers'] = ALLOWED_REQUEST_HEADERS;
    headers['access-control-max-age'] = '600';
    if (privateNetwork) headers['access-control-allow-private-network'] = 'true';
  }
  return headers;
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
