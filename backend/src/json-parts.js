// JSON with large Base64 images, without copying the images.
//
// A provider answer is mostly one or a few long Base64 strings. Parsing it the plain way costs five
// fresh copies of each image on its way to the page (concat, decode, parse, stringify, encode), and
// fresh memory is what is slow: on this machine first-touching 5.6 MB costs tens of milliseconds.
// Here long strings stay as slices of the buffers they arrived in (`LongText`), only the small
// skeleton around them is parsed, and answers are written as a list of buffers around those slices.
import { randomBytes } from 'node:crypto';

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
export const LONG_STRING_BYTES = 32 * 1024;

// A JSON string value kept as the raw bytes between its quotes (ASCII, no escapes: Base64).
export class LongText {
  constructor(parts, length) {
    this.parts = parts;
    this.length = length;
  }

  // The first `count` characters, for sniffing a media type without touching the rest.
  head(count) {
    const out = [];
    let left = count;
    for (const part of this.parts) {
      if (left <= 0) break;
      const piece = part.subarray(0, left);
      out.push(piece);
      left -= piece.length;
    }
    return Buffer.concat(out).toString('latin1');
  }

  // Deliberately no toJSON: JSON.stringify would call it before any replacer and build the whole
  // string; stringifyParts writes the slices instead.
  toString() {
    return Buffer.concat(this.parts, this.length).toString('latin1');
  }
}

export const textLength = (value) => (typeof value === 'string' || value instanceof LongText ? value.length : 0);
export const textHead = (value, count) => (value instanceof LongText ? value.head(count) : String(value).slice(0, count));

// Slices [from, to) of a chunk list given as (chunk index, offset) positions.
function slices(chunks, fromChunk, fromOffset, toChunk, toOffset) {
  const out = [];
  for (let c = fromChunk; c <= toChunk; c += 1) {
    const start = c === fromChunk ? fromOffset : 0;
    const end = c === toChunk ? toOffset : chunks[c].length;
    if (end > start) out.push(chunks[c].subarray(start, end));
  }
  return out;
}

/**
 * Parses a JSON document received as a list of buffers. String values of at least
 * `minLength` bytes without escapes come back as LongText (slices of the given buffers); shorter
 * ones and escaped ones as ordinary strings. Throws SyntaxError for text that is not JSON.
 */
export function parseJsonParts(chunks, { minLength = LONG_STRING_BYTES } = {}) {
  const nonce = randomBytes(6).toString('hex');
  const marker = `\u0001${nonce}:`;
  const markerJson = `\\u0001${nonce}:`;
  const skeleton = [];
  const longTexts = [];
  let segmentChunk = 0;
  let segmentOffset = 0;
  let inString = false;
  let stringChunk = 0;
  let stringOffset = 0;
  let stringLength = 0;
  let stringEscaped = false;
  let skipNext = false; // the byte after a backslash, when the backslash ended a chunk

  for (let c = 0; c < chunks.length; c += 1) {
    const chunk = chunks[c];
    let o = 0;
    if (skipNext && chunk.length > 0) {
      o = 1;
      skipNext = false;
    }
    while (o < chunk.length) {
      if (!inString) {
        const quote = chunk.indexOf(QUOTE, o);
        if (quote < 0) break;
        inString = true;
        stringChunk = c;
        stringOffset = quote + 1;
        stringLength = 0;
        stringEscaped = false;
        o = quote + 1;
        continue;
      }
      const quote = chunk.indexOf(QUOTE, o);
      const backslash = chunk.indexOf(BACKSLASH, o);
      if (backslash >= 0 && (quote < 0 || backslash < quote)) {
        stringEscaped = true;
        stringLength += backslash + 2 - o;
        if (backslash + 1 >= chunk.length) {
          skipNext = true;
          o = chunk.length;
        } else {
          o = backslash + 2;
        }
        continue;
      }
      if (quote < 0) {
        stringLength += chunk.length - o;
        break;
      }
      stringLength += quote - o;
      inString = false;
      if (stringLength >= minLength && !stringEscaped) {
        skeleton.push(...slices(chunks, segmentChunk, segmentOffset, stringChunk, stringOffset));
        skeleton.push(Buffer.from(`${markerJson}${longTexts.length}`));
        longTexts.push(new LongText(slices(chunks, stringChunk, stringOffset, c, quote), stringLength));
        segmentChunk = c;
        segmentOffset = quote;
      }
      o = quote + 1;
    }
  }
  const last = chunks.length - 1;
  if (last >= 0) skeleton.push(...slices(chunks, segmentChunk, segmentOffset, last, chunks[last].length));
  const text = Buffer.concat(skeleton).toString('utf8');
  if (longTexts.length === 0) return JSON.parse(text);
  return JSON.parse(text, (key, value) =>
    typeof value === 'string' && value.startsWith(marker) ? longTexts[Number(value.slice(marker.length))] : value,
  );
}

/**
 * Serialises a value to a list of buffers; LongText values are written as their own slices.
 * Returns {parts, length}.
 */
export function stringifyParts(value) {
  const nonce = randomBytes(6).toString('hex');
  const longTexts = [];
  const text = JSON.stringify(value, function replacer(key, item) {
    const raw = this[key];
    if (raw instanceof LongText) {
      longTexts.push(raw);
      return `\u0001${nonce}:${longTexts.length - 1}`;
    }
    return item;
  });
  if (longTexts.length === 0) {
    const buffer = Buffer.from(text);
    return { parts: [buffer], length: buffer.length };
  }
  const pattern = new RegExp(`"\\\\u0001${nonce}:(\\d+)"`, 'g');
  const parts = [];
  let length = 0;
  let last = 0;
  const push = (buffer) => {
    parts.push(buffer);
    length += buffer.length;
  };
  for (const match of text.matchAll(pattern)) {
    push(Buffer.from(`${text.slice(last, match.index)}"`));
    for (const slice of longTexts[Number(match[1])].parts) push(slice);
    push(Buffer.from('"'));
    last = match.index + match[0].length;
  }
  push(Buffer.from(text.slice(last)));
  return { parts, length };
}
