// Keys must never reach an answer, a log line or a job error. Provider messages sometimes quote the
// key (whole or masked like "sk-abc***xyz"), so texts from outside are scrubbed before they are kept.
const KEY_PATTERNS = [
  /\bsk-[A-Za-z0-9_*.-]{6,}/g, // OpenAI-style keys, also their masked echoes
  /\bAIza[0-9A-Za-z_-]{10,}/g, // Google API keys
  /\b(Bearer)\s+[A-Za-z0-9._~+/*-]{8,}=*/gi,
];

export const REDACTED = '[已隐藏]';

export function scrubSecrets(text, secrets = []) {
  let out = String(text ?? '');
  for (const secret of secrets) {
    if (typeof secret === 'string' && secret.length >= 4) out = out.split(secret).join(REDACTED);
  }
  for (const pattern of KEY_PATTERNS) {
    out = out.replace(pattern, (match, bearer) => (bearer ? `${bearer} ${REDACTED}` : REDACTED));
  }
  return out;
}
