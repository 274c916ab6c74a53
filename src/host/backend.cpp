#include "backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_log.hpp"
#include "store/images.hpp"
#include "store/storage.hpp"
#include "web_security.hpp"

namespace brushloom {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);  // follows links: a dangling link is no runtime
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

// Node reports a crash as a code excerpt, the message, indented stack frames and properties, and
// its own version last; the message is the last line that is none of the others. Service log
// lines are single lines and always telling.
bool is_telling_error_line(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty() || trimmed == "{" || trimmed == "}" || trimmed == "^") return false;
  if (line.front() == ' ' || line.front() == '\t') return false;
  return !line.starts_with("Node.js v");
}

constexpr std::size_t kErrorLineLimit = 300;

void handle_output_line(const AppPaths& paths, const std::weak_ptr<BackendState>& weak_state, std::string_view line,
                        bool is_stderr, std::uint64_t generation) {
  const bool marker = line.starts_with(kBackendUrlMarker);
  const bool telling = is_stderr && !marker && is_telling_error_line(line);
  if (marker || telling) {
    if (std::shared_ptr<BackendState> state = weak_state.lock()) {
      if (marker) {
        (void)state->set_base_url(std::string(trim_white_space(line.substr(kBackendUrlMarker.size()))));
      } else {
        BackendState::Lock lock(*state);
        if (lock.process().generation == generation) {
          lock.process().last_error_line = lossy_utf8(trim_white_space(line).substr(0, kErrorLineLimit));
        }
      }
    }
  }
  std::string message = is_stderr ? "backend_stderr " : "backend_stdout ";
  message += lossy_utf8(line);
  runtime_log::write_line(paths, message);
}

void read_output(const AppPaths& paths, const std::weak_ptr<BackendState>& state, const UniqueFd& stream,
                 bool is_stderr, std::uint64_t generation) {
  std::vector<char> buffer(kReaderBufferSize);
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(stream.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // a read failure ends the reader; what was not a whole line is dropped
    if (n == 0) {
      if (!pending.empty()) handle_output_line(paths, state, pending, is_stderr, generation);
      break;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::string_view line(pending.data() + begin, end - begin);
      if (line.ends_with('\r')) line.remove_suffix(1);
      handle_output_line(paths, state, line, is_stderr, generation);
    }
    pending.erase(0, begin);
  }
  // Waiters for this child's address look again: a child whose output has ended may have ended.
  if (std::shared_ptr<BackendState> shared = state.lock()) {
    BackendState::Lock lock(*shared);
    if (lock.process().generation == generation) ++lock.process().streams_ended;
    shared->ready.notify_all();
  }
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
    case Kind::Unresponsive: return "后端服务无响应";
  }
  return detail;
}

void to_json(nlohmann::json& out, const BackendServiceInfo& info) {
  out = {{"baseUrl", info.base_url}, {"token", info.token}};
}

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

namespace {

// A loopback socket address for the host part of an "http://" address: numeric loopback forms
// and "localhost" only, so that the probe never waits on a name lookup or talks to another host.
std::optional<sockaddr_storage> loopback_address(std::string_view host, unsigned port, socklen_t& length) {
  sockaddr_storage storage{};
  if (host == "localhost") host = "127.0.0.1";
  const std::string text(host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
    return storage;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1 && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return storage;
  }
  return std::nullopt;
}

}  // namespace

bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

std::optional<LoopbackService> loopback_service(std::string_view base_url) {
  constexpr std::string_view kScheme = "http://";
  if (!base_url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = base_url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  LoopbackService service;
  const std::string_view authority = rest.substr(0, slash);
  service.authority = authority;
  service.path_prefix = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  while (service.path_prefix.ends_with('/')) service.path_prefix.pop_back();
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(colon).find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned port = 0;
  const std::string_view port_text = authority.substr(colon + 1);
  const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parsed.ec != std::errc() || parsed.ptr != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  const auto address = loopback_address(authority.substr(0, colon), port, service.length);
  if (!address) return std::nullopt;
  service.address = *address;
  return service;
}

UniqueFd send_loopback_request(const LoopbackService& service, std::string_view request, Clock::time_point deadline) {
  UniqueFd socket_fd(::socket(service.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_fd) return {};
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&service.address), service.length) != 0) {
    if (errno != EINPROGRESS || !wait_ready(socket_fd.get(), POLLOUT, deadline)) return {};
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) return {};
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(socket_fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(socket_fd.get(), POLLOUT, deadline)) return {};
    } else {
      return {};
    }
  }
  return socket_fd;
}

bool probe_service_health(const std::string& base_url, const std::string& token, Clock::duration deadline_after) {
  const Clock::time_point deadline = Clock::now() + deadline_after;
  const std::optional<LoopbackService> service = loopback_service(base_url);
  if (!service) return false;
  const std::string request = "GET " + service->path_prefix + kHealthPath + " HTTP/1.1\r\nHost: " +
                              service->authority + "\r\n" + kServiceTokenHeader + ": " + token +
                              "\r\nConnection: close\r\n\r\n";
  const UniqueFd socket_fd = send_loopback_request(*service, request, deadline);
  if (!socket_fd) return false;
  // Only the status line matters: "HTTP/1.1 200 ...".
  std::string answer;
  char buffer[256];
  while (answer.find("\r\n") == std::string::npos && answer.size() < 1024) {
    if (!wait_ready(socket_fd.get(), POLLIN, deadline)) return false;
    const ssize_t n = ::recv(socket_fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer.starts_with("HTTP/1.") && answer.size() >= 12 && answer.compare(8, 4, " 200") == 0;
}

BackendState::BackendState() : token_(random_hex_token()) {}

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

namespace {

// An address and the child that announced it; generation 0 for the default address, which
// belongs to no child.
struct Address {
  std::string url;
  std::uint64_t generation = 0;
};

constexpr Clock::duration kExitPollInterval = std::chrono::milliseconds(50);

// Waits for the address of child `generation` (the current one when nullopt). A child that ends
// before announcing is noticed within a poll interval; once its output has been read (or the
// grace period is over) the wait fails with its last error line, for every waiter of that child.
Result<Address, BackendError> wait_for_address(BackendState& state, const AppPaths* paths,
                                               std::optional<std::uint64_t> generation, Clock::time_point start,
                                               Clock::duration deadline) {
  BackendState::Lock lock(state);
  std::optional<Clock::time_point> ended_seen;
  for (;;) {
    if (!lock.usable()) return Unexpected{BackendError::state_unavailable()};
    BackendProcess& process = lock.process();
    if (!generation) generation = process.generation;
    if (process.base_url) return Address{*process.base_url, process.generation};
    if (process.exited_early && process.exited_early->first == *generation) {
      return Unexpected{BackendError::exited(process.exited_early->second)};
    }
    // The launch we waited for was undone: stopped, or found dead and not relaunched.
    if (!process.starting) return Address{kDefaultBackendUrl, 0};
    const Clock::time_point now = Clock::now();
    if (process.child && process.generation == *generation && process.child->has_ended()) {
      if (!ended_seen) ended_seen = now;
      if (process.streams_ended >= 2 || now - *ended_seen >= kExitOutputGrace) {
        auto status = process.child->try_wait();
        const std::string status_text = status && *status ? (*status)->text() : std::string("unknown");
        if (paths) runtime_log::write_line(*paths, "backend_exit_before_ensure status=" + status_text);
        process.exited_early.emplace(*generation,
                                     process.last_error_line.empty() ? status_text : process.last_error_line);
        process.child.reset();
        process.starting = false;
        state.ready.notify_all();
        continue;
      }
    }
    const Clock::duration elapsed = now - start;
    if (elapsed >= deadline) return Unexpected{BackendError::timeout()};
    state.ready.wait_for(lock.native(), std::min(deadline - elapsed, kExitPollInterval));
  }
}

}  // namespace

Result<std::string, BackendError> wait_for_backend_url(BackendState& state, Clock::time_point start,
                                                       Clock::duration deadline) {
  auto address = wait_for_address(state, nullptr, std::nullopt, start, deadline);
  if (!address) return Unexpected{address.error()};
  return std::move(address->url);
}

namespace {
std::atomic<int> g_running_readers{0};
}  // namespace

int running_output_readers() { return g_running_readers.load(); }

void pipe_output(const AppPaths& paths, std::weak_ptr<BackendState> state, UniqueFd stream, bool is_stderr,
                 std::uint64_t generation) {
  ++g_running_readers;
  try {
    std::thread([paths, state = std::move(state), stream = std::move(stream), is_stderr, generation]() mutable noexcept {
      try {
        read_output(paths, state, stream, is_stderr, generation);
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
// (found so, or just spawned; its generation goes to `wait_for`), and the caller waits for its
// address after releasing the lock.
std::optional<Result<Address, BackendError>> launch_or_reuse(const BackendHost& host, BackendState::Lock& lock,
                                                             std::uint64_t& wait_for) {
  if (!lock.usable()) return Unexpected{BackendError::state_unavailable()};
  BackendProcess& process = lock.process();

  if (process.child) {
    auto exited = process.child->try_wait();
    if (!exited) return Unexpected{BackendError::io(exited.error())};
    if (*exited && process.starting && !process.base_url) {
      // It ended before announcing, and whoever launched it may be waiting still: this caller
      // waits with them and hears the same answer, its last error line. Launching anew here
      // would leave them waiting on a launch that no longer exists, which reads as success.
      wait_for = process.generation;
      return std::nullopt;
    }
    if (*exited) {
      runtime_log::write_line(host.paths, "backend_exit_before_ensure status=" + (*exited)->text());
      process.child.reset();  // closes the pipe ends the record still holds
    } else if (process.base_url) {
      return Address{*process.base_url, process.generation};
    } else if (process.starting) {
      wait_for = process.generation;
      return std::nullopt;
    }
  }

  // No live child: an address left by a late marker line belongs to nobody.
  process.base_url.reset();
  process.starting = false;

  const std::optional<BackendLaunch> launch = find_backend_runtime(host);
  if (!launch) return Unexpected{BackendError::resources_missing()};
  if (!host.paths.data_dir) return Unexpected{BackendError::resources_missing()};
  if (const std::error_code error = create_private_folder(*host.paths.data_dir)) {
    return Unexpected{BackendError::io(error)};
  }

  SpawnOptions options;
  options.program = launch->runtime;
  options.args = {"--no-warnings=ExperimentalWarning", launch->script.string()};
  options.env = {{"HOST", "127.0.0.1"},
                 {"PORT", "8788"},
                 {"BLS_BACKEND_DB", (*host.paths.data_dir / kBackendDatabaseName).string()},
                 {"BLS_PARENT_WATCH", "1"},
                 // In the environment only: a command line is visible to every local user.
                 {"BLS_SERVICE_TOKEN", host.state->token()}};
  // The development server's pages may call the service only in a development run.
  const std::optional<std::string> dev_url = host.env("BRUSHLOOM_DEV_URL");
  const std::optional<std::string> dev_origin = dev_url ? web_origin(*dev_url) : std::nullopt;
  if (dev_origin) options.env.emplace_back("BLS_DEV_ORIGIN", *dev_origin);
  else options.unset_env.emplace_back("BLS_DEV_ORIGIN");
  options.working_dir = launch->script.has_parent_path() ? launch->script.parent_path() : fs::path(".");
  auto child = ChildProcess::spawn(options);
  if (!child) return Unexpected{BackendError::io(child.error())};

  runtime_log::write_line(host.paths, "backend_start node=" + lossy_utf8(launch->runtime.string()) +
                                          " server=" + lossy_utf8(launch->script.string()));
  process.child = std::move(*child);
  process.starting = true;
  process.generation += 1;
  process.streams_ended = 0;
  process.last_error_line.clear();
  wait_for = process.generation;
  // A reader thread that cannot be created throws here, with the lock held: the state becomes
  // unusable and the child stays recorded.
  pipe_output(host.paths, host.state, process.child->take_stdout(), false, process.generation);
  pipe_output(host.paths, host.state, process.child->take_stderr(), true, process.generation);
  return std::nullopt;
}

Result<Address, BackendError> acquire_address(const BackendHost& host, Clock::time_point start) {
  std::optional<Result<Address, BackendError>> answer;
  std::uint64_t wait_for = 0;
  {
    BackendState::Lock lock(*host.state);
    answer = launch_or_reuse(host, lock, wait_for);
  }
  if (answer) return std::move(*answer);
  return wait_for_address(*host.state, &host.paths, wait_for, start, host.address_deadline);
}

// Kills child `generation` if it is still the recorded one: it did not answer its health route.
void discard_unresponsive(const BackendHost& host, std::uint64_t generation) {
  BackendState::Lock lock(*host.state);
  if (!lock.usable()) return;
  BackendProcess& process = lock.process();
  if (!process.child || process.generation != generation) return;  // another caller already did
  runtime_log::write_line(host.paths, "backend_unresponsive pid=" + std::to_string(process.child->pid()));
  (void)process.child->kill();  // SIGKILL ends a stopped process too
  (void)process.child->wait();
  process.child.reset();
  process.base_url.reset();
  process.starting = false;
}

}  // namespace

Result<std::string, BackendError> start_backend_service(const BackendHost& host) {
  Clock::time_point start = Clock::now();
  if (!host.state) throw std::logic_error("state not managed: BackendState");
  for (int attempt = 0;; ++attempt) {
    auto address = acquire_address(host, start);
    if (!address) return Unexpected{address.error()};
    // The default address belongs to no child of ours: there is nobody to ask.
    if (address->generation == 0 || !host.health ||
        host.health(address->url, host.state->token(), kHealthDeadline)) {
      return std::move(address->url);
    }
    discard_unresponsive(host, address->generation);
    if (attempt == 1) return Unexpected{BackendError::unresponsive()};
    start = Clock::now();  // the relaunch has a deadline of its own
  }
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
