// Reading request bodies within limits: JSON for the profile routes, multipart for the job route.
import busboy from 'busboy';
import { HttpError, badRequest } from './errors.js';
import { SNIFF_BYTES, headBytes, sniffMediaType } from './images.js';

const MiB = 1024 * 1024;

// The page caps one upload at 512 MiB in all, and a mask source at 50 MiB; the service
// takes 16 reference images of 50 MiB each plus a mask, and any single image up to the page's cap.
// Uploads are held in memory until their job ends, so all of them together get a budget that one
// upload of the largest size fits in.
export const DEFAULT_LIMITS = Object.freeze({
  jsonBytes: 1 * MiB,
  uploadBytes: 16 * 50 * MiB + 50 * MiB + 8 * MiB,
  uploadsInFlightBytes: 1024 * MiB,
  fileBytes: 512 * MiB,
  files: 17,
  fieldBytes: 1 * MiB,
  fields: 32,
});

const formatMiB = (bytes) => `${(bytes / MiB).toFixed(1)} MiB`;
export const tooLarge = (what, limit) => new HttpError(413, `${what}过大，上限为 ${formatMiB(limit)}`);
const tooBusy = () => new HttpError(503, '本地服务正忙：同时上传的图片过多，请等其他任务提交完成后再试', { headers: { 'retry-after': '5' } });

// The bytes all uploads in progress (and their jobs) hold, against one limit.
export class ByteBudget {
  constructor(limit) {
    this.limit = limit;
    this.used = 0;
  }

  take(bytes) {
    if (this.used + bytes > this.limit) return false;
    this.used += bytes;
    return true;
  }

  give(bytes) {
    this.used = Math.max(0, this.used - bytes);
  }
}

function declaredLength(req) {
  const value = req.headers['content-length'];
  return value === undefined ? null : Number(value);
}

export async function readJsonBody(req, limit) {
  const type = String(req.headers['content-type'] ?? '').toLowerCase();
  if (!/^application\/json\b/.test(type)) {
    throw new HttpError(415, '请求体必须是 JSON（content-type: application/json）');
  }
  const declared = declaredLength(req);
  if (declared !== null && declared > limit) throw tooLarge('请求体', limit);
  const chunks = [];
  let size = 0;
  await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.off('data', onData);
        req.resume(); // drain the rest so the client can read the 413
        reject(tooLarge('请求体', limit));
        return;
      }
      chunks.push(chunk);
    };
    req.on('data', onData);
    req.on('end', resolve);
    req.on('error', (error) => reject(badRequest(`上传中断：${error.message}`)));
  });
  const text = Buffer.concat(chunks, size).toString('utf8');
  if (text.trim() === '') return {};
  try {
    return JSON.parse(text);
  } catch {
    throw badRequest('请求体不是有效的 JSON');
  }
}

/**
 * Parses a multipart form into {fields: Map<name, string>, files: [{field, filename, mediaType, parts, size}],
 * checked, release} in the order the parts arrived. Limits answer 413; a broken form answers 400.
 *
 * The text fields come first: `checkFields(fields)` runs on them before the first file is read (or
 * at the end of a form without files), and its value is `checked`; what it throws is the answer,
 * and the files are never read. A field after a file is refused.
 *
 * The bytes read count against `budget` (a ByteBudget; a declared length is taken at once): over
 * it the answer is 503. The caller gives them back with `release()` once it no longer holds the
 * files; a failed read gives them back itself.
 */
export function readMultipartForm(req, limits, { checkFields = () => null, budget = null } = {}) {
  const type = String(req.headers['content-type'] ?? '');
  if (!/^multipart\/form-data\b/i.test(type)) {
    return Promise.reject(new HttpError(415, '请求体必须是 multipart/form-data 表单'));
  }
  const declared = declaredLength(req);
  if (declared !== null && declared > limits.uploadBytes) return Promise.reject(tooLarge('上传内容', limits.uploadBytes));
  let held = 0;
  const release = () => {
    budget?.give(held);
    held = 0;
  };
  if (budget && declared !== null) {
    if (!budget.take(declared)) return Promise.reject(tooBusy());
    held = declared;
  }

  return new Promise((resolve, reject) => {
    let parser;
    try {
      parser = busboy({
        headers: req.headers,
        limits: {
          fieldSize: limits.fieldBytes,
          fields: limits.fields,
          fileSize: limits.fileBytes,
          files: limits.files,
          parts: limits.fields + limits.files,
        },
      });
    } catch (error) {
      release();
      reject(badRequest(`表单无效：${error.message}`));
      return;
    }
    const fields = new Map();
    const files = [];
    let failed = null;
    let received = 0;
    let pendingFiles = 0;
    let parserDone = false;
    let checked;
    let fieldsChecked = false;

    const fail = (error) => {
      if (failed) return;
      failed = error;
      release();
      req.unpipe(parser);
      // Keep reading (and dropping) the rest so the client gets to read the error answer.
      req.resume();
      reject(error);
    };
    const checkFieldsOnce = () => {
      if (fieldsChecked) return true;
      fieldsChecked = true;
      try {
        checked = checkFields(fields);
        return true;
      } catch (error) {
        fail(error);
        return false;
      }
    };
    const maybeDone = () => {
      if (!failed && parserDone && pendingFiles === 0 && checkFieldsOnce()) resolve({ fields, files, checked, release });
    };

    req.on('data', (chunk) => {
      if (failed) return; // the rest of a refused form, dropped
      received += chunk.length;
      if (received > limits.uploadBytes) return fail(tooLarge('上传内容', limits.uploadBytes));
      if (budget && received > held) {
        if (!budget.take(received - held)) return fail(tooBusy());
        held = received;
      }
    });
    req.on('error', (error) => fail(badRequest(`上传中断：${error.message}`)));
    // A client gone mid-upload must not keep its share of the budget.
    req.on('close', () => {
      if (!req.complete) fail(badRequest('上传中断'));
    });

    parser.on('field', (name, value, info) => {
      if (failed) return;
      if (info.valueTruncated) return fail(tooLarge(`字段 ${name} `, limits.fieldBytes));
      if (info.nameTruncated) return fail(badRequest('表单字段名过长'));
      if (fieldsChecked) return fail(badRequest(`表单字段 ${name} 必须放在文件之前`));
      fields.set(name, value);
    });
    parser.on('file', (name, stream, info) => {
      if (failed || !checkFieldsOnce()) {
        stream.resume();
        return;
      }
      pendingFiles += 1;
      const chunks = [];
      let size = 0;
      stream.on('data', (chunk) => {
        size += chunk.length;
        chunks.push(chunk);
      });
      stream.on('limit', () => fail(tooLarge(`文件 ${info.filename || name} `, limits.fileBytes)));
      stream.on('error', (error) => fail(badRequest(`表单无效：${error.message}`)));
      stream.on('end', () => {
        pendingFiles -= 1;
        if (!failed) {
          // The file stays as the chunks it arrived in; it is sent on the same way (OpenAI).
          files.push({
            field: name,
            filename: info.filename ?? '',
            mediaType: sniffMediaType(headBytes(chunks, SNIFF_BYTES)) ?? String(info.mimeType ?? '').toLowerCase(),
            parts: chunks,
            size,
          });
        }
        maybeDone();
      });
    });
    parser.on('filesLimit', () => fail(new HttpError(413, `文件过多，最多 ${limits.files} 个`)));
    parser.on('fieldsLimit', () => fail(new HttpError(413, `表单字段过多，最多 ${limits.fields} 个`)));
    parser.on('partsLimit', () => fail(new HttpError(413, '表单部分过多')));
    parser.on('error', (error) => fail(badRequest(`表单无效：${error.message}`)));
    parser.on('close', () => {
      parserDone = true;
      maybeDone();
    });
    req.pipe(parser);
  });
}
