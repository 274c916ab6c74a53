#include "test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brushloom::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brushloom-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

TempAppPaths::TempAppPaths() {
  paths.data_dir = root.path() / "data" / "com.vantorel.brushloom-studio";
  paths.pictures_dir = root.path() / "Pictures";
  paths.resource_dir = root.path() / "resources";
  paths.executable_dir = root.path() / "bin";
  paths.state_dir = root.path() / "state" / "brushloom-studio";
  // A running executable's folder exists; the runtime log checks whose it is.
  std::filesystem::create_directories(paths.executable_dir);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string png_bytes(std::uint32_t width, std::uint32_t height, std::size_t extra) {
  std::string bytes("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  for (std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  }
  bytes.append("\x08\x02\0\0\0\0\0\0\0", 9);
  for (std::size_t i = 0; i < extra; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
  return bytes;
}

}  // namespace brushloom::testing
