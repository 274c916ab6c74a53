// Token usage as the providers report it, for the page to show and price. Only what an answer
// states is taken, and only counts that are whole numbers of at least 0 within the safe integer
// range: a string, a negative, a fraction or a number past 2^53 is dropped, never repaired.
// Nothing is ever worked out from the size of an image: no report, no usage.

export const USAGE_FIELDS = [
  'inputTokens',
  'inputTextTokens',
  'inputImageTokens',
  'outputTokens',
  'outputImageTokens',
  'outputTextTokens',
  'totalTokens',
];

// A count the provider stated, or undefined.
export function tokenCount(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value + 0 : undefined;
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The fields that hold a count; null when none does. A sum that left the safe range is dropped.
function compact(usage) {
  const out = {};
  for (const field of USAGE_FIELDS) {
    const count = tokenCount(usage[field]);
    if (count !== undefined) out[field] = count;
  }
  return Object.keys(out).length > 0 ? out : null;
}

// Adds counts that may be missing; missing plus missing stays missing. A sum past the safe range
// stays past it however much is added, so compact() drops it rather than a wrong total.
function plus(a, b) {
  if (a === undefined) return b;
  if (b === undefined) return a;
  return a + b;
}

/**
 * `usage` of an OpenAI images answer (ImagesUsage / ImageGenUsage): input_tokens with
 * input_tokens_details {text_tokens, image_tokens}, output_tokens with output_tokens_details
 * {image_tokens, text_tokens} on the models that split them, total_tokens. Null without any.
 */
export function openaiUsage(json) {
  const usage = isObject(json) ? json.usage : null;
  if (!isObject(usage)) return null;
  const input = isObject(usage.input_tokens_details) ? usage.input_tokens_details : {};
  const output = isObject(usage.output_tokens_details) ? usage.output_tokens_details : {};
  return compact({
    inputTokens: tokenCount(usage.input_tokens),
    inputTextTokens: tokenCount(input.text_tokens),
    inputImageTokens: tokenCount(input.image_tokens),
    outputTokens: tokenCount(usage.output_tokens),
    outputImageTokens: tokenCount(output.image_tokens),
    outputTextTokens: tokenCount(output.text_tokens),
    totalTokens: tokenCount(usage.total_tokens),
  });
}

// The tokens of one modality in a list of {modality, tokenCount}; undefined when the list names
// it with no valid count.
function modalityTokens(details, modality) {
  if (!Array.isArray(details)) return undefined;
  let sum;
  for (const entry of details) {
    if (!isObject(entry) || entry.modality !== modality) continue;
    sum = plus(sum, tokenCount(entry.tokenCount));
  }
  return sum;
}

/**
 * `usageMetadata` of a Gemini generateContent answer. Thinking tokens (thoughtsTokenCount) are
 * not part of candidatesTokenCount but are billed as text output, so they count in outputTokens
 * and outputTextTokens. Null without any.
 */
export function geminiUsage(json) {
  const meta = isObject(json) ? json.usageMetadata : null;
  if (!isObject(meta)) return null;
  const candidates = tokenCount(meta.candidatesTokenCount);
  const thoughts = tokenCount(meta.thoughtsTokenCount);
  return compact({
    inputTokens: tokenCount(meta.promptTokenCount),
    inputTextTokens: modalityTokens(meta.promptTokensDetails, 'TEXT'),
    inputImageTokens: modalityTokens(meta.promptTokensDetails, 'IMAGE'),
    outputTokens: candidates === undefined ? undefined : plus(candidates, thoughts),
    outputImageTokens: modalityTokens(meta.candidatesTokensDetails, 'IMAGE'),
    outputTextTokens: plus(modalityTokens(meta.candidatesTokensDetails, 'TEXT'), thoughts),
    totalTokens: tokenCount(meta.totalTokenCount),
  });
}

/** Field by field sum of several calls' usage (nulls skipped); null when none reported any. */
export function sumUsage(usages) {
  const total = {};
  for (const usage of usages) {
    if (!usage) continue;
    for (const field of USAGE_FIELDS) total[field] = plus(total[field], usage[field]);
  }
  return compact(total);
}
