#include "backend.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_log.hpp"

namespace brushloom {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);  // follows links: a dangling link is no runtime
}

// Paths and output lines go into the log as UTF-8; bytes that do not form a character become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    std::size_t valid = length ? 1 : 0;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const bool ok = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (length && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += valid ? valid : 1;  // one replacement per broken sequence
    }
  }
  return out;
}

// Unicode white space, as UTF-8, that may surround the announced address.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

void handle_output_line(const AppPaths& paths, const std::weak_ptr<BackendState>& weak_state, std::string_view line,
                        bool is_stderr) {
  if (line.starts_with(kBackendUrlMarker)) {
    if (std::shared_ptr<BackendState> state = weak_state.lock()) {
      (void)state->set_base_url(std::string(trim_white_space(line.substr(kBackendUrlMarker.size()))));
    }
  }
  std::string message = is_stderr ? "backend_stderr " : "backend_stdout ";
  message += lossy_utf8(line);
  runtime_log::write_line(paths, message);
}

void read_output(const AppPaths& paths, const std::weak_ptr<BackendState>& state, const UniqueFd& stream,
                 bool is_stderr) {
  std::vector<char> buffer(kReaderBufferSize);
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(stream.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // a read failure ends the reader; what was not a whole line is dropped
    if (n == 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::string_view line(pending.data() + begin, end - begin);
      if (line.ends_with('\r')) line.remove_suffix(1);
      handle_output_line(paths, state, line, is_stderr);
    }
    pending.erase(0, begin);
  }
  if (!pending.empty()) handle_output_line(paths, state, pending, is_stderr);
}

// The development forms are relative to the working directory; so is a relative runtime path
// from the environment, which must not be resolved against the child's own working directory.
fs::path resolve(const fs::path& path, const std::optional<fs::path>& working_dir) {
  return path.is_relative() && working_dir ? *working_dir / path : path;
}

}  // namespace

std::string BackendError::text() const {
  switch (kind) {
    case Kind::Io: return "后端服务启动失败：" + detail;
    case Kind::ResourcesMissing: return "后端服务资源不存在，请重新构建安装包";
    case Kind::Timeout: return "后端服务启动超时";
    case Kind::StateUnavailable: return "后端服务状态不可用";
  }
  return detail;
}

void to_json(nlohmann::json& out, const BackendServiceInfo& info) { out = {{"baseUrl", info.base_url}}; }

std::optional<fs::path> process_working_dir() {
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) return std::nullopt;
  return current;
}

std::optional<std::string> process_env(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

BackendState::~BackendState() {
  Lock lock(*this);
  if (!lock.usable() || !lock.process().child) return;
  (void)lock.process().child->kill();
  (void)lock.process().child->wait();
}

Result<Ok, BackendError> BackendState::set_base_url(std::string address) {
  Lock lock(*this);
  if (!lock.usable()) return Unexpected{BackendError::state_unavailable()};
  lock.process().base_url = std::move(address);
  lock.process().starting = false;
  ready.notify_all();
  return Ok{};
}

BackendStatus BackendState::status() {
  Lock lock(*this);
  BackendStatus status;
  if (lock.process().child) status.child_pid = lock.process().child->pid();
  status.base_url = lock.process().base_url;
  status.starting = lock.process().starting;
  status.usable = lock.usable();
  return status;
}

std::optional<BackendLaunch> find_backend_runtime(const BackendHost& host) {
  const std::optional<fs::path> working_dir = host.working_dir();
  std::vector<fs::path> folders;
  if (!host.paths.resource_dir.empty()) folders.push_back(resolve(host.paths.resource_dir, working_dir) / "backend");
  if (working_dir) folders.push_back(*working_dir / "resources" / "backend");
  for (const fs::path& folder : folders) {
    BackendLaunch pair{folder / kRuntimeFileName, folder / kPackagedScriptName};
    if (entry_exists(pair.runtime) && entry_exists(pair.script)) return pair;
  }

  std::optional<fs::path> runtime;
  if (auto path = host.env("BLS_NODE_PATH")) {
    runtime = *path;
  } else if (auto node = host.env("NODE")) {
    runtime = *node;
  } else if (auto search = host.env("PATH")) {
    std::string_view rest = *search;
    for (bool more = true; more && !runtime;) {
      const std::size_t colon = rest.find(':');
      more = colon != std::string_view::npos;
      const fs::path candidate = fs::path(rest.substr(0, colon)) / kRuntimeFileName;
      if (entry_exists(resolve(candidate, working_dir))) runtime = candidate;
      if (more) rest.remove_prefix(colon + 1);
    }
  }
  if (!runtime || !working_dir) return std::nullopt;
  BackendLaunch pair{resolve(*runtime, working_dir), *working_dir / "backend" / "dist" / "server.js"};
  if (entry_exists(pair.runtime) && entry_exists(pair.script)) return pair;
  return std::nullopt;
}

Result<std::string, BackendError> wait_for_backend_url(BackendState& state, Clock::time_point start,
                                                       Clock::duration deadline) {
  BackendState::Lock lock(state);
  for (;;) {
    if (!lock.usable()) return Unexpected{BackendError::state_unavailable()};
    BackendProcess& process = lock.process();
    if (process.base_url) return *process.base_url;
    // The launch we waited for was undone: stopped, or found dead and not relaunched.
    if (!process.starting) return std::string(kDefaultBackendUrl);
    const Clock::duration elapsed = Clock::now() - start;
    if (elapsed >= deadline) return Unexpected{BackendError::timeout()};
    state.ready.wait_for(lock.native(), deadline - elapsed);
  }
}

namespace {
std::atomic<int> g_running_readers{0};
}  // namespace

int running_output_readers() { return g_running_readers.load(); }

void pipe_output(const AppPaths& paths, std::weak_ptr<BackendState> state, UniqueFd stream, bool is_stderr) {
  ++g_running_readers;
  try {
    std::thread([paths, state = std::move(state), stream = std::move(stream), is_stderr]() mutable noexcept {
      try {
        read_output(paths, state, stream, is_stderr);
      } catch (...) {
        // Out of memory: stop reading.
      }
      stream.reset();
      --g_running_readers;
    }).detach();
  } catch (...) {
    --g_running_readers;
    throw;
  }
}

namespace {

// The part of a launch-or-reuse call that runs under the lock. nullopt: a child is starting
// (found so, or just spawned), and the caller waits for its address after releasing the lock.
std::optional<Result<std::string, BackendError>> launch_or_reuse(const BackendHost& host, BackendState::Lock& lock) {
  if (!lock.usable()) return Unexpected{BackendError::state_unavailable()};
  BackendProcess& process = lock.process();

  if (process.child) {
    auto exited = process.child->try_wait();
    if (!exited) return Unexpected{BackendError::io(exited.error())};
    if (*exited) {
      runtime_log::write_line(host.paths, "backend_exit_before_ensure status=" + (*exited)->text());
      process.child.reset();  // closes the pipe ends the record still holds
    } else if (process.base_url) {
      return *process.base_url;
    } else if (process.starting) {
      return std::nullopt;
    }
  }

  // No live child: an address left by a late marker line belongs to nobody.
  process.base_url.reset();
  process.starting = false;

  const std::optional<BackendLaunch> launch = find_backend_runtime(host);
  if (!launch) return Unexpected{BackendError::resources_missing()};
  if (!host.paths.data_dir) return Unexpected{BackendError::resources_missing()};
  std::error_code error;
  fs::create_directories(*host.paths.data_dir, error);
  if (error) return Unexpected{BackendError::io(error)};

  SpawnOptions options;
  options.program = launch->runtime;
  options.args = {"--no-warnings=ExperimentalWarning", launch->script.string()};
  options.env = {{"HOST", "127.0.0.1"},
                 {"PORT", "8788"},
                 {"BLS_BACKEND_DB", (*host.paths.data_dir / kBackendDatabaseName).string()},
                 {"BLS_PARENT_WATCH", "1"}};
  options.working_dir = launch->script.has_parent_path() ? launch->script.parent_path() : fs::path(".");
  auto child = ChildProcess::spawn(options);
  if (!child) return Unexpected{BackendError::io(child.error())};

  runtime_log::write_line(host.paths, "backend_start node=" + lossy_utf8(launch->runtime.string()) +
                                          " server=" + lossy_utf8(launch->script.string()));
  process.child = std::move(*child);
  process.starting = true;
  // A reader thread that cannot be created throws here, with the lock held: the state becomes
  // unusable and the child stays recorded.
  pipe_output(host.paths, host.state, process.child->take_stdout(), false);
  pipe_output(host.paths, host.state, process.child->take_stderr(), true);
  return std::nullopt;
}

}  // namespace

Result<std::string, BackendError> start_backend_service(const BackendHost& host) {
  const Clock::time_point start = Clock::now();
  if (!host.state) throw std::logic_error("state not managed: BackendState");
  std::optional<Result<std::string, BackendError>> answer;
  {
    BackendState::Lock lock(*host.state);
    answer = launch_or_reuse(host, lock);
  }
  if (answer) return std::move(*answer);
  return wait_for_backend_url(*host.state, start, host.address_deadline);
}

void stop_backend_service(const BackendHost& host) {
  if (!host.state) return;
  BackendState::Lock lock(*host.state);
  if (!lock.usable()) return;
  std::optional<ChildProcess> child = std::exchange(lock.process().child, std::nullopt);
  if (child) {
    (void)child->kill();  // fails harmlessly when it has already ended
    (void)child->wait();
    child.reset();  // closes its stdin
  }
  lock.process().base_url.reset();
  lock.process().starting = false;
}

void run_startup_launch(const BackendHost& host, Clock::duration delay) {
  std::this_thread::sleep_for(delay);
  try {
    auto result = start_backend_service(host);
    if (!result) runtime_log::write_line(host.paths, "backend_start_failed " + result.error().text());
  } catch (...) {
    // The launch ended abnormally and left the state unusable; there is nothing to report it to.
  }
}

}  // namespace brushloom
