#include "shell.hpp"

#include <nlohmann/json.hpp>

namespace brushloom::shell {

std::string bridge_script(const std::string& token, const std::vector<std::string>& allowed_origins) {
  // Calls travel as POST requests on the app's own scheme: large answers stream back as
  // response bodies instead of being evaluated as script. The token keeps other origins
  // (which never get this script) from reaching the host through the scheme.
  std::string script = R"JS((() => {
  'use strict'
  const allowedOrigins = @ORIGINS@
  if (!allowedOrigins.includes(window.location.origin) || window.__BRUSHLOOM_HOST__) return
  const endpoint = 'brushloom://localhost/__bridge__/'
  const token = @TOKEN@
  const nativeFetch = window.fetch.bind(window)
  const describe = (error) => String((error && error.message) || error)
  async function invoke(command, args) {
    if (typeof command !== 'string') throw 'command name must be a string'
    let body
    try {
      body = JSON.stringify(args == null ? {} : args)
    } catch (error) {
      throw 'invalid args for command `' + command + '`: ' + describe(error)
    }
    let response
    try {
      response = await nativeFetch(endpoint + encodeURIComponent(command) + '?token=' + token, {
        method: 'POST',
        body,
        cache: 'no-store',
      })
    } catch (error) {
      throw 'host bridge unavailable: ' + describe(error)
    }
    const text = await response.text()
    const value = text === '' ? null : JSON.parse(text)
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
  const auto replace = [&](const std::string& marker, const std::string& value) {
    script.replace(script.find(marker), marker.size(), value);
  };
  replace("@ORIGINS@", nlohmann::json(allowed_origins).dump());
  replace("@TOKEN@", nlohmann::json(token).dump());
  return script;
}

}  // namespace brushloom::shell
