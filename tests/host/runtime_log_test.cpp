/*
 * Exercises the runtime log by writing lines into a temporary folder tree and reading the files
 * back through lines_of and message_of. The fixture names three candidate files, and a line is
 * expected in the first one that can take it: beside the executable, then in the state folder,
 * then in the data folder. Tests steer that choice by blocking names with folders, links and
 * pipes, or by changing modes and owners. Some steps depend on whether the process runs as root,
 * and one changes the process-wide creation mask, so the tests count on running one after another
 * within a process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime_log.hpp"
#include "test_support.hpp"

using brushloom::testing::read_file;
using brushloom::testing::write_file;
namespace fs = std::filesystem;
namespace runtime_log = brushloom::runtime_log;

namespace {

// getline drops the newline and returns the same lines whether or not the last one is terminated,
// so a test that cares about the final newline has to look at the raw text.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message of a "[time] message" line, or nullopt when the frame is malformed.
std::optional<std::string> message_of(const std::string& line) {
  // A fraction has one to nine digits and may not end in zero: ".5Z" and ".000000001Z" match,
  // ".50Z" and ".0Z" do not. The regex is static because the concurrency test calls this for 2400
  // lines and compiling it is slow.
  static const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
  // The first "] " closes the frame, so a message that contains "] " itself comes back whole. For
  // "[T] x" the end is 2, the time is substr(1, 1) and the message starts at 4.
  const std::size_t end = line.find("] ");
  if (line.empty() || line[0] != '[' || end == std::string::npos) return std::nullopt;
  if (!std::regex_match(line.substr(1, end - 1), timestamp)) return std::nullopt;
  return line.substr(end + 2);
}

TEST(RuntimeLogTimestamp, Rfc3339InUtcWithTrimmedNanoseconds) {
  constexpr std::int64_t kJan2 = 1735787045;  // 2025-01-02T03:04:05Z
  // Nanoseconds count forwards from the second, also before 1970: -1 s plus 500,000,000 ns is half
  // a second before midnight, 23:59:59.5. The large values sit on both sides of the four-digit
  // year range, 0000 to 9999; one second outside it gives "unknown-time", as do the extremes of
  // int64.
  const struct {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    const char* expected;
  } cases[] = {
      {kJan2, 500'000'000, "2025-01-02T03:04:05.5Z"},
      {kJan2, 0, "2025-01-02T03:04:05Z"},
      {kJan2, 120'000'000, "2025-01-02T03:04:05.12Z"},
      {kJan2, 1, "2025-01-02T03:04:05.000000001Z"},
      {kJan2, 999'999'999, "2025-01-02T03:04:05.999999999Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500'000'000, "1969-12-31T23:59:59.5Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {-62167219201, 0, "unknown-time"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, "unknown-time"},
      {INT64_MAX, 0, "unknown-time"},
      {INT64_MIN, 0, "unknown-time"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_log::format_timestamp(c.seconds, c.nanoseconds), c.expected) << c.seconds << " " << c.nanoseconds;
  }
}

class RuntimeLogTest : public ::testing::Test {
 protected:
  // Has to be declared before the three paths, because members are initialised in declaration
  // order and their initialisers read it.
  brushloom::testing::TempAppPaths temp;
  fs::path primary = temp.paths.executable_dir / "brushloom-studio.log";
  fs::path fallback = *temp.paths.state_dir / "brushloom-studio.log";
  fs::path last_resort = *temp.paths.data_dir / "brushloom-studio.log";
};

// lstat describes a link itself rather than its target. The mask 07777 drops the file type and
// keeps the permission bits with setuid, setgid and sticky, so a stray special bit also fails a
// comparison with 0600.
unsigned mode_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
  return info.st_mode & 07777;
}

// Runs `work` with the process's file-creation mask set to `mask`.
template <class Work>
void with_umask(mode_t mask, Work&& work) {
  // The mask belongs to the whole process, so it is put back after `work`. A failed ASSERT inside
  // a lambda passed here returns from that lambda only, and the restore still runs.
  const mode_t before = ::umask(mask);
  work();
  ::umask(before);
}

TEST_F(RuntimeLogTest, LinesGoBesideTheExecutableAndLeaveTheDataFolderAlone) {
  runtime_log::write_line(temp.paths, "backend_start node=/x server=/y");
  runtime_log::write_line(temp.paths, "backend_stdout  spaced \t message ");
  const auto lines = lines_of(primary);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[0]), "backend_start node=/x server=/y") << lines[0];
  EXPECT_EQ(message_of(lines[1]), "backend_stdout  spaced \t message ") << lines[1];
  EXPECT_EQ(read_file(primary).back(), '\n');
  // The fallback folders are made only when a line needs them; with a working primary neither may
  // appear on disk.
  EXPECT_FALSE(fs::exists(*temp.paths.data_dir));
  EXPECT_FALSE(fs::exists(*temp.paths.state_dir));
  EXPECT_EQ(runtime_log::fallback_log_path(temp.paths), fallback);
}

TEST_F(RuntimeLogTest, UnwritablePrimaryFallsBackPerLine) {
  // A folder where the log file should be makes the primary append fail, even for root.
  fs::create_directories(primary);
  runtime_log::write_line(temp.paths, "first");
  ASSERT_EQ(lines_of(fallback).size(), 1u);
  EXPECT_TRUE(lines_of(fallback)[0].ends_with("] first"));

  // remove also deletes an empty folder, which frees the name for a real log file.
  fs::remove(primary);
  runtime_log::write_line(temp.paths, "second");
  // The place is chosen afresh for each line: the earlier failure is not remembered, so the
  // fallback still holds just "first".
  EXPECT_EQ(lines_of(fallback).size(), 1u) << "a working primary leaves the fallback untouched";
  ASSERT_EQ(lines_of(primary).size(), 1u);
  EXPECT_TRUE(lines_of(primary)[0].ends_with("] second"));

  // With the state folder's file blocked too, the data folder takes the line.
  fs::remove(primary);
  // The regular file has to go first, since create_directories cannot make a folder where a file
  // already has the name.
  fs::remove(fallback);
  fs::create_directories(primary);
  fs::create_directories(fallback);
  runtime_log::write_line(temp.paths, "third");
  ASSERT_EQ(lines_of(last_resort).size(), 1u);
  EXPECT_TRUE(lines_of(last_resort)[0].ends_with("] third"));

  // Candidates drop out one by one: without a state folder the data folder becomes the fallback,
  // and without either there is none.
  brushloom::AppPaths no_state = temp.paths;
  no_state.state_dir.reset();
  EXPECT_EQ(runtime_log::fallback_log_path(no_state), last_resort);
  brushloom::AppPaths nowhere = no_state;
  nowhere.executable_dir.clear();
  nowhere.data_dir.reset();
  EXPECT_EQ(runtime_log::fallback_log_path(nowhere), std::nullopt);
  // No place is left at all here. Nothing is asserted; the test only needs write_line to return
  // without throwing or crashing.
  runtime_log::write_line(nowhere, "lost quietly");
}

TEST_F(RuntimeLogTest, AppendReportsTheSystemError) {
  write_file(temp.root.path() / "file", "");
  // "file" is a regular file used as a folder, which the system reports as not_a_directory.
  EXPECT_EQ(runtime_log::append_line(temp.root.path() / "file" / "log", "x"), std::errc::not_a_directory);
  fs::create_directories(temp.root.path() / "dir.log");
  EXPECT_EQ(runtime_log::append_line(temp.root.path() / "dir.log", "x"), std::errc::is_a_directory);
  // The return value is the error, so false means success; the missing folders "new" and "folders"
  // are made on the way.
  EXPECT_FALSE(runtime_log::append_line(temp.root.path() / "new" / "folders" / "a.log", "x"));
}

// Guards against holding the file open between lines: a kept handle would go on writing to the
// removed file, and "after" would not show up under the log's name.
TEST_F(RuntimeLogTest, DeletedLogIsCreatedAgain) {
  runtime_log::write_line(temp.paths, "before");
  fs::remove(primary);
  runtime_log::write_line(temp.paths, "after");
  const auto lines = lines_of(primary);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] after"));
}

TEST_F(RuntimeLogTest, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads are starting. The other
    // captures are references, which hold because the threads are joined before this scope ends.
    writers.emplace_back([&, t] {
      // Longer than a pipe buffer's atomic size, so only a single append keeps it whole.
      const std::string body(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) runtime_log::write_line(temp.paths, "w" + std::to_string(t) + " " + body);
    });
  }
  for (std::thread& writer : writers) writer.join();

  const auto lines = lines_of(primary);
  // 8 threads times 300 lines is 2400. A lost line lowers the count, and a newline landing inside
  // another line's text breaks the frame or content checks below.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> per_writer(kThreads);
  for (const std::string& line : lines) {
    const std::optional<std::string> framed = message_of(line);
    ASSERT_TRUE(framed) << line.substr(0, 80);
    const std::string& message = *framed;
    // Messages look like "w3 ddd...", with the writer's digit at index 1 and its letter repeated
    // 6000 times. Reading one digit works only while kThreads is at most 10.
    const int t = message[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Comparing the whole message catches bytes of another writer mixed into the middle, which the
    // frame check would miss.
    ASSERT_EQ(message, "w" + std::to_string(t) + " " + std::string(6000, static_cast<char>('a' + t)));
    ++per_writer[t];
  }
  for (int count : per_writer) EXPECT_EQ(count, kLines);
}

// Others never read the log: a new one is its owner's only whatever the creation mask, a
// new state folder too, and one left readable by an earlier version is narrowed at start and
// by the next line written to it.
TEST_F(RuntimeLogTest, TheLogIsReadableByItsOwnerOnly) {
  // A mask of 0 removes no permission bits, so the 0600 and 0700 seen below have to come from the
  // log code itself and not from the environment.
  with_umask(0, [&] {
    runtime_log::write_line(temp.paths, "beside the executable");
    ASSERT_TRUE(fs::exists(primary));
    EXPECT_EQ(mode_of(primary), 0600u);
    fs::remove(primary);
    brushloom::AppPaths installed = temp.paths;
    // An empty executable folder takes the primary out of the running, so the line goes straight
    // to the state folder.
    installed.executable_dir.clear();
    runtime_log::write_line(installed, "in the state folder");
    ASSERT_TRUE(fs::exists(fallback));
    EXPECT_EQ(mode_of(fallback), 0600u);
    EXPECT_EQ(mode_of(fallback.parent_path()), 0700u);
    // The check goes one level above the state folder, which also has to be closed to group and
    // others.
    EXPECT_EQ(mode_of(fallback.parent_path().parent_path()), 0700u);
  });

  // Logs an earlier version left readable, wherever it put them, are narrowed at start.
  for (const fs::path& file : {primary, fallback, last_resort}) {
    write_file(file, "[old] line\n");
    fs::permissions(file, fs::perms(0644));
  }
  runtime_log::tighten_existing_logs(temp.paths);
  for (const fs::path& file : {primary, fallback, last_resort}) EXPECT_EQ(mode_of(file), 0600u) << file;

  // One made readable while the app runs is narrowed by the next line.
  fs::permissions(primary, fs::perms(0664));
  runtime_log::write_line(temp.paths, "next");
  EXPECT_EQ(mode_of(primary), 0600u);
  // The old line and the new one: narrowing the mode must keep what the file already holds.
  EXPECT_EQ(lines_of(primary).size(), 2u);
}

// The log never goes through a link, and never into a file or a pipe that is not a plain file of
// this user's: the line goes to the next place instead, and nothing the link names changes.
TEST_F(RuntimeLogTest, LinksAndForeignFilesAreNeverWrittenThrough) {
  const fs::path elsewhere = temp.root.path() / "elsewhere.txt";
  write_file(elsewhere, "someone else's\n");
  fs::permissions(elsewhere, fs::perms(0644));
  fs::create_symlink(elsewhere, primary);
  // Changing a mode by path follows links by default, which would turn the target's 0644 into
  // 0600; the next check shows that it stays as it was.
  runtime_log::tighten_existing_logs(temp.paths);
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  runtime_log::write_line(temp.paths, "not through the link");
  EXPECT_EQ(read_file(elsewhere), "someone else's\n");
  ASSERT_EQ(lines_of(fallback).size(), 1u);
  // This is the error Linux gives when a file is opened with O_NOFOLLOW and its last path
  // component is a link.
  EXPECT_EQ(runtime_log::append_line(primary, "x"), std::errc::too_many_symbolic_link_levels);
  fs::remove(primary);

  ASSERT_EQ(::mkfifo(primary.c_str(), 0600), 0);
  // Opening a pipe for writing normally waits for a reader. This error is what a non-blocking open
  // gives instead; a blocking one would hang the test here.
  EXPECT_EQ(runtime_log::append_line(primary, "x"), std::errc::no_such_device_or_address) << "a pipe with no reader";
  fs::remove(primary);

  // The link and pipe checks above have already run by now; only the part that needs chown is
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  write_file(primary, "");
  ASSERT_EQ(::chown(primary.c_str(), 65534, 65534), 0);
  // Root is not held back by a file's mode, so the refusal has to come from comparing the owner.
  EXPECT_EQ(runtime_log::append_line(primary, "x"), std::errc::permission_denied);
  runtime_log::write_line(temp.paths, "not into another user's file");
  EXPECT_EQ(read_file(primary), "");
  // One line comes from the link case above and one from this case.
  EXPECT_EQ(lines_of(fallback).size(), 2u);
}

// Matching goes by whole components after resolving "..": "/usrlocal/bin" shares only letters with
// "/usr", and "/usr/../home/someone/build" ends up outside it, while "/home/someone/../../usr/bin"
// ends up inside.
TEST(RuntimeLogFolders, SystemFoldersAreMatchedByWholeComponents) {
  const struct {
    const char* folder;
    bool system;
  } cases[] = {
      {"/usr/bin", true},          {"/usr/local/bin", true},   {"/bin", true},
      {"/sbin/", true},            {"/opt/brushloom/bin", true}, {"/usr/lib/brushloom-studio", true},
      {"/var/lib/flatpak/app/x", true}, {"/nix/store/abc/bin", true}, {"/", true},
      {"/home/someone/../../usr/bin", true},
      {"/usrlocal/bin", false},    {"/optional/bin", false},   {"/usr/../home/someone/build", false},
      {"/home/someone/build", false}, {"/var/tmp/build", false}, {"/tmp/brushloom/build", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_log::in_system_folder(c.folder), c.system) << c.folder;

  // Symbolic links are followed to where the folder really is.
  brushloom::testing::TempDir temp;
  // The temporary path may itself run through a link. The folder under test is resolved before
  // matching, so the list entry has to be in resolved form too or nothing would match.
  const fs::path base = fs::canonical(temp.path());
  const std::string system = (base / "system").string();
  // Holds a view of `system`, which has to stay alive and unchanged while the list is in use.
  const std::string_view list[] = {system};
  fs::create_directories(base / "system" / "bin");
  fs::create_directories(base / "home" / "build");
  fs::create_directory_symlink(base / "system" / "bin", base / "home" / "linked");
  EXPECT_TRUE(runtime_log::in_system_folder(base / "system" / "bin", list));
  EXPECT_TRUE(runtime_log::in_system_folder(base / "home" / "linked", list));
  EXPECT_FALSE(runtime_log::in_system_folder(base / "home" / "build", list));
  // "systemd" was not created and only begins with the same letters as "system", so this checks
  // component matching on a custom list.
  EXPECT_FALSE(runtime_log::in_system_folder(base / "systemd", list));
  EXPECT_TRUE(runtime_log::is_users_own_folder(base / "home" / "build", list));
  EXPECT_FALSE(runtime_log::is_users_own_folder(base / "system" / "bin", list));
  EXPECT_FALSE(runtime_log::is_users_own_folder(base / "home" / "linked", list));
  // A folder that does not exist does not count as the user's own, even outside the listed system
  // folders.
  EXPECT_FALSE(runtime_log::is_users_own_folder(base / "home" / "missing", list));
}

// An installed executable (in a system folder, in a folder of another user's, in one everyone
// may write, or where the user may not write) logs to the state folder, even as root, who owns
// and may write /usr/bin; nothing is written beside it.
TEST_F(RuntimeLogTest, AnInstalledExecutableLogsToTheStateFolder) {
  brushloom::AppPaths installed = temp.paths;
  // Only the list of candidates is asked for with this path; no line is written while the folder
  // points at the real /usr/bin.
  installed.executable_dir = "/usr/bin";
  ASSERT_FALSE(runtime_log::log_files(installed).empty());
  EXPECT_EQ(runtime_log::log_files(installed).front(), fallback) << "even for user " << ::geteuid();

  const fs::path folder = temp.paths.executable_dir;
  // Expects the primary to be absent on entry, so callers remove it first. The old fallback is
  // deleted so that the count of 1 belongs to this line alone; removing a missing file is no
  // error.
  const auto logs_to_the_state_folder = [&](const char* what) {
    SCOPED_TRACE(what);
    fs::remove(fallback);
    runtime_log::write_line(temp.paths, what);
    EXPECT_FALSE(fs::exists(primary));
    ASSERT_EQ(lines_of(fallback).size(), 1u);
    EXPECT_TRUE(lines_of(fallback)[0].ends_with(std::string("] ") + what));
    EXPECT_EQ(runtime_log::log_files(temp.paths).front(), fallback);
  };
  fs::permissions(folder, fs::perms(0777));
  logs_to_the_state_folder("a folder everyone may write");
  fs::permissions(folder, fs::perms(0755));
  // Back at 0755 the same folder takes the log again, which shows that the write permission for
  // everyone was what ruled it out.
  runtime_log::write_line(temp.paths, "the user's own folder");
  EXPECT_EQ(lines_of(primary).size(), 1u);
  fs::remove(primary);
  // Root may write whatever the mode says, so 0555 would prove nothing for it; it changes the
  // owner instead, which an ordinary user cannot do.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    logs_to_the_state_folder("another user's folder");
  } else {
    fs::permissions(folder, fs::perms(0555));
    logs_to_the_state_folder("a folder the user may not write");
    fs::permissions(folder, fs::perms(0755));
  }
}

TEST(RuntimeLogFolders, TheStateFolderFollowsXdgStateHome) {
  using std::nullopt;
  // An absolute state home is enough by itself. An unset, empty or relative one falls back to
  // .local/state under home, and if home is missing or relative too there is no state folder.
  const struct {
    std::optional<std::string_view> state_home, home;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/srv/state", "/home/someone", fs::path("/srv/state/brushloom-studio")},
      {nullopt, "/home/someone", fs::path("/home/someone/.local/state/brushloom-studio")},
      {"", "/home/someone", fs::path("/home/someone/.local/state/brushloom-studio")},
      {"relative/state", "/home/someone", fs::path("/home/someone/.local/state/brushloom-studio")},
      {"/srv/state", nullopt, fs::path("/srv/state/brushloom-studio")},
      {nullopt, nullopt, nullopt},
      {nullopt, "relative", nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_log::state_folder(c.state_home, c.home), c.expected)
        << c.state_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

}  // namespace
