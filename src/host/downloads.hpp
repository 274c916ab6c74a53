#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace brushloom {

// Reserves a new, empty file in `folder` for a download named `suggested_name` (reduced to a
// plain file name) and returns its path. When the name is taken, " (1)", " (2)", ... goes before
// the extension; the file is created exclusively, so two downloads never share a name.
std::optional<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder,
                                                           std::string_view suggested_name);

}  // namespace brushloom
