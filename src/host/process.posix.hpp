#pragma once
// A child process with its three standard streams on pipes. The owner stops it explicitly
// (kill, then wait); dropping the handle only closes the pipe ends it still holds.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "store/result.hpp"

namespace brushloom {

// Long background work (a history read ahead, an archive written or read, pictures made smaller)
// calls this first on its worker thread: ten steps nicer than the window, its threads and the web
// view get the cores first. Threads it starts afterwards (libvips' own) inherit the step.
void yield_cores_to_window();

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;
  bool exited() const;
  int code() const;    // meaningful when exited()
  int signal() const;  // meaningful when !exited()
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string text() const;
};

struct SpawnOptions {
  std::filesystem::path program;   // run as given, no PATH search
  std::vector<std::string> args;   // after argv[0], which is the program path
  // Set on top of the inherited environment, replacing inherited values of the same names.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path working_dir;  // empty: the parent's
  std::vector<std::string> unset_env = {};  // inherited names the child must not see
};

class ChildProcess {
 public:
  // Starts `options.program` with stdin, stdout and stderr on fresh pipes. The child inherits
  // no other descriptor of ours, whatever flags they carry.
  static Result<ChildProcess, std::error_code> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read ends of the child's output; each can be taken once.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // Closes our end of the child's stdin; the child then reads end-of-file.
  void close_stdin() { stdin_.reset(); }

  // Without blocking: the exit status once the child has ended, nullopt while it runs.
  Result<std::optional<ExitStatus>, std::error_code> try_wait();
  // SIGKILL. Fails once the child has been reaped, since its pid may belong to someone else by then.
  std::error_code kill();
  // Without blocking or reaping: whether the child has ended.
  bool has_ended() const;
  // Blocks until the child ends and reaps it.
  Result<ExitStatus, std::error_code> wait();

 private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;  // set once reaped
  UniqueFd stdin_, stdout_, stderr_;
};

}  // namespace brushloom
