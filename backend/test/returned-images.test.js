// Every image a provider returns is checked: the type comes from the bytes, what is not an image is
// dropped with a note, and an answer without one real image fails the job. Reference images are
// named by their own type.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { checkBase64Image, extensionFor, sniffMediaType } from '../src/images.js';
import { LongText } from '../src/json-parts.js';
import { JPEG_BYTES, PNG_1X1, PNG_B64, WEBP_BYTES, geminiFields, openaiFields, startFakeProvider, startService } from './helpers.js';

const KEY = 'sk-returned-images-0123456789';
const GIF_BYTES = Buffer.concat([Buffer.from('GIF89a'), Buffer.alloc(32, 3)]);
// A PNG signature over megabytes of bytes that are no image data: the head decides the type.
const LARGE_PNG_B64 = Buffer.concat([PNG_1X1, Buffer.alloc(200 * 1024, 0x61)]).toString('base64');
const b64 = (bytes) => bytes.toString('base64');
const NO_IMAGE = /没有有效的图片（不是 PNG、JPEG、WebP 或 GIF 图片）/;

// Images a provider may return that are not images, and why.
const NOT_IMAGES = [
  ['the word "string"', 'string'],
  ['random words', 'the quick brown fox jumps over the lazy dog'],
  ['valid Base64 of text', b64(Buffer.from('<html><body>502 Bad Gateway</body></html>'))],
  ['a PNG with a character that is no Base64', `${PNG_B64.slice(0, 40)}!${PNG_B64.slice(41)}`],
  ['a PNG signature without its IHDR chunk', b64(Buffer.concat([PNG_1X1.subarray(0, 8), Buffer.alloc(40, 1)]))],
  ['a large answer of zeros', 'A'.repeat(64 * 1024)],
  ['a large PNG with a character after the padding', `${LARGE_PNG_B64}=A`],
  ['a large PNG in URL-safe Base64', LARGE_PNG_B64.replace(/\+/g, '-').replace(/\//g, '_').replace(/^(.{100})/, '$1-')],
  ['an empty-looking text of spaces', '    '],
];

async function setup(t, type) {
  const provider = await startFakeProvider(t);
  const svc = await startService(t);
  const profile = await svc.createProfile(
    type === 'openai'
      ? { name: 'O', type, baseUrl: provider.url, model: 'gpt-image-2', apiKey: KEY }
      : { name: 'G', type, baseUrl: provider.url, model: 'gemini-3.1-flash-image', apiKey: KEY },
  );
  const fields = (extra) => (type === 'openai' ? openaiFields(profile.id, extra) : geminiFields(profile.id, extra));
  return { provider, svc, fields };
}

// One answer of a provider holding the given Base64 texts (Gemini: one answer per call, taken in turn).
const answers = {
  openai: (texts) => () => ({ status: 200, json: { created: 1, data: texts.map((text) => ({ b64_json: text })) } }),
  gemini: (texts) => (record, index) => ({
    status: 200,
    json: { candidates: [{ content: { parts: [{ inlineData: { mimeType: 'image/png', data: texts[index % texts.length] } }] }, finishReason: 'STOP' }] },
  }),
};

for (const type of ['openai', 'gemini']) {
  test(`${type}: an answer without one real image fails the job with a clear text`, async (t) => {
    const { provider, svc, fields } = await setup(t, type);
    for (const [label, text] of NOT_IMAGES) {
      provider.respond = answers[type]([text]);
      const job = await svc.generate(fields());
      assert.equal(job.status, 'failed', label);
      assert.match(job.error, NO_IMAGE, label);
      assert.equal(job.result, undefined);
    }
  });

  test(`${type}: images that are not images are dropped with a note, the type comes from the bytes`, async (t) => {
    const { provider, svc, fields } = await setup(t, type);
    const returned = [b64(JPEG_BYTES), 'string', b64(WEBP_BYTES), b64(Buffer.from('not an image')), b64(GIF_BYTES), LARGE_PNG_B64];
    provider.respond = answers[type](returned);
    const job = await svc.generate(fields({ n: returned.length, output_format: 'png' }));
    assert.equal(job.status, 'succeeded');
    assert.deepEqual(
      job.result.images.map((image) => image.mediaType),
      ['image/jpeg', 'image/webp', 'image/gif', 'image/png'],
    );
    assert.equal(job.result.images[3].base64, LARGE_PNG_B64);
    assert.deepEqual(job.result.notes, [
      '第 2 张返回的图片无效（不是 PNG、JPEG、WebP 或 GIF 图片），已丢弃',
      '第 4 张返回的图片无效（不是 PNG、JPEG、WebP 或 GIF 图片），已丢弃',
    ]);
  });
}

test('openai: image addresses and data URLs are checked the same way', async (t) => {
  const { provider, svc, fields } = await setup(t, 'openai');
  provider.respond = (record) => {
    if (record.url === '/files/page') return { status: 200, body: Buffer.from('<html>not found</html>'), contentType: 'image/png' };
    if (record.url === '/files/real') return { status: 200, body: JPEG_BYTES, contentType: 'image/png' };
    return {
      status: 200,
      json: {
        data: [
          { url: `${provider.url}/files/page`, revised_prompt: 'first' },
          { url: `${provider.url}/files/real`, revised_prompt: 'second' },
          { url: 'data:image/png;base64,c3RyaW5n', revised_prompt: 'third' },
          { url: `data:image/jpeg;base64,${PNG_B64}`, revised_prompt: 'fourth' },
        ],
      },
    };
  };
  const job = await svc.generate(fields({ n: 4 }));
  assert.equal(job.status, 'succeeded');
  assert.deepEqual(job.result.images, [
    { base64: b64(JPEG_BYTES), mediaType: 'image/jpeg' },
    { base64: PNG_B64, mediaType: 'image/png' },
  ]);
  assert.deepEqual(job.result.revisedPrompts, ['second', 'fourth']);
  assert.equal(job.result.notes.length, 2);
  assert.match(job.result.notes[0], /^第 1 张/);
  assert.match(job.result.notes[1], /^第 3 张/);
});

test('Base64 is checked whole, as a string or as the slices of a large answer', () => {
  const slices = (text, size) => {
    const bytes = Buffer.from(text, 'latin1');
    const parts = [];
    for (let at = 0; at < bytes.length; at += size) parts.push(bytes.subarray(at, at + size));
    return new LongText(parts, bytes.length);
  };
  const table = [
    [PNG_B64, 'image/png'],
    [PNG_B64.replace(/=+$/, ''), 'image/png'], // without padding
    [`${PNG_B64.slice(0, 30)}\n${PNG_B64.slice(30)}`, 'image/png'], // wrapped in lines
    [`${PNG_B64}=`, null], // three padding characters
    [PNG_B64.slice(0, -3), null], // a length no Base64 has
    [`${PNG_B64.slice(0, 20)}=${PNG_B64.slice(21)}`, null], // padding inside
    [`${PNG_B64.slice(0, 20)}Ł${PNG_B64.slice(21)}`, null], // a character outside Latin-1
    [b64(JPEG_BYTES), 'image/jpeg'],
    [b64(Buffer.from([0xff, 0xd8])), null], // too short for any image
  ];
  for (const [text, expected] of table) {
    assert.equal(checkBase64Image(text)?.mediaType ?? null, expected, JSON.stringify(text.slice(0, 40)));
    if (/[\nŁ]/.test(text)) continue;
    // Network chunks can split the text anywhere, the padding too.
    for (const size of [1, 7]) assert.equal(checkBase64Image(slices(text, size))?.mediaType ?? null, expected, `slices of ${size}: ${text.slice(0, 40)}`);
  }
  assert.equal(checkBase64Image(slices(`${PNG_B64.slice(0, 20)}\n${PNG_B64.slice(20)}`, 7)), null);
  assert.equal(checkBase64Image(slices(`${PNG_B64.slice(0, 20)}é${PNG_B64.slice(20)}`, 7)), null);
  assert.equal(checkBase64Image(null), null);
});

// ISO-BMFF heads: size, "ftyp", major brand, minor version, compatible brands.
const ftyp = (major, ...compatible) => {
  const brands = [major, '\0\0\0\0', ...compatible].join('');
  const box = Buffer.concat([Buffer.alloc(4), Buffer.from('ftyp'), Buffer.from(brands, 'latin1')]);
  box.writeUInt32BE(box.length, 0);
  return Buffer.concat([box, Buffer.alloc(64, 0x11)]);
};
const AVIF = ftyp('avif', 'mif1', 'miaf');
const AVIF_MIF1 = ftyp('mif1', 'avif', 'miaf', 'MA1B');
const HEIC = ftyp('heic', 'mif1', 'heic');

test('reference images are named by the type of their bytes', async (t) => {
  const { provider, svc, fields } = await setup(t, 'openai');
  provider.respond = answers.openai([PNG_B64]);
  const job = await svc.generate(fields(), [
    { field: 'images', bytes: AVIF, type: 'image/png', name: 'photo.png' },
    { field: 'images', bytes: AVIF_MIF1, type: 'image/avif', name: 'photo.avif' },
    { field: 'images', bytes: HEIC, type: 'image/png', name: 'input-3.png' },
    { field: 'images', bytes: JPEG_BYTES, type: 'image/png', name: 'input-4.png' },
    { field: 'images', bytes: WEBP_BYTES, type: 'image/webp', name: 'input-5.webp' },
    { field: 'images', bytes: GIF_BYTES, type: 'image/gif', name: 'input-6.gif' },
    { field: 'images', bytes: PNG_1X1, type: 'image/png', name: 'input-7.png' },
  ]);
  assert.equal(job.status, 'succeeded');
  const files = provider.requests[0].parts.filter((part) => part.bytes);
  assert.deepEqual(
    files.map((file) => [file.filename, file.mimeType]),
    [
      ['image-1.avif', 'image/avif'],
      ['image-2.avif', 'image/avif'],
      ['image-3.heic', 'image/heic'],
      ['image-4.jpg', 'image/jpeg'],
      ['image-5.webp', 'image/webp'],
      ['image-6.gif', 'image/gif'],
      ['image-7.png', 'image/png'],
    ],
  );
  assert.equal(sniffMediaType(AVIF_MIF1), 'image/avif');
  assert.equal(extensionFor('image/svg+xml'), 'svg');
  assert.equal(extensionFor(''), 'bin');
});
