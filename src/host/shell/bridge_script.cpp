/*
 * Builds the script that gives the app's pages window.__BRUSHLOOM_HOST__ with its single function
 * invoke, the page's way to call the host. The script is a fixed text with three markers, which
 * the code after it fills with the allowed origins, the page token and the message handler's name.
 * invoke picks a route by command and size: a script message for ordinary calls, a POST for long
 * arguments and for pictures, and a streamed GET for the history. Each route carries the token,
 * which the host compares before it acts, and each reports failure by throwing.
 */
#include "shell.hpp"

#include <nlohmann/json.hpp>

namespace brushloom::shell {

// WebKit runs the script at document start, in frames too, so it first leaves without a trace when
// the origin is not listed, the object already exists or the handler is absent. The answer format
// must match the host's on_bridge_message: the first character is "1" or "0", the rest is JSON.
// '1{"a":2}' returns the object, while '0"forbidden"' throws the string. The size test counts
// UTF-16 units, so arguments of exactly 1048576 still go as a message and one more makes them a
// POST.
std::string bridge_script(const std::string& token, const std::vector<std::string>& allowed_origins) {
  // Calls travel as script messages with a reply: about half the round trip of a fetch on the
  // app's own scheme. Arguments over a megabyte (images as data URLs) go as a POST body on that
  // scheme instead, which WebKit moves about a quarter faster than a message; answers always come
  // back as message replies, the faster way for large answers too. Picture bytes (a Blob) go to
  // the store address as they are; the whole history comes back from its address as a stream of
  // pieces. The token keeps frames that never get this script (other origins) from reaching the
  // host either way.
  std::string script = R"JS((() => {
  'use strict'
  const allowedOrigins = @ORIGINS@
  if (!allowedOrigins.includes(window.location.origin) || window.__BRUSHLOOM_HOST__) return
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@]
  if (!handler) return
  const post = handler.postMessage.bind(handler)
  const token = @TOKEN@
  const endpoint = 'brushloom://localhost/__bridge__/'
  const storeEndpoint = 'brushloom://localhost/__store__/image'
  const historyEndpoint = 'brushloom://localhost/__history__/tasks'
  const nativeFetch = window.fetch.bind(window)
  const largeArgs = 1 << 20
  const describe = (error) => String((error && error.message) || error)
  // Picture bytes: a Blob in `body` goes as it is, the other members as the address's query.
  async function upload(args) {
    const body = args.body
    const query = new URLSearchParams()
    query.set('token', token)
    query.set('size', String(body.size))
    for (const [name, value] of Object.entries(args)) {
      if (name !== 'body' && value !== undefined && value !== null) query.set(name, String(value))
    }
    // The bytes, not the Blob: WebKit cannot hand a Blob body to the app's scheme handler
    // (reading it there crashes the UI process), while an ArrayBuffer arrives as plain data.
    // A typeless POST is a simple request, so the development page's cross-origin call needs
    // no preflight; the host reads the type from the bytes.
    return postToHost(storeEndpoint + '?' + query.toString(), () => body.arrayBuffer())
  }
  async function invoke(command, args) {
    if (typeof command !== 'string') throw 'command name must be a string'
    if (command === 'store_image_bytes') {
      if (!args || !(args.body instanceof Blob)) throw 'invalid args for command `store_image_bytes`: `body` must be a Blob'
      return upload(args)
    }
    if (command === 'stream_task_history') {
      const ahead = historyAhead
      historyAhead = null
      return ahead || openHistory()
    }
    let json
    try {
      json = JSON.stringify(args == null ? {} : args)
    } catch (error) {
      throw 'invalid args for command `' + command + '`: ' + describe(error)
    }
    if (typeof json !== 'string') throw 'invalid args for command `' + command + '`: not a JSON value'
    if (json.length > largeArgs) return invokeByFetch(command, json)
    let answer
    try {
      answer = await post({ token, command, args: json })
    } catch (error) {
      throw 'host bridge unavailable: ' + describe(error)
    }
    const value = JSON.parse(answer.slice(1))
    if (answer[0] !== '1') throw value
    return value
  }
  function invokeByFetch(command, json) {
    return postToHost(endpoint + encodeURIComponent(command) + '?token=' + token, () => json)
  }
  // A GET on the app's scheme answered as it is written: the body's stream of bytes, inflated
  // where the host sent it compressed (application/zlib).
  async function openStream(url) {
    let response
    try {
      response = await nativeFetch(url, { cache: 'no-store' })
    } catch (error) {
      throw 'host bridge unavailable: ' + describe(error)
    }
    if (response.status !== 200 || !response.body) throw await response.json().catch(() => 'host answered ' + response.status)
    const type = response.headers.get('Content-Type') || ''
    return type.split(';')[0].trim() === 'application/zlib' ? response.body.pipeThrough(new DecompressionStream('deflate')) : response.body
  }
  // The whole history, drained as it comes into a queue without limit: WebKit reads the host's
  // answer only as fast as the page takes it, and the page takes over this answer long after it
  // was asked for.
  function openHistory() {
    return openStream(historyEndpoint + '?token=' + token).then((body) =>
      body.pipeThrough(new TransformStream(undefined, { highWaterMark: Infinity })))
  }
  // Asked for as the document starts, before the page's own script has loaded (a third of a
  // second at start): the host reads and sends the history meanwhile, and the page's first ask
  // takes this answer over. Later asks (a reload of the list) open a new one. Only the top
  // document of the app asks; an answer nobody took within a minute is let go.
  let historyAhead = window.top === window ? openHistory() : null
  if (historyAhead) {
    const ahead = historyAhead
    ahead.catch(() => undefined)
    setTimeout(() => {
      if (historyAhead !== ahead) return
      historyAhead = null
      ahead.then((body) => body.cancel(), () => undefined)
    }, 60000)
  }
  // A POST on the app's scheme; the host's refusal comes back as the thrown value.
  async function postToHost(url, readBody) {
    let response
    try {
      response = await nativeFetch(url, { method: 'POST', body: await readBody(), cache: 'no-store' })
    } catch (error) {
      throw 'host bridge unavailable: ' + describe(error)
    }
    const value = await response.json()
    if (response.status !== 200) throw value
    return value
  }
  Object.defineProperty(window, '__BRUSHLOOM_HOST__', {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  })
})();
)JS";
  // Replaces the first occurrence only, so a marker may stand just once in the script. It must be
  // there: find would otherwise give npos, and std::string::replace throws std::out_of_range for
  // that position. Each search starts at the top, so a value already put in must not contain a
  // later marker.
  const auto replace = [&](const std::string& marker, const std::string& value) {
    script.replace(script.find(marker), marker.size(), value);
  };
  // dump writes the quotes and brackets itself, which is why the markers stand bare in the script:
  // origins a and b become ["a","b"], a valid JavaScript array. The script compares whole origins,
  // so scheme, host and port must all match.
  replace("@ORIGINS@", nlohmann::json(allowed_origins).dump());
  // This must be the same string the host compares with. The script joins it to addresses without
  // escaping, and the host compares it without unescaping, so it may hold only characters that
  // need none, as the hex token from Shell::run does.
  replace("@TOKEN@", nlohmann::json(token).dump());
  // Shell::run registers the handler under the same constant; with another name the script would
  // find no handler and the page would get no bridge.
  replace("@HANDLER@", nlohmann::json(kBridgeHandlerName).dump());
  // Shell::run adds this text once, so a reload runs it with the same token but asks for the
  // history ahead anew.
  return script;
}

}  // namespace brushloom::shell
