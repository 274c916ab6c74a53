import { scrubSecrets } from './redact.js';

// Service log lines go to standard error: the host copies both streams into its runtime log, and
// standard output is reserved for the one address marker line.
export function createLogger({ write = (line) => process.stderr.write(`${line}\n`) } = {}) {
  const emit = (level, message) => {
    try {
      write(`${level} ${scrubSecrets(message)}`);
    } catch {
      // A closed standard error must not take the service down.
    }
  };
  return {
    info: (message) => emit('info', message),
    warn: (message) => emit('warn', message),
    error: (message) => emit('error', message),
  };
}

export const silentLogger = { info() {}, warn() {}, error() {} };

// A logger that also scrubs the given secrets (a list, or a function giving the current list) from every line.
export function scrubbingLogger(log, secrets) {
  return {
    info: (message) => log.info(scrubSecrets(message, secrets)),
    warn: (message) => log.warn(scrubSecrets(message, secrets)),
    error: (message) => log.error(scrubSecrets(message, secrets)),
  };
}
