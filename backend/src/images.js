// Small image helpers: media types from magic bytes, Base64 of large buffers as buffers.

export function sniffMediaType(bytes) {
  if (!bytes || bytes.length < 4) return null;
  if (bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47) return 'image/png';
  if (bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'image/jpeg';
  if (bytes.length >= 12 && bytes.toString('latin1', 0, 4) === 'RIFF' && bytes.toString('latin1', 8, 12) === 'WEBP') {
    return 'image/webp';
  }
  if (bytes.toString('latin1', 0, 4) === 'GIF8') return 'image/gif';
  if (bytes.length >= 12 && bytes.toString('latin1', 4, 8) === 'ftyp') {
    const brand = bytes.toString('latin1', 8, 12);
    if (brand === 'avif' || brand === 'avis') return 'image/avif';
    if (brand.startsWith('hei') || brand === 'mif1' || brand === 'heix') return 'image/heic';
  }
  return null;
}

// The first `count` bytes of a list of buffers.
export function headBytes(parts, count) {
  const out = [];
  let left = count;
  for (const part of parts) {
    if (left <= 0) break;
    const piece = part.subarray(0, left);
    out.push(piece);
    left -= piece.length;
  }
  return Buffer.concat(out);
}

// Media type of a Base64 image from its first bytes only (no full decode of a large string).
export function sniffBase64MediaType(base64) {
  if (typeof base64 !== 'string' || base64.length < 8) return null;
  return sniffMediaType(Buffer.from(base64.slice(0, 24), 'base64'));
}

const SUBTYPES = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/webp': 'webp', 'image/gif': 'gif' };
export const extensionFor = (mediaType) => SUBTYPES[mediaType] ?? 'png';

// Base64 of a buffer as a list of buffers. A single string of a large image could pass V8's
// string length limit (~512 M characters); slices of 3 MiB keep every piece small.
const SLICE = 3 * 1024 * 1024;
export function base64Buffers(bytes) {
  const out = [];
  for (let start = 0; start < bytes.length; start += SLICE) {
    out.push(Buffer.from(bytes.toString('base64', start, Math.min(bytes.length, start + SLICE)), 'latin1'));
  }
  return out;
}

// `data:[type][;base64],payload` → {mediaType, base64} or null.
export function parseDataUrl(value) {
  const match = /^data:([^;,]*)(;[^,]*)?,/i.exec(value);
  if (!match) return null;
  const payload = value.slice(match[0].length);
  const isBase64 = /;base64/i.test(match[2] ?? '');
  const base64 = isBase64 ? payload : Buffer.from(decodeURIComponent(payload), 'latin1').toString('base64');
  return { mediaType: match[1] || null, base64 };
}
