/*
 * Builds a throwaway DRI folder for each table row, passes it with an optional override to
 * choose_compositing, and checks the mode and that a reason text comes with it.
 */
#include "rendering.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace brushloom {
namespace {

using testing::TempDir;
using testing::write_file;

struct Case {
  const char* name;
  std::optional<std::string> forced;
  std::vector<std::string> nodes;  // files in the DRI folder; empty and `no_dir`: no folder at all
  bool no_dir;
  Compositing expected;
};

TEST(Compositing, FollowsTheRenderNodeUnlessOverridden) {
  const std::vector<Case> cases = {
      {"no DRI folder (no GPU, as under Xvfb in a container)", std::nullopt, {}, true, Compositing::Software},
      {"DRI folder without a render node (display-only card)", std::nullopt, {"card0"}, false, Compositing::Software},
      {"a render node", std::nullopt, {"card0", "renderD128"}, false, Compositing::Accelerated},
      {"forced on without a GPU", std::string("on"), {}, true, Compositing::Accelerated},
      {"forced off with a GPU", std::string("off"), {"renderD128"}, false, Compositing::Software},
      {"an unknown override value is ignored", std::string("yes"), {"renderD129"}, false, Compositing::Accelerated},
  };
  for (const Case& c : cases) {
    TempDir root;
    const auto dri = root.path() / "dri";
    if (!c.no_dir) std::filesystem::create_directories(dri);
    // Empty plain files stand in for device nodes: one named renderD128 or renderD129 is enough
    // for Accelerated, while card0 alone gives Software.
    for (const auto& node : c.nodes) write_file(dri / node, "");
    // The view points into the string held by `cases`, which outlives the call. An absent override
    // has to stay nullopt, since any string here counts as an override value, even an unknown one.
    const auto forced = c.forced ? std::optional<std::string_view>(*c.forced) : std::nullopt;
    const CompositingChoice choice = choose_compositing(forced, dri);
    EXPECT_EQ(choice.mode, c.expected) << c.name;
    EXPECT_FALSE(choice.reason.empty()) << c.name;
  }
}

}  // namespace
}  // namespace brushloom
