// Display form of a raw provider answer: image data is replaced by a short
// marker so the text stays readable. Copying always takes the full payload.
export const BASE64_PLACEHOLDER = '<base64_data>'
const HIDDEN_MEMBERS = new Set(['b64_json', 'base64', 'data'])

// End index (exclusive) of the JSON string starting at `start` (a quote), or
// the text's length when it never closes.
function stringEnd(text: string, start: number): number {
  let index = start + 1
  while (index < text.length) {
    const char = text[index]
    if (char === '\\') index += 2
    else if (char === '"') return index + 1
    else index += 1
  }
  return text.length
}

function skipBlanks(text: string, index: number): number {
  while (index < text.length && /\s/.test(text[index])) index += 1
  return index
}

// Works on the text rather than a parsed document, so answers that are not
// valid JSON (cut off, HTML around JSON) still get their image data hidden
// and the rest keeps its exact layout.
export function hideBase64Members(payload: string): string {
  let out = ''
  let index = 0
  while (index < payload.length) {
    const quote = payload.indexOf('"', index)
    if (quote < 0) break
    const keyEnd = stringEnd(payload, quote)
    out += payload.slice(index, keyEnd)
    index = keyEnd
    const colon = skipBlanks(payload, keyEnd)
    if (payload[colon] !== ':' || !HIDDEN_MEMBERS.has(payload.slice(quote + 1, keyEnd - 1))) continue
    const valueStart = skipBlanks(payload, colon + 1)
    if (payload[valueStart] !== '"') continue
    const valueEnd = stringEnd(payload, valueStart)
    if (valueEnd - valueStart <= 2) continue
    out += `${payload.slice(keyEnd, valueStart)}"${BASE64_PLACEHOLDER}"`
    index = valueEnd
  }
  return out + payload.slice(index)
}
