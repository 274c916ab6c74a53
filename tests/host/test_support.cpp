#include "test_support.hpp"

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

}  // namespace brushloom::testing
