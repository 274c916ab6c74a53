#pragma once
// Where the window may go. The main frame shows the app's own pages only: links to the web leave
// through the system browser, and anything else a page script points the window at is refused,
// since a window that leaves the app's origin loses the host bridge until the app restarts.
// Kept apart from the toolkit so that the rules can be checked without a window.
#include <string>
#include <string_view>
#include <vector>

namespace brushloom {

// The origin of an address as the allow-lists hold it: web addresses normalised as a browser
// writes `location.origin`, others (the app's own scheme) up to the path; empty when the address
// has no "scheme://" part at all (about:, data:, blob:, mailto: ...).
std::string address_origin(std::string_view url);

// Whether `url` belongs to one of `origins`.
bool is_app_address(std::string_view url, const std::vector<std::string>& origins);

enum class NavigationKind { Navigation, NewWindow };
enum class NavigationVerdict {
  Load,            // the web view goes ahead (for data: and blob:, the response is checked as well)
  Refuse,          // nothing happens
  OpenExternally,  // the system opens the address; the web view stays where it is
};

// What a request to navigate to `target` becomes. The toolkit does not say which frame a
// navigation is for, so the rule holds for every frame: the app's pages load in place (never in
// new windows); web, mail and phone links open in the system's programs when the user clicked
// them; data: and blob: addresses load so that downloads work (a response that would replace
// the app is refused by `response_may_load`); everything else is refused, about:blank included,
// which would empty the window without any response to check.
NavigationVerdict decide_navigation(std::string_view target, const std::vector<std::string>& app_origins,
                                    NavigationKind kind, bool user_gesture);

// Whether a response may be shown: not when it would only be saved (an attachment, or a type the
// web view cannot show), nor when it would replace the app's page with another origin's content.
bool response_may_load(std::string_view uri, const std::vector<std::string>& app_origins, bool main_frame_resource,
                       bool attachment, bool mime_type_supported);

}  // namespace brushloom
