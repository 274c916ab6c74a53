// Provider answers carrying token usage, as raw JSON text (so malformed numbers such as 1e400 or
// 30-digit integers reach the parser as a provider would send them), with the usage the service
// must report for each. Shared by the service's usage tests and the check against the official SDKs.
import { PNG_B64 } from './helpers.js';

// 2^53: the first integer a double cannot tell from its neighbour.
const UNSAFE = '9007199254740992';
const HUGE = '123456789012345678901234567890';

const openaiBody = (usage) =>
  `{"created":1,"data":[{"b64_json":"${PNG_B64}"}]${usage === undefined ? '' : `,"usage":${usage}`}}`;

const geminiImageBody = (usage) =>
  `{"candidates":[{"content":{"role":"model","parts":[{"inlineData":{"mimeType":"image/png","data":"${PNG_B64}"}}]},` +
  `"finishReason":"STOP"}],"modelVersion":"gemini-3.1-flash-image"${usage === undefined ? '' : `,"usageMetadata":${usage}`}}`;

const geminiTextBody = (usage) =>
  `{"candidates":[{"content":{"role":"model","parts":[{"text":"I cannot draw that."}]},"finishReason":"STOP"}],"usageMetadata":${usage}}`;

const serverError = { status: 500, body: '{"error":{"code":500,"message":"Internal error encountered.","status":"INTERNAL"}}' };

const image = (body) => ({ status: 200, body });

/**
 * Each case: `name`, `type` (openai | gemini), `calls` (the answer to each provider call, in the
 * order they arrive: {status, body}), `n` (images asked for) and `usage` (what the job reports,
 * undefined for none).
 */
export const USAGE_CASES = [
  {
    name: 'openai: full usage, input split, no output split (gpt-image-1)',
    type: 'openai',
    calls: [
      image(
        openaiBody(
          '{"total_tokens":4230,"input_tokens":70,"output_tokens":4160,"input_tokens_details":{"text_tokens":42,"image_tokens":28}}',
        ),
      ),
    ],
    usage: { inputTokens: 70, inputTextTokens: 42, inputImageTokens: 28, outputTokens: 4160, totalTokens: 4230 },
  },
  {
    name: 'openai: full usage with the output split (later GPT image models)',
    type: 'openai',
    calls: [
      image(
        openaiBody(
          '{"input_tokens":1336,"input_tokens_details":{"text_tokens":48,"image_tokens":1288},"output_tokens":6252,' +
            '"output_tokens_details":{"image_tokens":6240,"text_tokens":12},"total_tokens":7588}',
        ),
      ),
    ],
    usage: {
      inputTokens: 1336,
      inputTextTokens: 48,
      inputImageTokens: 1288,
      outputTokens: 6252,
      outputImageTokens: 6240,
      outputTextTokens: 12,
      totalTokens: 7588,
    },
  },
  {
    name: 'openai: partial usage from a relay',
    type: 'openai',
    calls: [image(openaiBody('{"input_tokens":17,"output_tokens":1056}'))],
    usage: { inputTokens: 17, outputTokens: 1056 },
  },
  {
    name: 'openai: zero counts are counts',
    type: 'openai',
    calls: [image(openaiBody('{"input_tokens":0,"input_tokens_details":{"text_tokens":0,"image_tokens":0},"output_tokens":272,"total_tokens":272}'))],
    usage: { inputTokens: 0, inputTextTokens: 0, inputImageTokens: 0, outputTokens: 272, totalTokens: 272 },
  },
  { name: 'openai: no usage', type: 'openai', calls: [image(openaiBody(undefined))], usage: undefined },
  { name: 'openai: usage null', type: 'openai', calls: [image(openaiBody('null'))], usage: undefined },
  {
    name: 'openai: strings, negatives, fractions and booleans are dropped one by one',
    type: 'openai',
    calls: [
      image(
        openaiBody(
          '{"input_tokens":"70","input_tokens_details":{"text_tokens":-42,"image_tokens":28.5},"output_tokens":4160,' +
            '"output_tokens_details":{"image_tokens":"4160","text_tokens":null},"total_tokens":true}',
        ),
      ),
    ],
    usage: { outputTokens: 4160 },
  },
  {
    name: 'openai: huge numbers are dropped, the largest safe integer kept',
    type: 'openai',
    calls: [
      image(
        openaiBody(
          `{"input_tokens":1e400,"output_tokens":${HUGE},"total_tokens":${UNSAFE},` +
            '"input_tokens_details":{"text_tokens":9007199254740991,"image_tokens":-1e400}}',
        ),
      ),
    ],
    usage: { inputTextTokens: 9007199254740991 },
  },
  {
    name: 'openai: usage and details of the wrong shape',
    type: 'openai',
    calls: [image(openaiBody('{"input_tokens":{"value":5},"input_tokens_details":[40,10],"output_tokens_details":"many","total_tokens":100}'))],
    usage: { totalTokens: 100 },
  },
  { name: 'openai: usage that is a list', type: 'openai', calls: [image(openaiBody('[1,2,3]'))], usage: undefined },
  { name: 'openai: nothing valid at all', type: 'openai', calls: [image(openaiBody('{"input_tokens":-1,"total_tokens":"x"}'))], usage: undefined },

  {
    name: 'gemini: full usage with thinking tokens',
    type: 'gemini',
    calls: [
      image(
        geminiImageBody(
          '{"promptTokenCount":570,"candidatesTokenCount":1120,"totalTokenCount":1890,"thoughtsTokenCount":200,' +
            '"promptTokensDetails":[{"modality":"TEXT","tokenCount":10},{"modality":"IMAGE","tokenCount":560}],' +
            '"candidatesTokensDetails":[{"modality":"IMAGE","tokenCount":1120}]}',
        ),
      ),
    ],
    usage: {
      inputTokens: 570,
      inputTextTokens: 10,
      inputImageTokens: 560,
      outputTokens: 1320,
      outputImageTokens: 1120,
      outputTextTokens: 200,
      totalTokens: 1890,
    },
  },
  {
    name: 'gemini: text and image output, no thinking',
    type: 'gemini',
    calls: [
      image(
        geminiImageBody(
          '{"promptTokenCount":9,"candidatesTokenCount":1305,"totalTokenCount":1314,' +
            '"promptTokensDetails":[{"modality":"TEXT","tokenCount":9}],' +
            '"candidatesTokensDetails":[{"modality":"TEXT","tokenCount":15},{"modality":"IMAGE","tokenCount":1290}]}',
        ),
      ),
    ],
    usage: { inputTokens: 9, inputTextTokens: 9, outputTokens: 1305, outputImageTokens: 1290, outputTextTokens: 15, totalTokens: 1314 },
  },
  {
    name: 'gemini: partial usage',
    type: 'gemini',
    calls: [image(geminiImageBody('{"promptTokenCount":12,"totalTokenCount":1302}'))],
    usage: { inputTokens: 12, totalTokens: 1302 },
  },
  { name: 'gemini: no usage', type: 'gemini', calls: [image(geminiImageBody(undefined))], usage: undefined },
  {
    name: 'gemini: strings, negatives, fractions and broken detail lists are dropped',
    type: 'gemini',
    calls: [
      image(
        geminiImageBody(
          '{"promptTokenCount":"12","candidatesTokenCount":-5,"thoughtsTokenCount":2.5,"totalTokenCount":1e400,' +
            '"promptTokensDetails":[{"modality":"TEXT","tokenCount":"12"},{"modality":"IMAGE","tokenCount":560},null,"IMAGE",{"modality":"IMAGE"}],' +
            '"candidatesTokensDetails":{"modality":"IMAGE","tokenCount":1290}}',
        ),
      ),
    ],
    usage: { inputImageTokens: 560 },
  },
  {
    name: 'gemini: huge numbers are dropped',
    type: 'gemini',
    calls: [
      image(
        geminiImageBody(
          `{"promptTokenCount":${HUGE},"candidatesTokenCount":1290,"thoughtsTokenCount":${UNSAFE},"totalTokenCount":1e400,` +
            `"candidatesTokensDetails":[{"modality":"IMAGE","tokenCount":1290},{"modality":"TEXT","tokenCount":${HUGE}}]}`,
        ),
      ),
    ],
    usage: { outputTokens: 1290, outputImageTokens: 1290 },
  },
  {
    name: 'gemini n=3: summed over the calls that returned images, the failed call left out',
    type: 'gemini',
    n: 3,
    calls: [
      image(
        geminiImageBody(
          '{"promptTokenCount":570,"candidatesTokenCount":1120,"totalTokenCount":1690,' +
            '"promptTokensDetails":[{"modality":"TEXT","tokenCount":10},{"modality":"IMAGE","tokenCount":560}],' +
            '"candidatesTokensDetails":[{"modality":"IMAGE","tokenCount":1120}]}',
        ),
      ),
      serverError,
      image(
        geminiImageBody(
          '{"promptTokenCount":570,"candidatesTokenCount":1130,"totalTokenCount":1750,"thoughtsTokenCount":50,' +
            '"promptTokensDetails":[{"modality":"TEXT","tokenCount":10},{"modality":"IMAGE","tokenCount":560}],' +
            '"candidatesTokensDetails":[{"modality":"IMAGE","tokenCount":1120},{"modality":"TEXT","tokenCount":10}]}',
        ),
      ),
    ],
    usage: {
      inputTokens: 1140,
      inputTextTokens: 20,
      inputImageTokens: 1120,
      outputTokens: 2300,
      outputImageTokens: 2240,
      outputTextTokens: 60,
      totalTokens: 3440,
    },
  },
  {
    name: 'gemini n=3: a call without an image and a call without usage add nothing',
    type: 'gemini',
    n: 3,
    calls: [
      image(geminiTextBody('{"promptTokenCount":9,"candidatesTokenCount":7,"totalTokenCount":16}')),
      image(geminiImageBody('{"promptTokenCount":9,"candidatesTokenCount":1290,"totalTokenCount":1299}')),
      image(geminiImageBody(undefined)),
    ],
    usage: { inputTokens: 9, outputTokens: 1290, totalTokens: 1299 },
  },
  {
    name: 'gemini n=2: a sum past the safe range is dropped, not wrapped',
    type: 'gemini',
    n: 2,
    calls: [
      image(geminiImageBody('{"promptTokenCount":9007199254740000,"candidatesTokenCount":1290,"totalTokenCount":12}')),
      image(geminiImageBody('{"promptTokenCount":9007199254740000,"candidatesTokenCount":1290,"totalTokenCount":13}')),
    ],
    usage: { outputTokens: 2580, totalTokens: 25 },
  },
];

/** The answer of call `index`, for the fake provider (`provider.respond`). */
export function answerFor(testCase, index) {
  const call = testCase.calls[index];
  if (!call) return { status: 500, body: Buffer.from('{"error":{"message":"no answer scripted"}}') };
  return { status: call.status, body: Buffer.from(call.body) };
}
