/*
 * Reduces web addresses to origins, makes and compares secrets, and builds the page's policy,
 * whose last connection source comes from web_origin. The functions share no state.
 */
#include "web_security.hpp"

#include "store/utf8.hpp"

#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <stdexcept>

namespace brushloom {
namespace {


}  // namespace

std::optional<std::string> web_origin(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  // The cut comes before the search for '@', since one in the path or query would otherwise pass
  // for the end of user information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority, port;
  // An IPv6 host has colons of its own, so its port is sought only after the bracket: "[::1]:8443"
  // splits into "[::1]" and "8443".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;

  std::string origin = scheme + "://" + ascii_lower(host);
  // A colon with nothing after it counts as no port.
  if (!port.empty()) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first non-digit, so the end check rejects "80x". Comparing numbers
    // also makes "0443" equal 443, which https leaves out.
    if (error != std::errc() || end != port.data() + port.size() || number > 65535) return std::nullopt;
    const unsigned default_port = scheme == "http" ? 80 : 443;
    if (number != default_port) origin += ":" + std::to_string(number);
  }
  return origin;
}

std::string random_hex_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no secure random bytes available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: 0x3f becomes '3', then 'f'.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR keeps each differing bit, so later matches can't clear it; stopping at the first mismatch
  // would let timing show its position.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string page_content_security_policy(std::string_view release_api_url) {
  // The service announces a loopback address whose port is only known at run time.
  std::string connect = "'self' data: blob: http://127.0.0.1:* http://localhost:* http://[::1]:*";
  // When there is no origin nothing is added and the policy is still complete; the address's path
  // is left out.
  if (const auto release = web_origin(release_api_url)) connect += " " + *release;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self' data:; connect-src " + connect +
         "; object-src 'none'; frame-ancestors 'none'; base-uri 'self'";
}

}  // namespace brushloom
