/*
 * Gives the host tests throwaway folder trees, whole-file reads and writes, PNG headers of a
 * chosen size and a loopback HTTP peer. The LoopbackServer constructor binds and listens before it
 * starts its thread, so a client may connect as soon as the object exists. That thread serves one
 * connection at a time and adds to requests_ under mutex_, which requests() takes as well to
 * return a copy.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brushloom::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brushloom-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
  // afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores the owner's rights on the root folder, which a test may have removed, or remove_all
  // could not list it. The error_code forms keep the destructor from throwing.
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
  // A missing folder gives an end iterator and so an empty list, not an exception.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string png_bytes(std::uint32_t width, std::uint32_t height, std::size_t extra) {
  std::string bytes("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  for (std::uint32_t value : {width, height}) {
    // Highest byte first: 384 becomes 00 00 01 80.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  }
  bytes.append("\x08\x02\0\0\0\0\0\0\0", 9);
  for (std::size_t i = 0; i < extra; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
  return bytes;
}

LoopbackServer::LoopbackServer(std::string answer, std::chrono::milliseconds silence)
    : answer_(std::move(answer)), silence_(silence) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(fd_, 4), 0);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  // The bind asked for port 0, so the kernel chose a free one, read back by getsockname above.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      // The destructor's shutdown makes accept fail, which ends the thread.
      if (client < 0) return;
      ++accepted;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (answer_.empty()) std::this_thread::sleep_for(silence_);
      for (std::size_t at = 0; at < answer_.size(); at += 65536) {
        // MSG_NOSIGNAL turns a client that hung up into an error here; SIGPIPE would end the whole
        // test process.
        if (::send(client, answer_.data() + at, std::min<std::size_t>(65536, answer_.size() - at), MSG_NOSIGNAL) < 0) {
          break;
        }
      }
      ::close(client);
    }
  });
}

LoopbackServer::~LoopbackServer() {
  ::shutdown(fd_, SHUT_RDWR);
  // Joined before the close, so that accept cannot run on a descriptor number that was reused.
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> LoopbackServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace brushloom::testing
