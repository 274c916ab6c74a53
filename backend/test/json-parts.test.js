import assert from 'node:assert/strict';
import { test } from 'node:test';
import { LongText, parseJsonParts, stringifyParts } from '../src/json-parts.js';

// Cuts a buffer into chunks of the given sizes (the rest in the last chunk).
function cut(buffer, size) {
  const chunks = [];
  for (let i = 0; i < buffer.length; i += size) chunks.push(buffer.subarray(i, i + size));
  return chunks;
}

const big = 'QUJD'.repeat(20_000); // 80,000 characters of Base64
const document = {
  created: 1,
  data: [{ b64_json: big, revised_prompt: '一只"红色"的狐狸\\n在雪中 ✓' }, { b64_json: `${big}xyz=` }],
  note: 'short',
};

test('long strings come back as LongText slices at every chunk size', () => {
  const buffer = Buffer.from(JSON.stringify(document));
  for (const size of [1, 2, 3, 7, 64, 1000, 65536, buffer.length]) {
    const parsed = parseJsonParts(cut(buffer, size), { minLength: 1000 });
    assert.ok(parsed.data[0].b64_json instanceof LongText, `size ${size}`);
    assert.equal(parsed.data[0].b64_json.toString(), big);
    assert.equal(parsed.data[0].b64_json.length, big.length);
    assert.equal(parsed.data[0].b64_json.head(8), 'QUJDQUJD');
    assert.equal(parsed.data[1].b64_json.toString(), `${big}xyz=`);
    assert.equal(parsed.data[0].revised_prompt, document.data[0].revised_prompt);
    assert.equal(parsed.note, 'short');
  }
});

test('a long string with escapes is decoded as an ordinary string', () => {
  const escaped = `${'AB\\/CD'.repeat(500)}`; // PHP-style "\/" escapes
  const buffer = Buffer.from(`{"b64_json":"${escaped}","x":"\\\\"}`);
  for (const size of [1, 5, 4096]) {
    const parsed = parseJsonParts(cut(buffer, size), { minLength: 100 });
    assert.equal(parsed.b64_json, 'AB/CD'.repeat(500));
    assert.equal(parsed.x, '\\');
  }
});

test('invalid JSON throws', () => {
  assert.throws(() => parseJsonParts([Buffer.from('<html>bad gateway</html>')]), SyntaxError);
  assert.throws(() => parseJsonParts([Buffer.from('{"a": "unterminated')]), SyntaxError);
});

test('stringifyParts writes LongText slices in place and round-trips', () => {
  const buffer = Buffer.from(JSON.stringify(document));
  const parsed = parseJsonParts(cut(buffer, 4096), { minLength: 1000 });
  const { parts, length } = stringifyParts({ status: 'succeeded', result: { images: [{ base64: parsed.data[0].b64_json, mediaType: 'image/png' }] }, prompt: '"\u0001"' });
  const joined = Buffer.concat(parts);
  assert.equal(joined.length, length);
  assert.deepEqual(JSON.parse(joined.toString('utf8')), {
    status: 'succeeded',
    result: { images: [{ base64: big, mediaType: 'image/png' }] },
    prompt: '"\u0001"',
  });
  // The image bytes are the received buffers themselves, not copies.
  assert.ok(parts.some((part) => part.buffer === buffer.buffer));
});
