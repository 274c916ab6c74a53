// Where the window may go: the rules the shell applies to every navigation and response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "navigation_policy.hpp"

using brushloom::NavigationKind;
using brushloom::NavigationVerdict;

namespace {

// Origins have no trailing slash, the same form that address_origin returns.
const std::vector<std::string> kPackaged = {"brushloom://localhost"};
// The port belongs to the origin: with this list 5173 loads and 5174 is refused.
const std::vector<std::string> kWithDevPage = {"brushloom://localhost", "http://127.0.0.1:5173"};

// Turns verdicts into words so that a failed comparison prints "load" or "refuse" instead of an
// enum number.
const char* name_of(NavigationVerdict verdict) {
  switch (verdict) {
    case NavigationVerdict::Load: return "load";
    case NavigationVerdict::Refuse: return "refuse";
    case NavigationVerdict::OpenExternally: return "open externally";
  }
  return "?";
}

// In these rows a gesture never turns a refused app, about: or file: address into a load. It only
// decides whether an outside address is handed over: the same https address is refused without a
// click and opened externally with one.
TEST(NavigationPolicy, TheWindowLoadsOnlyTheAppsOwnPages) {
  constexpr auto Nav = NavigationKind::Navigation;
  constexpr auto NewWindow = NavigationKind::NewWindow;
  constexpr auto Load = NavigationVerdict::Load;
  constexpr auto Refuse = NavigationVerdict::Refuse;
  constexpr auto External = NavigationVerdict::OpenExternally;
  const struct {
    const char* target;
    // A reference to one of the two lists above, which outlive the table.
    const std::vector<std::string>& origins;
    NavigationKind kind;
    bool user_gesture;
    NavigationVerdict expected;
  } cases[] = {
      {"brushloom://localhost/", kPackaged, Nav, false, Load},
      {"brushloom://localhost/index.html?x=1#y", kPackaged, Nav, false, Load},
      {"brushloom://localhost/", kPackaged, NewWindow, true, Refuse},
      {"brushloom://elsewhere/", kPackaged, Nav, false, Refuse},
      {"http://127.0.0.1:5173/", kWithDevPage, Nav, false, Load},
      {"http://127.0.0.1:5173/", kPackaged, Nav, false, Refuse},
      {"http://127.0.0.1:5174/", kWithDevPage, Nav, false, Refuse},
      // A script pointing the window at a blank page would empty it and drop the bridge.
      {"about:blank", kPackaged, Nav, false, Refuse},
      {"about:blank", kPackaged, Nav, true, Refuse},
      {"about:blank", kWithDevPage, Nav, false, Refuse},
      {"ABOUT:BLANK", kPackaged, Nav, false, Refuse},
      {"about:blank#top", kPackaged, Nav, false, Refuse},
      {"about:srcdoc", kPackaged, Nav, false, Refuse},
      {"about:blank", kPackaged, NewWindow, true, Refuse},
      {"", kPackaged, Nav, false, Refuse},
      // Downloads of the page's own pictures navigate to data: and blob: addresses; what they
      // answer is checked as a response.
      {"data:application/octet-stream;base64,ZHJvcHBlZA==", kPackaged, Nav, false, Load},
      {"blob:brushloom://localhost/0f6c1d1e-0000-4000-8000-000000000000", kPackaged, Nav, false, Load},
      {"data:text/html,<p>x</p>", kPackaged, NewWindow, true, Refuse},
      {"https://example.com/", kPackaged, Nav, false, Refuse},
      {"https://example.com/", kPackaged, Nav, true, External},
      {"HTTP://example.com/", kPackaged, NewWindow, true, External},
      {"mailto:someone@example.com", kPackaged, Nav, true, External},
      {"tel:+100", kPackaged, Nav, false, Refuse},
      {"file:///etc/passwd", kPackaged, Nav, true, Refuse},
      {"javascript:alert(1)", kPackaged, Nav, true, Refuse},
      {"ftp://example.com/", kPackaged, Nav, true, Refuse},
  };
  for (const auto& c : cases) {
    // The same address appears in several rows, so the trace adds the kind and the gesture to tell
    // them apart.
    SCOPED_TRACE(std::string(c.target) + (c.kind == NewWindow ? " (new window)" : "") + (c.user_gesture ? " (clicked)" : ""));
    EXPECT_STREQ(name_of(brushloom::decide_navigation(c.target, c.origins, c.kind, c.user_gesture)), name_of(c.expected));
  }
}

TEST(NavigationPolicy, AnEmptyOriginInTheListAdmitsNoAddressWithoutOne) {
  const std::vector<std::string> with_empty = {"brushloom://localhost", ""};
  // The origin of about:blank is the empty string, as the last test shows. A plain lookup would
  // find it equal to the empty entry and admit the page.
  EXPECT_FALSE(brushloom::is_app_address("about:blank", with_empty));
  EXPECT_FALSE(brushloom::is_app_address("data:text/html,x", with_empty));
  EXPECT_EQ(brushloom::decide_navigation("about:blank", with_empty, NavigationKind::Navigation, false),
            NavigationVerdict::Refuse);
}

// Second stage after decide_navigation, which lets data: and blob: addresses through because
// downloads use them. Here the same kinds of address are refused in the main frame, where they
// would take the app's place, while a data: picture in a subframe loads.
TEST(NavigationPolicy, ResponsesThatWouldReplaceTheAppOrOnlyBeSavedAreRefused) {
  const struct {
    const char* uri;
    // An attachment is refused even from the app's own origin, in the main frame or below it. An
    // unsupported type is refused in a subframe too, as the octet-stream row shows.
    bool main_frame, attachment, supported;
    bool expected;
  } cases[] = {
      {"brushloom://localhost/", true, false, true, true},
      {"brushloom://localhost/__images__/abc", false, false, true, true},
      {"data:text/html,<p>x</p>", true, false, true, false},
      {"blob:brushloom://localhost/0f6c1d1e", true, false, true, false},
      {"data:image/png;base64,AAAA", false, false, true, true},
      {"data:application/octet-stream;base64,AAAA", false, false, false, false},
      {"brushloom://localhost/report.txt", false, true, true, false},
      {"brushloom://localhost/", true, true, true, false},
      {"https://example.com/", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // Each row is judged against the packaged origin list only.
    EXPECT_EQ(brushloom::response_may_load(c.uri, kPackaged, c.main_frame, c.attachment, c.supported), c.expected);
  }
}

TEST(NavigationPolicy, OriginsAreWrittenAsTheBrowserWritesThem) {
  // Path, query and fragment are cut off.
  EXPECT_EQ(brushloom::address_origin("brushloom://localhost/a/b?c#d"), "brushloom://localhost");
  // Scheme and host become lower case and port 80 is dropped as the default for http, so
  // differently written forms of one origin compare equal. A port such as 5173 stays.
  EXPECT_EQ(brushloom::address_origin("HTTP://Example.COM:80/x"), "http://example.com");
  EXPECT_EQ(brushloom::address_origin("http://127.0.0.1:5173"), "http://127.0.0.1:5173");
  // Addresses without a host part have no origin to report; callers get an empty string and must
  // not take it for a match.
  EXPECT_EQ(brushloom::address_origin("about:blank"), "");
  EXPECT_EQ(brushloom::address_origin(""), "");
}

}  // namespace
