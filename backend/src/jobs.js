// Image jobs, in memory only. A job runs one provider request (with its retries) and ends as
// "succeeded" or "failed"; a finished job is kept for `ttlMs` and then answers 404, like an unknown one.
import { randomUUID } from 'node:crypto';
import { stringifyParts } from './json-parts.js';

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
      answer: null, // the serialised answer of a finished job, built once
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

  // The job state the page polls: status, and `result` or `error` once finished.
  answerOf(job) {
    if (job.answer) return job.answer;
    const state = {
      id: job.id,
      status: job.status,
      createdAt: job.createdAt,
      startedAt: job.startedAt,
      finishedAt: job.finishedAt,
      retries: job.retries,
    };
    if (job.status === 'succeeded') state.result = job.result;
    if (job.status === 'failed') state.error = job.error;
    // Images are written as the slices they arrived in (json-parts.js), not copied again.
    const body = stringifyParts(state);
    if (job.finishedAt !== null) job.answer = body;
    return body;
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

const resultBytes = (result) => (result?.images ?? []).reduce((sum, image) => sum + image.base64.length, 0);
