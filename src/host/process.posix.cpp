#include "process.posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace brushloom {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A pipe whose two ends are close-on-exec and above the standard descriptors, so that the
// dup2 onto 0, 1 or 2 in the child always yields a fresh descriptor without close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>, std::error_code> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return Unexpected{last_error()};
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  for (UniqueFd* end : {&read_end, &write_end}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return Unexpected{last_error()};
    end->reset(moved);
  }
  return std::pair{std::move(read_end), std::move(write_end)};
}

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : options.env) replaced = replaced || key == name;
    for (const auto& key : options.unset_env) replaced = replaced || key == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [key, value] : options.env) entries.push_back(key + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void yield_cores_to_window() {
  // Relative to what the thread inherited from the window's, so an app started niced stays in order.
  const auto self = static_cast<id_t>(gettid());
  errno = 0;
  const int inherited = getpriority(PRIO_PROCESS, self);
  if (inherited == -1 && errno != 0) return;
  (void)setpriority(PRIO_PROCESS, self, std::min(inherited + 10, 19));
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
int ExitStatus::signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

std::string ExitStatus::text() const {
  if (exited()) return "exit status: " + std::to_string(code());
  std::string text = "signal: " + std::to_string(signal());
  if (const char* abbreviation = sigabbrev_np(signal())) text.append(" (SIG").append(abbreviation).append(")");
  return text;
}

Result<ChildProcess, std::error_code> ChildProcess::spawn(const SpawnOptions& options) {
  auto in = make_pipe();
  if (!in) return Unexpected{in.error()};
  auto out = make_pipe();
  if (!out) return Unexpected{out.error()};
  auto err = make_pipe();
  if (!err) return Unexpected{err.error()};

  SpawnSetup setup;
  int failed = 0;
  failed = failed ? failed : posix_spawn_file_actions_adddup2(&setup.actions, in->first.get(), STDIN_FILENO);
  failed = failed ? failed : posix_spawn_file_actions_adddup2(&setup.actions, out->second.get(), STDOUT_FILENO);
  failed = failed ? failed : posix_spawn_file_actions_adddup2(&setup.actions, err->second.get(), STDERR_FILENO);
  if (!options.working_dir.empty() && !failed) {
    failed = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
  }
  // Descriptors opened elsewhere without close-on-exec (by us or any library) stay with us.
  failed = failed ? failed : posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // The child starts with default signal handling and nothing blocked, whatever the host set up.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  failed = failed ? failed : posix_spawnattr_setsigmask(&setup.attributes, &empty);
  failed = failed ? failed : posix_spawnattr_setsigdefault(&setup.attributes, &all);
  failed = failed ? failed : posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (failed) return Unexpected{std::error_code(failed, std::system_category())};

  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.program.string());
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = child_environment(options);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = -1;
  // glibc reports a failed exec (missing file, no permission, bad format) as the return value.
  failed = posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (failed) return Unexpected{std::error_code(failed, std::system_category())};
  return ChildProcess(pid, std::move(in->second), std::move(out->first), std::move(err->first));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) (void)try_wait();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Collect a child that has already ended so that it leaves no zombie; one still running is
  // left alone, stopping it is the owner's explicit decision.
  if (pid_ > 0 && !status_) (void)try_wait();
}

Result<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (status_) return std::optional<ExitStatus>(status_);
  int raw = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = ExitStatus{raw};
      return std::optional<ExitStatus>(status_);
    }
    if (got == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return Unexpected{last_error()};
  }
}

bool ChildProcess::has_ended() const {
  if (status_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by try_wait or wait, which record its status.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid_;
}

std::error_code ChildProcess::kill() {
  if (status_ || pid_ <= 0) return std::make_error_code(std::errc::no_such_process);
  if (::kill(pid_, SIGKILL) != 0) return last_error();
  return {};
}

Result<ExitStatus, std::error_code> ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  for (;;) {
    if (::waitpid(pid_, &raw, 0) == pid_) {
      status_ = ExitStatus{raw};
      return *status_;
    }
    if (errno != EINTR) return Unexpected{last_error()};
  }
}

}  // namespace brushloom
