#pragma once
// Supervisor of the local generation service: launches it on demand as a child process, learns
// its address from the marker line it prints, hands that address out and kills the child at exit.
// At most one child at a time; every caller that arrives while it starts waits for the same address.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "process.posix.hpp"
#include "store/app_paths.hpp"
#include "store/result.hpp"

namespace brushloom {

inline constexpr std::chrono::seconds kAddressDeadline{8};
inline constexpr const char* kDefaultBackendUrl = "http://127.0.0.1:8788";
inline constexpr std::string_view kBackendUrlMarker = "BLS_BACKEND_URL=";
inline constexpr const char* kRuntimeFileName = "node";
inline constexpr const char* kPackagedScriptName = "server.mjs";
inline constexpr const char* kBackendDatabaseName = "backend.sqlite";
inline constexpr std::size_t kReaderBufferSize = 8192;
// A live service answers its health route at once; one that takes longer is stopped or hung.
inline constexpr std::chrono::milliseconds kHealthDeadline{1000};
inline constexpr const char* kHealthPath = "/api/health";
inline constexpr const char* kServiceTokenHeader = "X-Brushloom-Token";
// How long a child that ended before announcing is given to have its last output read.
inline constexpr std::chrono::milliseconds kExitOutputGrace{500};

struct BackendError {
  enum class Kind { Io, ResourcesMissing, Timeout, StateUnavailable, Unresponsive };
  Kind kind;
  std::string detail;  // the system's error text, or the service's last error line, for Io

  static BackendError io(const std::error_code& error) { return {Kind::Io, error.message()}; }
  static BackendError resources_missing() { return {Kind::ResourcesMissing, {}}; }
  static BackendError timeout() { return {Kind::Timeout, {}}; }
  static BackendError state_unavailable() { return {Kind::StateUnavailable, {}}; }
  static BackendError exited(std::string last_line) { return {Kind::Io, std::move(last_line)}; }
  static BackendError unresponsive() { return {Kind::Unresponsive, {}}; }

  // The text the page receives.
  std::string text() const;
};

// The supervised child and what is known about it. Invariant while a child is recorded and its
// exit has not been noticed: exactly one of `starting` and `base_url` holds.
struct BackendProcess {
  std::optional<ChildProcess> child;  // keeps the write end of the child's stdin open
  std::optional<std::string> base_url;
  bool starting = false;
  // Counts spawns, so that readers and waiters of an earlier child never touch a later one.
  std::uint64_t generation = 0;
  int streams_ended = 0;           // output streams of the current child read to their end
  std::string last_error_line;     // the current child's last telling line on stderr
  // Set when a child ended before it announced an address: its generation and what it said.
  std::optional<std::pair<std::uint64_t, std::string>> exited_early;
};

// What tests and diagnostics may see of the state, copied under the lock.
struct BackendStatus {
  std::optional<pid_t> child_pid;
  std::optional<std::string> base_url;
  bool starting = false;
  bool usable = true;
};

class BackendState {
 public:
  // Makes the run's service token.
  BackendState();
  // Kills and reaps a child that is still recorded.
  ~BackendState();
  BackendState(const BackendState&) = delete;
  BackendState& operator=(const BackendState&) = delete;

  // Holds the state's lock. An exception that leaves a scope holding it marks the state
  // unusable for good: the record may be half-updated, so nobody trusts it again.
  class Lock {
   public:
    explicit Lock(BackendState& state) : state_(state), lock_(state.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) state_.unusable_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool usable() const { return !state_.unusable_; }
    BackendProcess& process() { return state_.process_; }
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    BackendState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Signalled, waking everyone, whenever an address is recorded.
  std::condition_variable ready;

  // Records the announced address (replacing any earlier one), ends `starting`, wakes all waiters.
  Result<Ok, BackendError> set_base_url(std::string address);
  BackendStatus status();
  // The secret the service requires on every call; one per host run, never logged.
  const std::string& token() const { return token_; }

 private:
  const std::string token_;
  std::mutex mutex_;
  BackendProcess process_;
  bool unusable_ = false;
};

// What the supervisor reaches through the application: the shared state, the folders, and for the
// development lookup the working directory and the environment. Tests substitute each of them.
using WorkingDirLookup = std::function<std::optional<std::filesystem::path>()>;
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::filesystem::path> process_working_dir();
std::optional<std::string> process_env(const std::string& name);
// Whether the service at `base_url` answers its health route with 200 within `deadline`, sent
// with the token. Only loopback addresses are asked; anything else counts as no answer.
using HealthProbe = std::function<bool(const std::string& base_url, const std::string& token,
                                       std::chrono::steady_clock::duration deadline)>;
bool probe_service_health(const std::string& base_url, const std::string& token,
                          std::chrono::steady_clock::duration deadline);

// The app's own service as a loopback socket address, from its "http://host:port[/prefix]" address:
// numeric loopback hosts and "localhost" only, so that nothing waits on a name lookup or talks
// to another host. nullopt for any other address.
struct LoopbackService {
  std::string authority;    // "host:port", for the Host header
  std::string path_prefix;  // the address's path, without a trailing "/"
  sockaddr_storage address{};
  socklen_t length = 0;
};
std::optional<LoopbackService> loopback_service(std::string_view base_url);
// Whether `fd` became ready for `events` before `deadline`.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);
// Connects (non-blocking socket) and sends `request` whole before `deadline`; an empty handle
// when either fails.
UniqueFd send_loopback_request(const LoopbackService& service, std::string_view request,
                               std::chrono::steady_clock::time_point deadline);

struct BackendHost {
  std::shared_ptr<BackendState> state;
  AppPaths paths;  // resource dir: packaged runtime; data dir: service database; executable dir: log
  WorkingDirLookup working_dir = process_working_dir;
  EnvLookup env = process_env;
  std::chrono::steady_clock::duration address_deadline = kAddressDeadline;
  HealthProbe health = probe_service_health;
};

// The answer of `ensure_backend_service`.
struct BackendServiceInfo {
  std::string base_url;
  std::string token;
};
void to_json(nlohmann::json& out, const BackendServiceInfo& info);

struct BackendLaunch {
  std::filesystem::path runtime;
  std::filesystem::path script;
};
// The runtime and service script: the packaged pair in the resource folder, then the pair under
// the working directory's "resources/backend", then a runtime from BLS_NODE_PATH, NODE or PATH
// with "backend/dist/server.js" under the working directory. Only existence is checked.
std::optional<BackendLaunch> find_backend_runtime(const BackendHost& host);

// Launch-or-reuse: answers the live child's address, waits for a starting child's, or launches
// a new child and waits for its marker line, at most `address_deadline` from the call's start.
// A child that ends before announcing fails the call at once with its last error line. Before an
// address is handed out the service must answer its health route; one that does not (stopped,
// hung) is killed and launched once more. Throws std::logic_error when `host.state` is missing.
Result<std::string, BackendError> start_backend_service(const BackendHost& host);

// Kills and reaps the current child and clears the record. Waiters are not woken: they see the
// launch undone when their wait next ends and answer the default address.
void stop_backend_service(const BackendHost& host);

// Waits under the state's lock for the address; `start` is when the calling launch began.
Result<std::string, BackendError> wait_for_backend_url(BackendState& state, std::chrono::steady_clock::time_point start,
                                                       std::chrono::steady_clock::duration deadline = kAddressDeadline);

// Starts one detached thread that copies the child's output lines into the runtime log and
// records the address of a marker line. The weak reference never keeps the state alive.
// `generation` names the child the stream belongs to.
void pipe_output(const AppPaths& paths, std::weak_ptr<BackendState> state, UniqueFd stream, bool is_stderr,
                 std::uint64_t generation = 0);
// How many reader threads are still draining a child's output (they end at end-of-file).
int running_output_readers();

// The body of the start-up launch thread: after `delay`, launch unless the page already did; a
// failure goes to the runtime log only.
void run_startup_launch(const BackendHost& host, std::chrono::steady_clock::duration delay);

}  // namespace brushloom
