// The service supervisor against small fake services: shell scripts run by a fake "node".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "commands.hpp"
#include "process.posix.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using brushloom::BackendHost;
using brushloom::BackendState;
using brushloom::ChildProcess;
using brushloom::testing::LoopbackServer;
using brushloom::testing::ThreadServices;
using brushloom::testing::read_file;
using brushloom::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Both locations are build macros, and the fixture links to them instead of copying, so a test
// must never write through a link in service_dir.
const fs::path kFakeServiceDir = BRUSHLOOM_FAKE_SERVICE_DIR;
const fs::path kNodeExecutable = BRUSHLOOM_NODE_EXECUTABLE;
// The one text expected for a missing runtime and also for a missing application data folder; the
// startup test finds it in the log as well.
constexpr const char* kResourcesMissing = "后端服务资源不存在，请重新构建安装包";

// Runtime-log messages without their "[time] " frame.
std::vector<std::string> log_messages(const fs::path& file) {
  std::vector<std::string> messages;
  // A log that does not exist yet just gives an empty list, so tests can poll before the first
  // line is written.
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Only the first "] " ends the frame, so a message may contain one itself: "[t] a] b" gives
    // "a] b". A line without a frame is kept whole.
    const std::size_t frame_end = line.find("] ");
    messages.push_back(frame_end == std::string::npos ? line : line.substr(frame_end + 2));
  }
  return messages;
}

// Callers pass the prefix with its trailing blank: "backend_start " must not count
// "backend_start_failed" lines.
std::size_t count_prefixed(const std::vector<std::string>& messages, std::string_view prefix) {
  std::size_t count = 0;
  for (const std::string& message : messages) count += message.starts_with(prefix) ? 1 : 0;
  return count;
}

// Compares whole messages, so blanks at the end of a logged line matter here.
bool contains(const std::vector<std::string>& messages, std::string_view wanted) {
  return std::find(messages.begin(), messages.end(), wanted) != messages.end();
}

// Polls `condition` for up to five seconds.
template <class Condition>
bool eventually(Condition condition) {
  // Returns on the first true and does not call the condition again, which matters when it has a
  // side effect such as reaping a child. The steady clock keeps the limit unaffected by changes of
  // the system time.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the limit: on a busy machine the sleep may run past it while the
  // condition has meanwhile come true.
  return condition();
}

// Folds both outcomes into one comparable string. The "ok " in front keeps a success apart from an
// error text, and makes a successful empty address visible as "ok " alone.
std::string text_of(const brushloom::Result<std::string, brushloom::BackendError>& result) {
  return result ? "ok " + *result : result.error().text();
}

// Each test gets its own temporary folders, log file and supervisor state, so counts of log lines
// start at zero. Tests change single fields of host before they start the service.
class BackendTest : public ::testing::Test {
 protected:
  // Has to stay the first member: the paths below are initialised from it, and it is destroyed
  // after them and after host.
  brushloom::testing::TempAppPaths temp;
  BackendHost host;
  fs::path work_dir = temp.root.path() / "work";
  fs::path service_dir = temp.paths.resource_dir / "backend";
  fs::path log_file = temp.paths.executable_dir / "brushloom-studio.log";

  BackendTest() {
    fs::create_directories(work_dir);
    host.state = std::make_shared<BackendState>();
    host.paths = temp.paths;
    host.working_dir = [dir = work_dir] { return std::optional<fs::path>(dir); };
    // Every variable looks unset by default, so a PATH or NODE on the machine running the tests
    // cannot influence the lookup. Tests that need a variable replace this function.
    host.env = [](const std::string&) { return std::optional<std::string>(); };
    // Long enough for a script to announce itself; tests of the timeout shorten it, and the
    // early-exit test lengthens it.
    host.address_deadline = 5s;
    // The shell-script services announce addresses nobody listens on; the tests of the health
    // check put the real probe back.
    host.health = [](const std::string&, const std::string&, std::chrono::steady_clock::duration) { return true; };
  }

  ~BackendTest() override {
    // Stopping comes before the wait, because a child that is still running would keep its output
    // readers busy. Both happen in the destructor body, while the temporary folder still exists.
    stop_backend_service(host);
    // Readers may still be writing their last lines into the temporary folder.
    EXPECT_TRUE(eventually([] { return brushloom::running_output_readers() == 0; }));
  }

  // Puts the fake runtime and `script` where a packaged build keeps node and server.mjs.
  void install_service(const std::string& script) {
    fs::create_directories(service_dir);
    // Creating a link throws when the name is taken, so a test that installs a second script must
    // remove service_dir first.
    fs::create_symlink(kFakeServiceDir / "node", service_dir / "node");
    fs::create_symlink(kFakeServiceDir / script, service_dir / "server.mjs");
  }

  // Puts the real Node.js runtime and a fake service module that speaks HTTP where a packaged
  // build keeps them, and lets the real health probe ask it.
  void install_http_service(const std::string& module) {
    fs::create_directories(service_dir);
    fs::create_symlink(kNodeExecutable, service_dir / "node");
    fs::create_symlink(kFakeServiceDir / module, service_dir / "server.mjs");
    // Replaces the always-true check of the constructor; from here on a service that does not
    // answer over HTTP counts as unresponsive.
    host.health = brushloom::probe_service_health;
  }

  std::vector<std::string> log() const { return log_messages(log_file); }
  // Gives -1 when there is no child. The system's kill reads -1 as every process the caller may
  // signal, so make sure of a launch before passing the result there.
  pid_t child_pid() { return host.state->status().child_pid.value_or(-1); }
};

// ---- runtime lookup ------------------------------------------------------------------------------

TEST_F(BackendTest, RuntimeLookupOrder) {
  const fs::path packaged = service_dir;
  const fs::path development = work_dir / "resources" / "backend";
  const fs::path dev_script = work_dir / "backend" / "dist" / "server.js";
  const fs::path bin_a = temp.root.path() / "bin-a", bin_b = temp.root.path() / "bin-b";
  const fs::path elsewhere = temp.root.path() / "other-node";

  // files are the only files that exist during the case and env the only variables set; an empty
  // expected means that the lookup must find nothing.
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::pair<fs::path, fs::path>> expected;
  };
  // Lower-ranked candidates are left in place, so a case proves the order and not just that
  // something is found. The second case has a packaged node without its server.mjs: half a pair is
  // passed over. A variable pointing nowhere ends the lookup with nothing, although the next
  // source would have a working entry.
  const std::vector<Case> cases = {
      {"packaged pair wins", {packaged / "node", packaged / "server.mjs", development / "node",
                              development / "server.mjs", dev_script, bin_a / "node"},
       {{"PATH", bin_a.string()}}, std::pair{packaged / "node", packaged / "server.mjs"}},
      {"development folder next", {packaged / "node", development / "node", development / "server.mjs"}, {},
       std::pair{development / "node", development / "server.mjs"}},
      {"BLS_NODE_PATH before NODE and PATH", {dev_script, elsewhere, bin_a / "node"},
       {{"BLS_NODE_PATH", elsewhere.string()}, {"NODE", (bin_a / "node").string()}, {"PATH", bin_a.string()}},
       std::pair{elsewhere, dev_script}},
      {"NODE before PATH", {dev_script, elsewhere, bin_a / "node"},
       {{"NODE", elsewhere.string()}, {"PATH", bin_a.string()}}, std::pair{elsewhere, dev_script}},
      {"first PATH entry that has node", {dev_script, bin_b / "node"},
       {{"PATH", bin_a.string() + ":" + bin_b.string()}}, std::pair{bin_b / "node", dev_script}},
      {"relative runtime taken from the working directory", {dev_script, work_dir / "tools" / "node"},
       {{"NODE", "tools/node"}}, std::pair{work_dir / "tools" / "node", dev_script}},
      {"BLS_NODE_PATH pointing nowhere", {dev_script, bin_a / "node"},
       {{"BLS_NODE_PATH", elsewhere.string()}, {"NODE", (bin_a / "node").string()}, {"PATH", bin_a.string()}},
       std::nullopt},
      {"NODE pointing nowhere", {dev_script, bin_a / "node"},
       {{"NODE", elsewhere.string()}, {"PATH", bin_a.string()}}, std::nullopt},
      {"runtime without the development script", {bin_a / "node"}, {{"PATH", bin_a.string()}}, std::nullopt},
      {"nothing at all", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the files of the case before, which could otherwise win over the ones under test.
    fs::remove_all(temp.root.path());
    for (const fs::path& file : c.files) write_file(file, "");
    // Works on a copy, so the fixture's own environment function stays as the constructor set it.
    BackendHost lookup = host;
    lookup.env = [env = c.env](const std::string& name) -> std::optional<std::string> {
      for (const auto& [key, value] : env) {
        if (key == name) return value;
      }
      return std::nullopt;
    };
    const auto found = brushloom::find_backend_runtime(lookup);
    // Stops the test unless both sides are present or both absent; that is what makes reading
    // c.expected inside the next block valid.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->runtime, c.expected->first);
      EXPECT_EQ(found->script, c.expected->second);
    }
  }
}

TEST_F(BackendTest, RuntimeLookupFollowsLinks) {
  install_service("announce.sh");  // both entries are links into the source tree
  ASSERT_TRUE(brushloom::find_backend_runtime(host).has_value());
  // Removes the link itself and not the script it points to. The new link exists but its target
  // does not, so a lookup that only looked at the directory entry would still succeed.
  fs::remove(service_dir / "server.mjs");
  fs::create_symlink(temp.root.path() / "missing.mjs", service_dir / "server.mjs");
  EXPECT_FALSE(brushloom::find_backend_runtime(host).has_value());
}

// ---- launch and reuse ----------------------------------------------------------------------------

TEST_F(BackendTest, LaunchesOnceAndReusesTheLiveChild) {
  install_service("announce.sh");
  const auto first = start_backend_service(host);
  ASSERT_TRUE(first) << first.error().text();
  const pid_t pid = child_pid();
  EXPECT_EQ(*first, "http://127.0.0.1:" + std::to_string(pid));
  EXPECT_EQ(text_of(start_backend_service(host)), "ok " + *first);
  EXPECT_EQ(child_pid(), pid);

  // The address can reach the caller before its line reaches the log, hence the polling. The log
  // is read once more afterwards for the remaining checks.
  EXPECT_TRUE(eventually([&] { return contains(log(), "backend_stdout BLS_BACKEND_URL=" + *first); }));
  const auto messages = log();
  EXPECT_EQ(count_prefixed(messages, "backend_start "), 1u);
  EXPECT_TRUE(contains(messages, "backend_start node=" + (service_dir / "node").string() +
                                     " server=" + (service_dir / "server.mjs").string()));
  EXPECT_TRUE(contains(messages, "backend_stdout starting pid " + std::to_string(pid)));
  EXPECT_TRUE(fs::is_directory(*temp.paths.data_dir));
}

TEST_F(BackendTest, MarkerForms) {
  struct Case {
    const char* script;
    std::string address;
    std::string logged;
  };
  // The marker counts on either output stream. Blanks around the address are cut from the answer
  // but stay in the log, and a marker without an address is still a success, with an empty
  // address.
  const Case cases[] = {
      {"marker_stderr.sh", "http://127.0.0.1:9001", "backend_stderr BLS_BACKEND_URL=http://127.0.0.1:9001"},
      {"marker_blanks.sh", "http://127.0.0.1:9002", "backend_stdout BLS_BACKEND_URL=  \t http://127.0.0.1:9002 \t "},
      {"marker_empty.sh", "", "backend_stdout BLS_BACKEND_URL="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // A live child would be reused and the next script never run, so it is stopped before its
    // links are replaced.
    stop_backend_service(host);
    fs::remove_all(service_dir);
    install_service(c.script);
    EXPECT_EQ(text_of(start_backend_service(host)), "ok " + c.address);
    // The address is recorded before the line is logged.
    EXPECT_TRUE(eventually([&] { return contains(log(), c.logged); }));
  }
}

TEST_F(BackendTest, SecondMarkerReplacesTheAddress) {
  install_service("two_markers.sh");
  // The pipe has to exist before the launch, because the script uses it to hold back its second
  // marker until the test has seen the first address.
  ASSERT_EQ(mkfifo((service_dir / "second-marker.fifo").c_str(), 0600), 0);
  EXPECT_EQ(text_of(start_backend_service(host)), "ok http://127.0.0.1:9101");
  {
    // Opening a FIFO for writing blocks until the other side opens it for reading, so the go-ahead
    // cannot be lost if the script is slower than the test.
    std::ofstream fifo(service_dir / "second-marker.fifo");
    fifo << "go\n";
  }
  // The reader records the address before it logs the line.
  ASSERT_TRUE(eventually([&] { return contains(log(), "backend_stdout BLS_BACKEND_URL=http://127.0.0.1:9102"); }));
  EXPECT_EQ(text_of(start_backend_service(host)), "ok http://127.0.0.1:9102");
  // The new address came from the same child; no second launch was needed for it.
  EXPECT_EQ(count_prefixed(log(), "backend_start "), 1u);
}

TEST_F(BackendTest, LaunchContract) {
  install_service("report_launch.sh");
  const int stray_fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 become pipes in the child, so the check for a closed descriptor only means
  // something above them.
  ASSERT_GT(stray_fd, 2);
  ::setenv("HOST", "example.invalid", 1);
  ::setenv("BLS_TEST_INHERITED", "yes", 1);
  ::setenv("BLS_TEST_OPEN_FD", std::to_string(stray_fd).c_str(), 1);
  ::setenv("BLS_TEST_EXPECTED_TOKEN", host.state->token().c_str(), 1);
  ::setenv("BLS_SERVICE_TOKEN", "inherited-token", 1);
  ::setenv("BLS_DEV_ORIGIN", "http://inherited.example", 1);
  // The variables are set before this call because the child takes over the host's environment at
  // launch. HOST and BLS_SERVICE_TOKEN get wrong values on purpose, to show that the supervisor's
  // own values win over inherited ones.
  const auto address = start_backend_service(host);
  // The cleanup stands before the ASSERT, which leaves the test at once on failure and would
  // otherwise pass these variables on to later tests in the process.
  for (const char* name : {"HOST", "BLS_TEST_INHERITED", "BLS_TEST_OPEN_FD", "BLS_SERVICE_TOKEN", "BLS_DEV_ORIGIN"}) {
    ::unsetenv(name);
  }
  ::close(stray_fd);
  ASSERT_TRUE(address) << address.error().text();

  const auto messages = log();
  const std::string db = (*temp.paths.data_dir / "backend.sqlite").string();
  // The line "HOST entries=1" shows that the inherited value was replaced and not merely joined by
  // a second entry, while "inherited=yes" shows that unrelated variables do pass through.
  for (const std::string& expected : {
           "backend_stdout argv=--no-warnings=ExperimentalWarning " + (service_dir / "server.mjs").string(),
           "backend_stdout cwd=" + fs::canonical(service_dir).string(),
           "backend_stdout env HOST=127.0.0.1 PORT=8788 BLS_BACKEND_DB=" + db + " BLS_PARENT_WATCH=1 inherited=yes",
           std::string("backend_stdout HOST entries=1"),
           std::string("backend_stdout fd 0 pipe"),
           std::string("backend_stdout fd 1 pipe"),
           std::string("backend_stdout fd 2 pipe"),
           "backend_stdout fd " + std::to_string(stray_fd) + " closed",
           std::string("backend_stdout token matches"),
           // Without a development URL no page origin besides the app's is handed on, even one
           // the host itself inherited.
           std::string("backend_stdout dev origin=unset"),
       }) {
    EXPECT_TRUE(contains(messages, expected)) << expected;
  }
  // The host creates the folder and hands over the path, but must not create the file.
  EXPECT_FALSE(fs::exists(db)) << "the service's database belongs to the service";
  EXPECT_EQ(read_file(log_file).find(host.state->token()), std::string::npos) << "the token was logged";
  EXPECT_TRUE(fs::is_directory(*temp.paths.data_dir));
  // The mask drops the special bits; what is left must be exactly 0700, with nothing for group or
  // others.
  EXPECT_EQ(fs::status(*temp.paths.data_dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(BackendTest, EveryRunHasItsOwnTokenAndTheDevelopmentOriginOnlyWithADevelopmentUrl) {
  const std::string& token = host.state->token();
  // Sixty-four hexadecimal digits carry 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(BackendState().token(), token);

  install_service("report_launch.sh");
  struct Case {
    std::string dev_url;
    std::string expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"http://LOCALHOST:41234/some/page?x=1", "http://localhost:41234"},
      {"https://[::1]:443/", "https://[::1]"},
      {"file:///srv/page.html", "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev_url);
    // A running child keeps the environment it was launched with, so every case needs a fresh one.
    stop_backend_service(host);
    host.env = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "BRUSHLOOM_DEV_URL") return c.dev_url;
      return std::nullopt;
    };
    ASSERT_TRUE(start_backend_service(host));
    // The log grows over all cases; this works because no two cases expect the same origin, so an
    // earlier line cannot satisfy a later case.
    EXPECT_TRUE(eventually([&] { return contains(log(), "backend_stdout dev origin=" + c.expected); }));
  }
}

TEST_F(BackendTest, ConcurrentCallersShareOneChild) {
  install_service("delayed_marker.sh");
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 4; ++i) {
    // The async policy forces a thread per call. With the default policy the calls could be put
    // off until get() and run one after another, which would test nothing concurrent.
    answers.push_back(std::async(std::launch::async, [&] { return text_of(start_backend_service(host)); }));
  }
  std::vector<std::string> texts;
  for (auto& answer : answers) texts.push_back(answer.get());
  const std::string expected = "ok http://127.0.0.1:" + std::to_string(child_pid());
  for (const std::string& text : texts) EXPECT_EQ(text, expected);
  EXPECT_EQ(count_prefixed(log(), "backend_start "), 1u);
}

TEST_F(BackendTest, StopWhileWaitingAnswersTheDefaultAddress) {
  install_service("no_marker.sh");
  host.address_deadline = 600ms;
  auto waiting = std::async(std::launch::async, [&] { return text_of(start_backend_service(host)); });
  // Waits until the launch is recorded, so the stop meets a caller that is waiting for a marker
  // and not one that has yet to launch.
  ASSERT_TRUE(eventually([&] { return host.state->status().starting; }));
  const pid_t pid = child_pid();
  stop_backend_service(host);
  // Signal 0 still succeeds for a dead child that has not been reaped, so -1 shows that both steps
  // are done when stop_backend_service returns.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child was killed and reaped";
  // A deliberate stop is not reported as a timeout: the waiting caller gets the address made from
  // the default port, the same 8788 the child receives as PORT.
  EXPECT_EQ(waiting.get(), "ok http://127.0.0.1:8788");
  const auto status = host.state->status();
  EXPECT_FALSE(status.child_pid);
  EXPECT_FALSE(status.starting);
  EXPECT_FALSE(status.base_url);
}

TEST_F(BackendTest, SilentChildTimesOutAndEveryCallGetsItsOwnDeadline) {
  install_service("no_marker.sh");
  host.address_deadline = 300ms;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const auto began = std::chrono::steady_clock::now();
    // A timeout leaves the child running and still marked as starting. The second call therefore
    // joins it, and must wait its own full 300 ms instead of failing at once on the first call's
    // expired deadline.
    EXPECT_EQ(text_of(start_backend_service(host)), "后端服务启动超时");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    const auto status = host.state->status();
    EXPECT_TRUE(status.child_pid);
    EXPECT_TRUE(status.starting);
  }
  EXPECT_EQ(count_prefixed(log(), "backend_start "), 1u);
}

TEST_F(BackendTest, ExitedChildIsLoggedAndRelaunched) {
  install_service("early_exit.sh");
  const auto first = start_backend_service(host);
  ASSERT_TRUE(first) << first.error().text();
  const pid_t first_pid = child_pid();
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child to be reaped. A plain wait would take the exit
  // status away from the supervisor, which has to log it as 3.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first_pid), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped

  const auto second = start_backend_service(host);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(child_pid(), first_pid);
  EXPECT_EQ(*second, "http://127.0.0.1:" + std::to_string(child_pid()));
  EXPECT_NE(*second, *first);
  const auto messages = log();
  EXPECT_TRUE(contains(messages, "backend_exit_before_ensure status=exit status: 3"));
  EXPECT_EQ(count_prefixed(messages, "backend_start "), 2u);
}

TEST_F(BackendTest, DeadlineCountsTimeQueuedBehindAnotherLaunch) {
  // The first launch holds the lock longer than the deadline (its lookup is slow); the marker
  // comes 0.3 s after the spawn. Both callers started before the lock was free, so both are past
  // their deadline when they could first wait; a later caller gets the same child's address.
  install_service("delayed_marker.sh");
  // Counted from the first call: its deadline is at 0.5 s, its lookup ends at 0.7 s and the marker
  // comes at about 1.0 s. The last call starts at about 0.7 s and may wait until 1.2 s, so it sees
  // the marker. Changing one of these times means checking the others.
  host.address_deadline = 500ms;
  std::promise<void> lookup_entered;
  std::atomic<bool> slow{true};
  host.working_dir = [&, dir = work_dir]() -> std::optional<fs::path> {
    // exchange returns true just once, so only the first lookup is slow and the promise is set a
    // single time; setting it twice would throw.
    if (slow.exchange(false)) {
      lookup_entered.set_value();
      std::this_thread::sleep_for(700ms);
    }
    return dir;
  };
  auto first = std::async(std::launch::async, [&] { return text_of(start_backend_service(host)); });
  // The queued call starts only when the first is inside its lookup, so their order does not
  // depend on thread scheduling.
  lookup_entered.get_future().wait();
  auto queued = std::async(std::launch::async, [&] { return text_of(start_backend_service(host)); });
  EXPECT_EQ(first.get(), "后端服务启动超时");
  EXPECT_EQ(queued.get(), "后端服务启动超时");
  EXPECT_EQ(text_of(start_backend_service(host)), "ok http://127.0.0.1:" + std::to_string(child_pid()));
  EXPECT_EQ(count_prefixed(log(), "backend_start "), 1u);
}

TEST_F(BackendTest, LaunchFailuresStartNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  // A plain file used as a parent folder, which makes creating the data folder fail with "Not a
  // directory".
  const fs::path blocker = temp.root.path() / "blocker";
  const Case cases[] = {
      {"no runtime anywhere", [] {}, kResourcesMissing},
      {"no application data folder",
       [&] {
         install_service("announce.sh");
         host.paths.data_dir.reset();
       },
       kResourcesMissing},
      {"data folder cannot be created",
       [&] {
         install_service("announce.sh");
         write_file(blocker, "");
         host.paths.data_dir = blocker / "data";
       },
       "后端服务启动失败：Not a directory"},
      {"runtime that cannot be executed",
       [&] {
         fs::create_directories(service_dir);
         write_file(service_dir / "node", "not a program");
         // Without any execute bit the file exists, so the lookup accepts it, and the failure
         // comes only when the child is to be run.
         fs::permissions(service_dir / "node", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(kFakeServiceDir / "announce.sh", service_dir / "server.mjs");
       },
       "后端服务启动失败：Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case arranged: the links, the blocking file (its absence is no
    // error) and the changed paths.
    fs::remove_all(service_dir);
    fs::remove(blocker);
    host.paths = temp.paths;
    c.arrange();
    EXPECT_EQ(text_of(start_backend_service(host)), c.expected);
    const auto status = host.state->status();
    EXPECT_FALSE(status.child_pid);
    EXPECT_FALSE(status.starting);
    // An ordinary launch failure leaves the state usable, so a later call may try again; the next
    // test shows the contrast.
    EXPECT_TRUE(status.usable);
  }
  // The start line is written only for a launch that succeeded, so even the failed execution
  // leaves none.
  EXPECT_EQ(count_prefixed(log(), "backend_start "), 0u);
}

TEST_F(BackendTest, AnInternalFailureUnderTheLockLeavesTheStateUnusable) {
  // The exception leaves the lookup while the state's lock is held; the state is then marked
  // unusable for good instead of being used half changed.
  host.env = [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("lookup broke"); };
  EXPECT_THROW((void)start_backend_service(host), std::runtime_error);
  EXPECT_FALSE(host.state->status().usable);
  // With a working service in place, the refusal that follows can only come from the state and not
  // from the lookup.
  install_service("announce.sh");
  EXPECT_EQ(text_of(start_backend_service(host)), "后端服务状态不可用");
  EXPECT_FALSE(host.state->set_base_url("http://127.0.0.1:1"));
  // The deadline has already passed, so this also shows that an unusable state is reported in
  // preference to a timeout.
  EXPECT_EQ(text_of(brushloom::wait_for_backend_url(*host.state, std::chrono::steady_clock::now())),
            "后端服务状态不可用");
  stop_backend_service(host);  // does nothing, and does not fail
  EXPECT_FALSE(host.state->status().child_pid);
}

TEST_F(BackendTest, DroppingTheStateKillsItsChild) {
  install_service("announce.sh");
  ASSERT_TRUE(start_backend_service(host));
  const pid_t pid = child_pid();
  host.state.reset();
  // A reader may hold the last reference for a moment, and then drops the state itself.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1; }));
  stop_backend_service(host);  // no state: nothing to do
}

TEST_F(BackendTest, StartupLaunchLogsFailuresAndReusesAnEarlierLaunch) {
  brushloom::run_startup_launch(host, 0ms);
  // Compares the entire log: with nothing installed, the failed startup writes this one line and
  // no start line.
  EXPECT_EQ(log(), std::vector<std::string>{std::string("backend_start_failed ") + kResourcesMissing});

  install_service("announce.sh");
  const auto address = start_backend_service(host);  // the page asked first
  ASSERT_TRUE(address);
  std::thread startup([&] { brushloom::run_startup_launch(host, 50ms); });
  startup.join();
  // The startup launch found the child of the earlier call and left it alone; the single failure
  // line is still the one from the first part of the test.
  EXPECT_EQ(count_prefixed(log(), "backend_start "), 1u);
  EXPECT_EQ(count_prefixed(log(), "backend_start_failed "), 1u);
  EXPECT_EQ(text_of(start_backend_service(host)), "ok " + *address);
}

// ---- a service that ends early, hangs or stops ------------------------------------------------------

TEST_F(BackendTest, AChildThatEndsBeforeAnnouncingAnswersAtOnceWithItsLastErrorLine) {
  host.address_deadline = 20s;  // a timeout would be far off, and give another text
  write_file(*temp.paths.data_dir / "backend.sqlite", "not a database");
  struct Case {
    const char* script;
    std::string expected;
  };
  // The reason is taken from what the child wrote to its error output: a log line as it stands, or
  // the error's own line out of a stack trace. A child that wrote nothing is described by its exit
  // status.
  const Case cases[] = {
      {"exit_with_log_line.sh", "后端服务启动失败：error cannot open the profile database " +
                                    (*temp.paths.data_dir / "backend.sqlite").string() + ": file is not a database"},
      {"exit_with_trace.sh", "后端服务启动失败：SqliteError: file is not a database"},
      {"exit_silently.sh", "后端服务启动失败：exit status: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fs::remove_all(service_dir);
    install_service(c.script);
    const auto began = std::chrono::steady_clock::now();
    // Everyone waiting for that child hears the same answer.
    auto other = std::async(std::launch::async, [&] { return text_of(start_backend_service(host)); });
    EXPECT_EQ(text_of(start_backend_service(host)), c.expected);
    EXPECT_EQ(other.get(), c.expected);
    // Half the deadline set above, so the answer must have come from the child's end and not from
    // waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    const auto status = host.state->status();
    EXPECT_FALSE(status.child_pid);
    EXPECT_FALSE(status.starting);
  }
  // Each call after a failure launches again; the user's database is never touched.
  EXPECT_EQ(text_of(start_backend_service(host)), cases[2].expected);
  EXPECT_EQ(read_file(*temp.paths.data_dir / "backend.sqlite"), "not a database");
  // Every child's end is logged once. A second caller that arrives only after the answer launches
  // anew, so there are four to seven children, depending on timing.
  const std::size_t launched = count_prefixed(log(), "backend_start ");
  // Each of the three cases launches one child, or two if the second caller comes late, which
  // makes three to six; the call after the loop adds one more.
  EXPECT_GE(launched, 4u);
  EXPECT_LE(launched, 7u);
  EXPECT_EQ(count_prefixed(log(), "backend_exit_before_ensure status=exit status: "), launched);
}

TEST_F(BackendTest, AStoppedChildIsKilledAndReplacedBeforeItsAddressIsHandedOut) {
  install_http_service("http_service.mjs");
  const auto first = start_backend_service(host);
  ASSERT_TRUE(first) << first.error().text();
  const pid_t stopped = child_pid();
  // A stopped process still exists and its listening socket still takes connections, so only the
  // health request can show that it no longer works.
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);

  const auto second = start_backend_service(host);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(child_pid(), stopped);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(::kill(stopped, 0), -1) << "the stopped child was killed and reaped";
  EXPECT_TRUE(brushloom::probe_service_health(*second, host.state->token(), 1s));
  EXPECT_TRUE(contains(log(), "backend_unresponsive pid=" + std::to_string(stopped)));
  EXPECT_EQ(count_prefixed(log(), "backend_start "), 2u);
}

TEST_F(BackendTest, AServiceThatNeverAnswersIsRelaunchedOnceThenReported) {
  install_http_service("hung_service.mjs");
  EXPECT_EQ(text_of(start_backend_service(host)), "后端服务无响应");
  // Two launches and two unresponsive lines: the first child, then a single replacement. After
  // that the error is returned and no child is left behind, so a service that hangs cannot cause
  // an endless loop.
  EXPECT_EQ(count_prefixed(log(), "backend_start "), 2u);
  EXPECT_EQ(count_prefixed(log(), "backend_unresponsive "), 2u);
  EXPECT_FALSE(host.state->status().child_pid);
}

TEST(HealthProbeTest, OnlyA200FromLoopbackInTimeCounts) {
  {
    LoopbackServer server("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
    // The extra slash checks how the path is joined: the request must still ask for /api/health
    // and not //api/health.
    EXPECT_TRUE(brushloom::probe_service_health(server.url() + "/", "t0ken", 1s));
    const std::string request = server.requests().at(0);
    EXPECT_TRUE(request.starts_with("GET /api/health HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nX-Brushloom-Token: t0ken\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:"), std::string::npos) << request;
  }
  {
    LoopbackServer server("HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n");
    EXPECT_FALSE(brushloom::probe_service_health(server.url(), "t0ken", 1s));
  }
  {
    LoopbackServer server("", 700ms);  // accepts, never answers
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(brushloom::probe_service_health(server.url(), "t0ken", 200ms));
    // The server holds the connection for 700 ms, so ending before 650 ms shows that the probe's
    // own 200 ms limit ended it and not the server closing.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 650ms);
  }
  // None of these can be a service of this host: empty, without a port, port 0, not loopback, a
  // host name, https, and a port above 65535.
  for (const char* address : {"", "http://127.0.0.1", "http://127.0.0.1:0", "http://10.1.2.3:8788",
                              "http://example.com:80", "https://127.0.0.1:8788", "http://127.0.0.1:99999"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(brushloom::probe_service_health(address, "t0ken", 200ms));
  }
}

// ---- the page command ----------------------------------------------------------------------------

TEST_F(BackendTest, EnsureCommandAnswersTheAddressAndTokenOrTheErrorText) {
  install_http_service("http_service.mjs");
  ThreadServices services;
  const brushloom::CommandTable table = brushloom::build_command_table();
  // Turns the callback into a plain return value. The wait on the future keeps the promise alive
  // until the reply is in, on whichever thread it arrives.
  auto call = [&](brushloom::CommandContext context) {
    std::promise<brushloom::CommandReply> reply;
    table.dispatch(context, "ensure_backend_service", "{}", [&](brushloom::CommandReply r) { reply.set_value(r); });
    const brushloom::CommandReply answer = reply.get_future().get();
    return std::pair{answer.ok, nlohmann::json::parse(answer.json)};
  };

  // The context shares host.state, so the token can be compared and the fixture can stop the child
  // that the command launched.
  const auto [ok, answer] = call({temp.paths, &services, host.state});
  ASSERT_TRUE(ok) << answer;
  ASSERT_TRUE(answer.is_object()) << answer;
  // Exactly the address and the token go to the page, nothing else.
  EXPECT_EQ(answer.size(), 2u) << answer;
  EXPECT_TRUE(answer.value("baseUrl", "").starts_with("http://127.0.0.1:")) << answer;
  EXPECT_EQ(answer.value("token", ""), host.state->token());
  // The service only answered the host's health request because the token matched.
  EXPECT_TRUE(brushloom::probe_service_health(answer["baseUrl"], host.state->token(), 1s));
  EXPECT_FALSE(brushloom::probe_service_health(answer["baseUrl"], "guess", 1s));

  // Takes the running child away, so neither of the two calls below can be answered from it.
  stop_backend_service(host);
  brushloom::AppPaths no_data = temp.paths;
  no_data.data_dir.reset();
  // A failure is still valid JSON: the error text as a bare string.
  EXPECT_EQ(call({no_data, &services, host.state}), std::pair(false, nlohmann::json(kResourcesMissing)));
  EXPECT_EQ(call({temp.paths, &services, nullptr}), std::pair(false, nlohmann::json("后端服务状态不可用")));
}

// ---- the child process itself --------------------------------------------------------------------

brushloom::SpawnOptions shell(const std::string& script) { return {"/bin/sh", {"-c", script}, {}, {}}; }

// Waits up to five seconds for `pid` to end and reaps it.
std::optional<int> reap_within_five_seconds(pid_t pid) {
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs, so a child that never ends costs five
  // seconds instead of hanging the test. The result is the raw wait status, for ExitStatus to
  // interpret.
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return std::nullopt;
  return status;
}

TEST(ChildProcessTest, DroppingTheHandleClosesStdinEvenWithASiblingRunning) {
  // A sibling started later must not have inherited the first child's stdin pipe, or the first
  // child would never see end-of-file.
  auto first = ChildProcess::spawn(shell("while read -r _; do :; done; exit 7"));
  ASSERT_TRUE(first);
  auto sibling = ChildProcess::spawn(shell("while read -r _; do :; done"));
  ASSERT_TRUE(sibling);
  // Must be read before the handle is moved away; afterwards the test reaps the child by this
  // number itself.
  const pid_t pid = first->pid();
  { ChildProcess dropped = std::move(*first); }
  const auto status = reap_within_five_seconds(pid);
  ASSERT_TRUE(status) << "the child never saw end-of-file";
  EXPECT_EQ(brushloom::ExitStatus{*status}.text(), "exit status: 7");
  // The sibling also reads until end-of-file, so its input has to be closed before wait() can
  // return.
  sibling->close_stdin();
  EXPECT_TRUE(sibling->wait());
}

TEST(ChildProcessTest, StatusKillAndSpawnErrors) {
  // exec replaces the shell with sleep, so the process id, and the signal sent to it, belong to
  // sleep itself and no orphan stays behind.
  auto sleeper = ChildProcess::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(sleeper);
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running);
  // Two layers: the outer result says that asking worked, the empty inner one that the child has
  // not ended.
  EXPECT_FALSE(*running);
  // The returned error code is false on success, so here false means that the signal was sent, and
  // true further down that it was refused.
  EXPECT_FALSE(sleeper->kill());
  auto killed = sleeper->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->text(), "signal: 9 (SIGKILL)");
  // Once a child is reaped its number may be given to another process, so the handle must refuse
  // instead of signalling.
  EXPECT_TRUE(sleeper->kill()) << "a reaped child is never signalled again";

  // A failure to run the program or to enter its folder comes back from spawn itself, with the
  // system's error, and not as a child that exits early.
  EXPECT_EQ(ChildProcess::spawn({"/nonexistent/node", {}, {}, {}}).error(), std::errc::no_such_file_or_directory);
  brushloom::SpawnOptions bad_dir = shell("true");
  bad_dir.working_dir = "/nonexistent-folder";
  EXPECT_EQ(ChildProcess::spawn(bad_dir).error(), std::errc::no_such_file_or_directory);
}

TEST(ChildProcessTest, OutputArrivesOnItsOwnPipes) {
  auto child = ChildProcess::spawn(shell("echo out; echo err >&2"));
  ASSERT_TRUE(child);
  auto drain = [](brushloom::UniqueFd fd) {
    std::string text;
    char buffer[256];
    // Reads until end-of-file, which comes only when every copy of the write end is closed; a copy
    // left open in the parent would block here. The descriptor is owned by the parameter and
    // closed on return.
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  };
  // Reading one pipe to its end before the other works because the output is tiny. A child that
  // filled the error pipe meanwhile would block, and so would this test.
  EXPECT_EQ(drain(child->take_stdout()), "out\n");
  EXPECT_EQ(drain(child->take_stderr()), "err\n");
  ASSERT_TRUE(child->wait());
}

}  // namespace
