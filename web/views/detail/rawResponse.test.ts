// @vitest-environment node
import { expect, test } from 'vitest'
import { hideBase64Members } from './rawResponse'

test.each([
  ['b64_json', '{"data":[{"b64_json":"iVBORw0KGgo="}]}', '{"data":[{"b64_json":"<base64_data>"}]}'],
  ['base64 and data members', '{"base64": "AAAA", "data" : "BBBB"}', '{"base64": "<base64_data>", "data" : "<base64_data>"}'],
  ['empty strings stay', '{"b64_json":""}', '{"b64_json":""}'],
  ['non-string values stay', '{"data":[1,2],"base64":null}', '{"data":[1,2],"base64":null}'],
  ['other members stay', '{"url":"https://x/y.png","revised_prompt":"data"}', '{"url":"https://x/y.png","revised_prompt":"data"}'],
  ['a value that merely reads "data" is no member', '["data", "b64_json"]', '["data", "b64_json"]'],
  ['escaped quotes inside values', '{"data":"a\\"b","note":"x\\"data\\":\\"y"}', '{"data":"<base64_data>","note":"x\\"data\\":\\"y"}'],
  ['layout and line breaks are kept', '{\n  "b64_json":\n    "QUJD"\n}', '{\n  "b64_json":\n    "<base64_data>"\n}'],
  ['text that is not JSON', 'upstream said: "b64_json": "QUJD" (truncated', 'upstream said: "b64_json": "<base64_data>" (truncated'],
  ['an unterminated value is hidden to the end', '{"b64_json":"QUJDRE', '{"b64_json":"<base64_data>"'],
  ['no quotes at all', 'Bad Gateway', 'Bad Gateway'],
])('%s', (_, payload, shown) => {
  expect(hideBase64Members(payload)).toBe(shown)
})
