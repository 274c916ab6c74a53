/*
 * Judges addresses by their text alone and keeps no state. An address is reduced to its origin,
 * which must equal an entry of the caller's list exactly. `decide_navigation` makes that test
 * before looking at schemes, so an app page served over http is not sent to the system browser.
 * `response_may_load` repeats the test on main-frame responses.
 */
#include "navigation_policy.hpp"

#include "web_security.hpp"

namespace brushloom {
namespace {

bool has_scheme(std::string_view uri, std::string_view scheme) {
  // The colon must follow at once, so "https:" does not match "http"; `scheme` must be lower case,
  // as only the address is folded.
  if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = uri[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string address_origin(std::string_view url) {
  if (auto origin = web_origin(url)) return *origin;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, path_start));
}

bool is_app_address(std::string_view url, const std::vector<std::string>& origins) {
  const std::string origin = address_origin(url);
  // No origin means no match, even if the list holds an empty string.
  if (origin.empty()) return false;
  for (const auto& allowed : origins) {
    if (origin == allowed) return true;
  }
  return false;
}

NavigationVerdict decide_navigation(std::string_view target, const std::vector<std::string>& app_origins,
                                    NavigationKind kind, bool user_gesture) {
  if (is_app_address(target, app_origins)) {
    return kind == NavigationKind::NewWindow ? NavigationVerdict::Refuse : NavigationVerdict::Load;
  }
  if (has_scheme(target, "http") || has_scheme(target, "https") || has_scheme(target, "mailto") ||
      has_scheme(target, "tel")) {
    return user_gesture ? NavigationVerdict::OpenExternally : NavigationVerdict::Refuse;
  }
  if (kind == NavigationKind::Navigation && (has_scheme(target, "blob") || has_scheme(target, "data"))) {
    return NavigationVerdict::Load;
  }
  return NavigationVerdict::Refuse;
}

bool response_may_load(std::string_view uri, const std::vector<std::string>& app_origins, bool main_frame_resource,
                       bool attachment, bool mime_type_supported) {
  if (attachment || !mime_type_supported) return false;
  return !main_frame_resource || is_app_address(uri, app_origins);
}

}  // namespace brushloom
