/*
 * Reduces a suggested download name to a plain file name, then claims a free name in the folder by
 * creating an empty file under it.
 */
#include "downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace brushloom {
namespace {

std::string plain_file_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  // Hidden or relative-looking names ("..", ".bashrc") become ordinary ones.
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(name.begin());
  // Cutting at the front keeps the extension: a 250-byte name loses its first 50 bytes.
  if (name.size() > 200) name.erase(0, name.size() - 200);
  return name.empty() ? std::string("download") : name;
}

}  // namespace

std::optional<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder,
                                                           std::string_view suggested_name) {
  std::error_code ec;
  // `ec` is not read: if the folder could not be made, the open below fails with an error other
  // than EEXIST and the answer is nullopt.
  std::filesystem::create_directories(folder, ec);
  const std::string name = plain_file_name(suggested_name);
  const auto dot = name.rfind('.');
  // Only the last dot splits the name: "a.tar.gz" gives "a.tar" and ".gz", so the second try is
  // "a.tar (1).gz".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string candidate = attempt == 0 ? name : stem + " (" + std::to_string(attempt) + ")" + extension;
    const auto path = folder / candidate;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name leads to another number.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brushloom
