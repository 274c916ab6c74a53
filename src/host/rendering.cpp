/*
 * Picks the compositing mode: an explicit override settles it, otherwise a scan for a render node
 * this process can both read and write.
 */
#include "rendering.hpp"

#include <unistd.h>

#include <system_error>

namespace brushloom {

namespace {

bool has_usable_render_node(const std::filesystem::path& dri_dir) {
  // With the error code, a folder that is missing or cannot be opened counts as no GPU instead of
  // throwing.
  std::error_code error;
  std::filesystem::directory_iterator it(dri_dir, error);
  if (error) return false;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // A node the user cannot open is no GPU for this process (no "render" group membership).
    if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace

CompositingChoice choose_compositing(std::optional<std::string_view> override_value,
                                     const std::filesystem::path& dri_dir) {
  // Matching is exact: "ON" or an empty value falls through to the scan, as an unset variable
  // does.
  if (override_value == "on") return {Compositing::Accelerated, "BRUSHLOOM_HARDWARE_ACCELERATION=on"};
  if (override_value == "off") return {Compositing::Software, "BRUSHLOOM_HARDWARE_ACCELERATION=off"};
  if (has_usable_render_node(dri_dir)) return {Compositing::Accelerated, "a GPU render node is available"};
  return {Compositing::Software, "no usable GPU render node"};
}

}  // namespace brushloom
