// Image jobs, in memory only. A job runs one provider request (with its retries) and ends as
// "succeeded" or "failed"; a finished job is kept for `ttlMs` and then answers 404, like an unknown one.
import { randomUUID } from 'node:crypto';
import { LongText, stringifyParts, textLength } from './json-parts.js';

export const DEFAULT_JOB_TTL_MS = 60 * 60 * 1000;
// Finished results are kept until they expire; past this many bytes the oldest go first so a long
// session of large images cannot grow the service without bound.
export const DEFAULT_MAX_RETAINED_BYTES = 2 * 1024 * 1024 * 1024;

export class JobStore {
  constructor({ ttlMs = DEFAULT_JOB_TTL_MS, now = Date.now, maxRetainedBytes = DEFAULT_MAX_RETAINED_BYTES } = {}) {
    this.ttlMs = ttlMs;
    this.now = now;
    this.maxRetainedBytes = maxRetainedBytes;
    this.jobs = new Map();
    this.sweeper = setInterval(() => this.sweep(), Math.max(1000, Math.min(ttlMs, 60_000)));
    this.sweeper.unref();
  }

  create(meta) {
    const job = {
      id: randomUUID(),
      status: 'queued',
      createdAt: this.now(),
      startedAt: null,
      finishedAt: null,
      retries: 0,
      result: null,
      error: null,
      meta,
      controller: new AbortController(),
      answer: null, // the serialised answers of a finished job, built once each
      answerWithBase64: null,
    };
    this.jobs.set(job.id, job);
    return job;
  }

  get(id) {
    const job = this.jobs.get(id);
    if (!job) return null;
    if (this.isExpired(job)) {
      this.jobs.delete(id);
      return null;
    }
    return job;
  }

  isExpired(job) {
    return job.finishedAt !== null && this.now() - job.finishedAt >= this.ttlMs;
  }

  start(job) {
    job.status = 'running';
    job.startedAt = this.now();
  }

  succeed(job, result) {
    if (!this.jobs.has(job.id) || job.finishedAt !== null) return;
    job.status = 'succeeded';
    job.result = result;
    job.finishedAt = this.now();
    this.enforceRetention();
  }

  fail(job, message) {
    if (!this.jobs.has(job.id) || job.finishedAt !== null) return;
    job.status = 'failed';
    job.error = message;
    job.finishedAt = this.now();
  }

  // DELETE: a running job's provider call is aborted; the job is forgotten either way.
  remove(id) {
    const job = this.get(id);
    if (!job) return false;
    if (job.finishedAt === null) job.controller.abort();
    this.jobs.delete(id);
    return true;
  }

  // The job state the page polls: status, and `result` or `error` once finished. Each image is
  // given by its address (`url`, beside `mediaType` and `size` in bytes), or, when `withBase64`
  // asks for it, in the original shape: its Base64 text beside `mediaType`.
  answerOf(job, { withBase64 = false } = {}) {
    const cached = withBase64 ? job.answerWithBase64 : job.answer;
    if (cached) return cached;
    const state = {
      id: job.id,
      status: job.status,
      createdAt: job.createdAt,
      startedAt: job.startedAt,
      finishedAt: job.finishedAt,
      retries: job.retries,
    };
    if (job.status === 'succeeded') {
      const images = (job.result.images ?? []).map((image, index) =>
        withBase64
          ? { base64: image.base64, mediaType: image.mediaType }
          : { mediaType: image.mediaType, url: imageAddress(job.id, index), size: base64ByteLength(image.base64) },
      );
      state.result = { ...job.result, images };
    }
    if (job.status === 'failed') state.error = job.error;
    // Images are written as the slices they arrived in (json-parts.js), not copied again.
    const body = stringifyParts(state);
    if (job.finishedAt !== null) job[withBase64 ? 'answerWithBase64' : 'answer'] = body;
    return body;
  }

  // The checked image at `index` of a succeeded job, or null.
  imageOf(job, index) {
    if (job.status !== 'succeeded' || !Number.isSafeInteger(index)) return null;
    return job.result?.images?.[index] ?? null;
  }

  sweep() {
    for (const job of this.jobs.values()) if (this.isExpired(job)) this.jobs.delete(job.id);
  }

  enforceRetention() {
    const finished = [...this.jobs.values()].filter((job) => job.status === 'succeeded');
    let total = finished.reduce((sum, job) => sum + resultBytes(job.result), 0);
    for (const job of finished.sort((a, b) => a.finishedAt - b.finishedAt)) {
      if (total <= this.maxRetainedBytes) break;
      total -= resultBytes(job.result);
      this.jobs.delete(job.id);
    }
  }

  abortAll() {
    for (const job of this.jobs.values()) if (job.finishedAt === null) job.controller.abort();
  }

  close() {
    clearInterval(this.sweeper);
    this.abortAll();
  }
}

// Where a job's image is served as its bytes.
export const imageAddress = (jobId, index) => `/api/images/jobs/${encodeURIComponent(jobId)}/images/${index}`;

// Bytes a Base64 text of `length` characters (with its padding) holds.
function base64ByteLength(text) {
  const length = textLength(text);
  const tail = textTail(text, 2);
  const padding = tail.endsWith('==') ? 2 : tail.endsWith('=') ? 1 : 0;
  return Math.floor((length * 3) / 4) - padding;
}

const textTail = (value, count) => {
  if (value instanceof LongText) {
    let tail = '';
    for (let i = value.parts.length - 1; i >= 0 && tail.length < count; i -= 1) {
      const part = value.parts[i];
      tail = part.toString('latin1', Math.max(0, part.length - (count - tail.length))) + tail;
    }
    return tail;
  }
  return String(value).slice(-count);
};

const resultBytes = (result) => (result?.images ?? []).reduce((sum, image) => sum + image.base64.length, 0);
