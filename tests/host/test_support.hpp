#pragma once
// Helpers shared by the host tests: a temporary folder tree standing in for the user's folders.
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "store/app_paths.hpp"

namespace brushloom::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// AppPaths rooted in a fresh temporary folder: data/, Pictures/, resources/, bin/, state/.
struct TempAppPaths {
  TempDir root;
  AppPaths paths;
  TempAppPaths();
};

std::string read_file(const std::filesystem::path& file);
// The regular files under `folder`, at any depth, sorted.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder);
// A PNG header declaring `width` x `height`, then `extra` bytes of filler.
std::string png_bytes(std::uint32_t width, std::uint32_t height, std::size_t extra);
void write_file(const std::filesystem::path& file, const std::string& content);

}  // namespace brushloom::testing
