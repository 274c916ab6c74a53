// Secrets (a profile's key, the run's token) must never reach an answer, a log line or a job error.
// Provider messages sometimes quote the key (whole, URL- or HTML-encoded, or masked like
// "sk-abc***xyz"), so texts from outside are scrubbed before they are kept, and always before they
// are cut: a cut first can leave most of a secret that no longer matches as a whole.
const KEY_PATTERNS = [
  /\bsk-[A-Za-z0-9_*.-]{6,}/g, // OpenAI-style keys, also their masked echoes
  /\bAIza[0-9A-Za-z_-]{10,}/g, // Google API keys
  /\b(Bearer)\s+[A-Za-z0-9._~+/*-]{8,}=*/gi,
];

export const REDACTED = '[已隐藏]';

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// A secret as it may stand in a text: as is, in a URL, in an HTML page.
function spellings(secret) {
  const out = new Set([secret, encodeURIComponent(secret), secret.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c])]);
  return [...out].sort((a, b) => b.length - a.length);
}

export function scrubSecrets(text, secrets = []) {
  let out = String(text ?? '');
  for (const secret of secrets) {
    if (typeof secret !== 'string' || secret.length < 4) continue;
    for (const spelling of spellings(secret)) out = out.split(spelling).join(REDACTED);
  }
  for (const pattern of KEY_PATTERNS) {
    out = out.replace(pattern, (match, bearer) => (bearer ? `${bearer} ${REDACTED}` : REDACTED));
  }
  return out;
}

// At most `max` characters of a text, scrubbed first.
export function clipText(text, max, secrets = []) {
  const scrubbed = scrubSecrets(text, secrets);
  return scrubbed.length > max ? scrubbed.slice(0, max) : scrubbed;
}

// The longest key a profile takes; a preview reads that much (in any spelling) past its cut so that
// a secret across the cut is still whole when it is scrubbed.
export const MAX_KEY_LENGTH = 8192;

// At most `max` characters from the start of a buffer, scrubbed first.
export function clipBytes(buffer, max, secrets = []) {
  if (!buffer) return '';
  return clipText(buffer.toString('utf8', 0, Math.min(buffer.length, max * 4 + MAX_KEY_LENGTH * 3)), max, secrets);
}
