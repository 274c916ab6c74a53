// Secrets (a profile's key, the run's token) must never reach an answer, a log line, a stored text or
// a job error, not even in part. Provider texts sometimes quote the key: whole, URL-encoded,
// HTML-escaped, as numeric character references, cut up by markup, or masked like "sk-abc***xyz".
// So every text from outside is scrubbed before it is kept, and always before it is cut: a cut first
// can leave most of a secret that no longer matches as a whole.
const KEY_PATTERNS = [
  /\bsk-[A-Za-z0-9_*.-]{6,}/g, // OpenAI-style keys, also their masked echoes
  /\bAIza[0-9A-Za-z_-]{10,}/g, // Google API keys
  /\b(Bearer)\s+[A-Za-z0-9._~+/*-]{8,}=*/gi,
];

export const REDACTED = '[已隐藏]';

// Any run of this many characters of a secret counts as the secret: a shorter run says too little
// about the key to be worth hiding, and hiding it would eat ordinary words.
export const SECRET_RUN = 8;

// Secrets shorter than this are not looked for at all (they would match everywhere).
const MIN_SECRET_LENGTH = 4;

// How many rounds of decoding a text gets: "&amp;#38;" and "%2526" are quoted twice.
const DECODE_ROUNDS = 3;

const NAMED_REFERENCES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
const REFERENCE = /&(?:#(\d{1,7})|#[xX]([0-9A-Fa-f]{1,6})|(amp|lt|gt|quot|apos|nbsp));?/y;
const PERCENT = /%([0-9A-Fa-f]{2})/y;
const TAG = /<\/?[A-Za-z!?][^<>]*>/y;

// A view of a text: its characters after some decoding, each with the span [start, end) of the
// original text it stands for, so a match in the view can be hidden in the original.
function identityView(text) {
  const starts = new Int32Array(text.length);
  const ends = new Int32Array(text.length);
  for (let i = 0; i < text.length; i += 1) {
    starts[i] = i;
    ends[i] = i + 1;
  }
  return { text, starts, ends };
}

// One round of decoding of a view: character references and %XX escapes become the character they
// name; with `dropMarkup`, tags are removed outright (a tag inside a key must not leave a space).
function decodeView(view, dropMarkup) {
  const { text } = view;
  const chars = [];
  const starts = [];
  const ends = [];
  let changed = false;
  let i = 0;
  const take = (char, from, to) => {
    chars.push(char);
    starts.push(view.starts[from]);
    ends.push(view.ends[to - 1]);
  };
  while (i < text.length) {
    const c = text[i];
    if (c === '&') {
      REFERENCE.lastIndex = i;
      const m = REFERENCE.exec(text);
      if (m) {
        const code = m[1] !== undefined ? Number(m[1]) : m[2] !== undefined ? Number.parseInt(m[2], 16) : null;
        const char = code === null ? NAMED_REFERENCES[m[3]] : code <= 0x10ffff ? String.fromCodePoint(code) : null;
        if (char !== null) {
          take(char, i, REFERENCE.lastIndex);
          i = REFERENCE.lastIndex;
          changed = true;
          continue;
        }
      }
    } else if (c === '%') {
      PERCENT.lastIndex = i;
      const m = PERCENT.exec(text);
      // Keys are ASCII; a byte of a longer UTF-8 sequence cannot be part of one.
      if (m && Number.parseInt(m[1], 16) < 0x80) {
        take(String.fromCharCode(Number.parseInt(m[1], 16)), i, i + 3);
        i += 3;
        changed = true;
        continue;
      }
    } else if (c === '<' && dropMarkup) {
      TAG.lastIndex = i;
      if (TAG.exec(text)) {
        i = TAG.lastIndex;
        changed = true;
        continue;
      }
    }
    take(c, i, i + 1);
    i += 1;
  }
  if (!changed) return null;
  return { text: chars.join(''), starts, ends };
}

// Every view worth matching against: the text as it is, then each decoding round, each with and
// without its markup.
function viewsOf(text) {
  const views = [];
  let current = identityView(text);
  views.push(current);
  for (let round = 0; round < DECODE_ROUNDS && current; round += 1) {
    const stripped = decodeView(current, true);
    if (stripped) views.push(stripped);
    current = decodeView(current, false);
    if (current) views.push(current);
  }
  return views;
}

// The runs of SECRET_RUN characters of a secret, kept for the few secrets a service holds.
const runCache = new Map();
function runsOf(secret) {
  let runs = runCache.get(secret);
  if (!runs) {
    runs = new Set();
    for (let i = 0; i + SECRET_RUN <= secret.length; i += 1) runs.add(secret.slice(i, i + SECRET_RUN));
    if (runCache.size > 64) runCache.clear();
    runCache.set(secret, runs);
  }
  return runs;
}

// Spans [start, end) of the original text that hold a secret, or SECRET_RUN of its characters in a row.
function secretSpans(views, secrets) {
  const spans = [];
  for (const secret of secrets) {
    if (typeof secret !== 'string' || secret.length < MIN_SECRET_LENGTH) continue;
    for (const view of views) {
      if (secret.length < SECRET_RUN) {
        for (let at = view.text.indexOf(secret); at !== -1; at = view.text.indexOf(secret, at + 1)) {
          spans.push([view.starts[at], view.ends[at + secret.length - 1]]);
        }
        continue;
      }
      const runs = runsOf(secret);
      for (let i = 0; i + SECRET_RUN <= view.text.length; i += 1) {
        if (runs.has(view.text.slice(i, i + SECRET_RUN))) spans.push([view.starts[i], view.ends[i + SECRET_RUN - 1]]);
      }
    }
  }
  return spans;
}

// Each group of overlapping or touching spans becomes one REDACTED.
function hideSpans(text, spans) {
  if (spans.length === 0) return text;
  spans.sort((a, b) => a[0] - b[0]);
  let out = '';
  let at = 0;
  let open = null;
  for (const [start, end] of spans) {
    if (open && start <= open[1]) {
      open[1] = Math.max(open[1], end);
      continue;
    }
    if (open) {
      out += text.slice(at, open[0]) + REDACTED;
      at = open[1];
    }
    open = [start, end];
  }
  return out + text.slice(at, open[0]) + REDACTED + text.slice(open[1]);
}

// `secrets` is a list, or a function that returns the current list.
export function scrubSecrets(text, secrets = []) {
  let out = String(text ?? '');
  const list = typeof secrets === 'function' ? secrets() : secrets;
  if (list.length > 0 && out.length >= MIN_SECRET_LENGTH) out = hideSpans(out, secretSpans(viewsOf(out), list));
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

// At most `max` characters from the start of an answer (a buffer, or the chunks it arrived in),
// scrubbed first. The chunks are joined before anything is scrubbed: a secret split across two
// chunks must still be found whole.
export function clipBytes(body, max, secrets = []) {
  if (!body) return '';
  const limit = max * 4 + MAX_KEY_LENGTH * 12;
  const chunks = Array.isArray(body) ? body : [body];
  const head = [];
  let length = 0;
  for (const chunk of chunks) {
    if (length >= limit) break;
    const piece = chunk.subarray(0, limit - length);
    head.push(piece);
    length += piece.length;
  }
  return clipText(Buffer.concat(head, length).toString('utf8'), max, secrets);
}
