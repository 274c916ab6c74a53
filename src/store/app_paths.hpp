#pragma once
// The folders the host works with. Command bodies take this value instead of asking the
// desktop shell, so they run unchanged against temporary folders in tests.
#include <filesystem>
#include <optional>

namespace brushloom {

struct AppPaths {
  std::optional<std::filesystem::path> data_dir;      // per-user application data; empty when undeterminable
  std::optional<std::filesystem::path> pictures_dir;  // the user's Pictures folder
  std::filesystem::path resource_dir;                 // packaged resources (service runtime and script)
  std::filesystem::path executable_dir;               // folder of the running executable
  std::optional<std::filesystem::path> state_dir;     // per-user state (the runtime log of an installed app)
  std::optional<std::filesystem::path> downloads_dir;  // where downloads land; empty when undeterminable
};

}  // namespace brushloom
