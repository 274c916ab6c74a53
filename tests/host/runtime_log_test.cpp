#include <gtest/gtest.h>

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

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message of a "[time] message" line, or nullopt when the frame is malformed.
std::optional<std::string> message_of(const std::string& line) {
  static const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
  const std::size_t end = line.find("] ");
  if (line.empty() || line[0] != '[' || end == std::string::npos) return std::nullopt;
  if (!std::regex_match(line.substr(1, end - 1), timestamp)) return std::nullopt;
  return line.substr(end + 2);
}

TEST(RuntimeLogTimestamp, Rfc3339InUtcWithTrimmedNanoseconds) {
  constexpr std::int64_t kJan2 = 1735787045;  // 2025-01-02T03:04:05Z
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
  brushloom::testing::TempAppPaths temp;
  fs::path primary = temp.paths.executable_dir / "brushloom-studio.log";
  fs::path fallback = *temp.paths.data_dir / "brushloom-studio.log";
};

TEST_F(RuntimeLogTest, LinesGoBesideTheExecutableAndLeaveTheDataFolderAlone) {
  runtime_log::write_line(temp.paths, "backend_start node=/x server=/y");
  runtime_log::write_line(temp.paths, "backend_stdout  spaced \t message ");
  const auto lines = lines_of(primary);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[0]), "backend_start node=/x server=/y") << lines[0];
  EXPECT_EQ(message_of(lines[1]), "backend_stdout  spaced \t message ") << lines[1];
  EXPECT_EQ(read_file(primary).back(), '\n');
  EXPECT_FALSE(fs::exists(*temp.paths.data_dir));
  EXPECT_EQ(runtime_log::fallback_log_path(temp.paths), fallback);
}

TEST_F(RuntimeLogTest, UnwritablePrimaryFallsBackPerLine) {
  // A folder where the log file should be makes the primary append fail, even for root.
  fs::create_directories(primary);
  runtime_log::write_line(temp.paths, "first");
  ASSERT_EQ(lines_of(fallback).size(), 1u);
  EXPECT_TRUE(lines_of(fallback)[0].ends_with("] first"));

  fs::remove(primary);
  runtime_log::write_line(temp.paths, "second");
  EXPECT_EQ(lines_of(fallback).size(), 1u) << "a working primary leaves the fallback untouched";
  ASSERT_EQ(lines_of(primary).size(), 1u);
  EXPECT_TRUE(lines_of(primary)[0].ends_with("] second"));

  brushloom::AppPaths nowhere = temp.paths;
  nowhere.executable_dir.clear();
  nowhere.data_dir.reset();
  EXPECT_EQ(runtime_log::fallback_log_path(nowhere), std::nullopt);
  runtime_log::write_line(nowhere, "lost quietly");
}

TEST_F(RuntimeLogTest, AppendReportsTheSystemError) {
  write_file(temp.root.path() / "file", "");
  EXPECT_EQ(runtime_log::append_line(temp.root.path() / "file" / "log", "x"), std::errc::not_a_directory);
  fs::create_directories(temp.root.path() / "dir.log");
  EXPECT_EQ(runtime_log::append_line(temp.root.path() / "dir.log", "x"), std::errc::is_a_directory);
  EXPECT_FALSE(runtime_log::append_line(temp.root.path() / "new" / "folders" / "a.log", "x"));
}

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
    writers.emplace_back([&, t] {
      // Longer than a pipe buffer's atomic size, so only a single append keeps it whole.
      const std::string body(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) runtime_log::write_line(temp.paths, "w" + std::to_string(t) + " " + body);
    });
  }
  for (std::thread& writer : writers) writer.join();

  const auto lines = lines_of(primary);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> per_writer(kThreads);
  for (const std::string& line : lines) {
    const std::optional<std::string> framed = message_of(line);
    ASSERT_TRUE(framed) << line.substr(0, 80);
    const std::string& message = *framed;
    const int t = message[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(message, "w" + std::to_string(t) + " " + std::string(6000, static_cast<char>('a' + t)));
    ++per_writer[t];
  }
  for (int count : per_writer) EXPECT_EQ(count, kLines);
}

}  // namespace
