#pragma once
// Helpers shared by the host tests: a temporary folder tree standing in for the user's folders.
#include <filesystem>
#include <string>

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
void write_file(const std::filesystem::path& file, const std::string& content);

}  // namespace brushloom::testing
