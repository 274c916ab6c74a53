// One typed error for everything a handler wants to answer with a status other than 500.
// `run` in app.js turns it into {"error":{"message"}} so the page's readErrorText shows `message`.
export class HttpError extends Error {
  constructor(status, message, { headers = {}, code } = {}) {
    super(message);
    this.name = 'HttpError';
    this.status = status;
    this.headers = headers;
    this.code = code ?? null;
  }
}

export const badRequest = (message) => new HttpError(400, message);
export const notFound = (message) => new HttpError(404, message);

// A provider call failed. `retryable` and `retryAfterMs` drive the shared retry loop; `message`
// is what the job's `error` shows, already free of secrets.
export class ProviderError extends Error {
  constructor(message, { status = 0, code = null, retryable = false, retryAfterMs = null } = {}) {
    super(message);
    this.name = 'ProviderError';
    this.status = status;
    this.code = code;
    this.retryable = retryable;
    this.retryAfterMs = retryAfterMs;
  }
}

export function abortError(message = '任务已取消') {
  const error = new Error(message);
  error.name = 'AbortError';
  return error;
}

export const isAbortError = (error) => error?.name === 'AbortError';
