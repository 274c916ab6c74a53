// Image helpers: media types from magic bytes, the check of every image a provider returns, and
// Base64 of large buffers as buffers.
import { LongText } from './json-parts.js';

// ISO-BMFF brands (the `ftyp` box): AVIF, then the HEIF family. AVIF files often name the generic
// "mif1" first and "avif" among the compatible brands, so every brand is looked at.
const AVIF_BRANDS = new Set(['avif', 'avis']);
const HEIF_BRANDS = new Set(['heic', 'heix', 'hevc', 'hevx', 'heim', 'heis', 'mif1', 'msf1']);

function isoBrands(bytes) {
  if (bytes.length < 12 || bytes.toString('latin1', 4, 8) !== 'ftyp') return [];
  const boxEnd = Math.min(bytes.length, bytes.readUInt32BE(0) || bytes.length);
  const brands = [bytes.toString('latin1', 8, 12)];
  for (let at = 16; at + 4 <= boxEnd; at += 4) brands.push(bytes.toString('latin1', at, at + 4));
  return brands;
}

// Media type of an uploaded image from its first bytes (SNIFF_BYTES of them are enough).
export const SNIFF_BYTES = 64;
export function sniffMediaType(bytes) {
  if (!bytes || bytes.length < 4) return null;
  const shown = returnedImageType(bytes);
  if (shown) return shown;
  // Looser forms of the shown types, as uploads had them before the stricter check.
  if (bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47) return 'image/png';
  if (bytes.length >= 12 && bytes.toString('latin1', 0, 4) === 'RIFF' && bytes.toString('latin1', 8, 12) === 'WEBP') return 'image/webp';
  if (bytes.toString('latin1', 0, 4) === 'GIF8') return 'image/gif';
  const brands = isoBrands(bytes);
  if (brands.some((brand) => AVIF_BRANDS.has(brand))) return 'image/avif';
  if (brands.some((brand) => HEIF_BRANDS.has(brand))) return 'image/heic';
  return null;
}

// The types the page shows, by their signatures (RETURNED_HEAD_BYTES are enough): PNG (signature
// and its first chunk, IHDR), JPEG (SOI and a marker), WebP (RIFF/WEBP and a VP8 chunk), GIF.
export const RETURNED_HEAD_BYTES = 16;
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
export function returnedImageType(bytes) {
  if (!bytes || bytes.length < RETURNED_HEAD_BYTES) return null;
  if (bytes.subarray(0, 8).equals(PNG_SIGNATURE) && bytes.toString('latin1', 12, 16) === 'IHDR') return 'image/png';
  if (bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'image/jpeg';
  if (bytes.toString('latin1', 0, 4) === 'RIFF' && bytes.toString('latin1', 8, 12) === 'WEBP' && /^VP8[ LX]$/.test(bytes.toString('latin1', 12, 16))) {
    return 'image/webp';
  }
  const gif = bytes.toString('latin1', 0, 6);
  if (gif === 'GIF87a' || gif === 'GIF89a') return 'image/gif';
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

// Standard Base64 only (what a data: address in the page decodes), "=" padding at the end only.
// NOT_BASE64[byte] is 1 for every byte outside the alphabet.
const NOT_BASE64 = new Uint8Array(256).fill(1);
for (const c of 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/') NOT_BASE64[c.charCodeAt(0)] = 0;
const EQUALS = 0x3d;
const BASE64_TEXT = /^[A-Za-z0-9+/]*={0,2}$/;

// One tight pass over the bytes, no copy: an image of megabytes stays the slices it arrived in
// (four bytes a step: about three times faster than one). Up to two "=" at the very end are
// padding; any other "=" is a bad character.
function isBase64(parts, length) {
  let padding = 0;
  for (let p = parts.length - 1; p >= 0 && padding < 2; p -= 1) {
    const part = parts[p];
    let i = part.length - 1;
    while (i >= 0 && padding < 2 && part[i] === EQUALS) {
      padding += 1;
      i -= 1;
    }
    if (i >= 0) break;
  }
  let left = length - padding;
  let bad = 0;
  for (const part of parts) {
    const bytes = new Uint8Array(part.buffer, part.byteOffset, Math.min(part.length, left));
    const n = bytes.length;
    left -= n;
    let i = 0;
    for (; i + 4 <= n; i += 4) bad |= NOT_BASE64[bytes[i]] | NOT_BASE64[bytes[i + 1]] | NOT_BASE64[bytes[i + 2]] | NOT_BASE64[bytes[i + 3]];
    for (; i < n; i += 1) bad |= NOT_BASE64[bytes[i]];
  }
  return bad === 0 && lengthFits(length, padding);
}

const lengthFits = (length, padding) => (padding === 0 ? length % 4 !== 1 : length % 4 === 0);

/**
 * Checks an image a provider returned as Base64 (a string, or a LongText of a large answer): the
 * whole text must be Base64 and its bytes must start like a PNG, JPEG, WebP or GIF image.
 * Returns {base64, mediaType} with the type taken from the bytes, or null.
 */
export function checkBase64Image(value) {
  let parts;
  let base64 = value;
  if (value instanceof LongText) {
    if (!isBase64(value.parts, value.length)) return null;
    parts = value.parts;
  } else if (typeof value === 'string') {
    // Some relays wrap the text in lines; a data: address must not carry them.
    base64 = /\s/.test(value) ? value.replace(/\s+/g, '') : value;
    if (!BASE64_TEXT.test(base64) || !lengthFits(base64.length, base64.length - base64.replace(/=+$/, '').length)) return null;
    parts = [Buffer.from(base64, 'latin1')];
  } else {
    return null;
  }
  if (base64.length === 0) return null;
  const head = Buffer.from(headBytes(parts, Math.ceil(RETURNED_HEAD_BYTES / 3) * 4).toString('latin1'), 'base64');
  const mediaType = returnedImageType(head);
  return mediaType ? { base64, mediaType } : null;
}

// The same check for image bytes fetched from an address.
export function checkImageBytes(bytes) {
  const mediaType = returnedImageType(bytes);
  return mediaType ? { base64: bytes.toString('base64'), mediaType } : null;
}

// The note kept in a job's result for an image that was dropped (positions count from 1).
export const droppedImageNote = (position) => `第 ${position} 张返回的图片无效（不是 PNG、JPEG、WebP 或 GIF 图片），已丢弃`;
export const NO_VALID_IMAGE = '返回的内容中没有有效的图片（不是 PNG、JPEG、WebP 或 GIF 图片）';

// File name extension of an image's media type: "jpg" for JPEG, else the subtype ("avif", "heic").
export function extensionFor(mediaType) {
  const subtype = /^image\/([a-z0-9.+-]+)$/i.exec(String(mediaType ?? ''))?.[1]?.toLowerCase();
  if (!subtype) return 'bin';
  return subtype === 'jpeg' ? 'jpg' : subtype.replace(/\+.*$/, '');
}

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
  let base64;
  try {
    base64 = isBase64 ? payload : Buffer.from(decodeURIComponent(payload), 'latin1').toString('base64');
  } catch {
    return null;
  }
  return { mediaType: match[1] || null, base64 };
}

// The bytes of a checked Base64 image (a string or a LongText), decoded piece by piece as they are
// written: a list of buffers and their total length. Only whole groups of four characters are
// decoded at a time, so the pieces join up exactly.
export function decodeBase64Parts(value) {
  const parts = value instanceof LongText ? value.parts : [Buffer.from(String(value), 'latin1')];
  const out = [];
  let length = 0;
  let carry = Buffer.alloc(0);
  for (const part of parts) {
    const joined = carry.length > 0 ? Buffer.concat([carry, part]) : part;
    const whole = joined.length - (joined.length % 4);
    if (whole > 0) {
      const bytes = Buffer.from(joined.toString('latin1', 0, whole), 'base64');
      out.push(bytes);
      length += bytes.length;
    }
    carry = Buffer.from(joined.subarray(whole));
  }
  if (carry.length > 0) {
    const bytes = Buffer.from(carry.toString('latin1'), 'base64');
    out.push(bytes);
    length += bytes.length;
  }
  return { parts: out, length };
}
