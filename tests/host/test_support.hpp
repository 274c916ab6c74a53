#pragma once
// Helpers shared by the host tests: a temporary folder tree standing in for the user's folders, a
// thread-only desktop shell and a loopback HTTP server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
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

// The desktop shell for commands that only need threads: blocking work on a thread of its own,
// UI work run at once, no dialogs, no clipboard.
class ThreadServices final : public HostServices {
 public:
  void pick_folder(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  void run_blocking(std::function<void()> work) override { std::thread(std::move(work)).detach(); }
  void post_to_ui(std::function<void()> work) override { work(); }
  bool write_image_to_clipboard(RgbaImage) override { return false; }
};

// An HTTP server on loopback that answers every connection with `answer` (written in pieces, then
// closed) and keeps the requests. With an empty answer it holds each connection for `silence`
// before closing, to stand in for a peer that never answers.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string answer, std::chrono::milliseconds silence = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests();
  std::atomic<int> accepted{0};

 private:
  std::string answer_;
  std::chrono::milliseconds silence_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace brushloom::testing
