#pragma once
// Small pieces shared by the shell and the service supervisor: origins of web addresses, random
// per-run secrets, a comparison that does not leak where two secrets differ, and the page's
// content-security policy.
#include <optional>
#include <string>
#include <string_view>

namespace brushloom {

// The origin of an absolute http or https address as a browser writes it (`location.origin`):
// scheme and host in lower case, user information and path dropped, the scheme's default port
// left out. nullopt for other schemes and for addresses without a host or with a bad port.
std::optional<std::string> web_origin(std::string_view url);

// 32 bytes from the system's secure random source, as 64 lower-case hexadecimal digits.
// Throws std::runtime_error when the source fails: a guessable secret is worse than none.
std::string random_hex_token();

// Equal texts, compared in time that depends on the length only.
bool constant_time_equal(std::string_view a, std::string_view b);

// The content-security policy of the packaged page: its own origin for scripts, styles (inline
// styles too, which React's style attributes need) and images (plus data: and blob:), the local
// service on any loopback port and `release_api_url`'s origin (when it has one) for connections,
// no plug-ins, no framing, no <base> elsewhere.
std::string page_content_security_policy(std::string_view release_api_url);

}  // namespace brushloom
