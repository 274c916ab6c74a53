#include "history_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "store/storage.hpp"
#include "test_support.hpp"

namespace brushloom {
namespace {

using nlohmann::json;

// Reads one line from a socket a byte at a time; nullopt at the end before a newline.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

struct Read {
  std::vector<std::string> ids;  // every document's id, in order
  std::size_t pieces = 0;
  std::optional<json> last;      // the line that was not a piece, if any
  bool ended_cleanly = false;    // nothing after that line
};

Read read_all(int fd) {
  Read read;
  while (auto line = read_line(fd)) {
    json value = json::parse(*line);
    if (value.is_array()) {
      ++read.pieces;
      for (const json& task : value) read.ids.push_back(task.at("id").get<std::string>());
      continue;
    }
    read.last = std::move(value);
    char extra = 0;
    read.ended_cleanly = ::read(fd, &extra, 1) == 0;
    break;
  }
  return read;
}

class HistoryStreamTest : public ::testing::Test {
 protected:
  testing::TempAppPaths temp;
  int ends[2] = {-1, -1};

  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  void TearDown() override {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Tasks t0 (oldest) … t{count-1} (newest), each with a prompt long enough to fill pieces.
  void store_tasks(int count) {
    for (int i = 0; i < count; ++i) {
      const json task = {{"id", "t" + std::to_string(i)}, {"createdAt", i}, {"prompt", std::string(200, 'p') + "—中文"}};
      ASSERT_TRUE(put_task(temp.paths, task).ok());
    }
  }

  std::vector<std::string> newest_first(int count) {
    std::vector<std::string> ids;
    for (int i = count - 1; i >= 0; --i) ids.push_back("t" + std::to_string(i));
    return ids;
  }

  // Runs the writer on its own thread, as the host does, and closes its end when it returns.
  std::thread write_async(TaskListPrefetch& prefetched, std::size_t piece_bytes) {
    const int out = std::exchange(ends[1], -1);
    return std::thread([this, &prefetched, out, piece_bytes] {
      write_task_history(temp.paths, prefetched, out, piece_bytes);
      ::close(out);
    });
  }
};

TEST_F(HistoryStreamTest, TheWholeHistoryComesInPiecesThenTheEndLine) {
  store_tasks(40);
  TaskListPrefetch nothing_ahead;
  std::thread writer = write_async(nothing_ahead, 1000);
  const Read read = read_all(ends[0]);
  writer.join();
  EXPECT_EQ(read.ids, newest_first(40));
  EXPECT_GT(read.pieces, 5u);
  EXPECT_EQ(read.last, json({{"end", 40}}));
  EXPECT_TRUE(read.ended_cleanly);
  // The pieces hold the documents exactly as the whole list does.
  EXPECT_EQ(json::parse(*get_all_tasks(temp.paths)).size(), 40u);
}

TEST_F(HistoryStreamTest, AnEmptyHistoryIsJustTheEndLine) {
  TaskListPrefetch nothing_ahead;
  std::thread writer = write_async(nothing_ahead, 1000);
  const Read read = read_all(ends[0]);
  writer.join();
  EXPECT_EQ(read.pieces, 0u);
  EXPECT_EQ(read.last, json({{"end", 0}}));
}

TEST_F(HistoryStreamTest, AFreshReadAheadIsServedInsteadOfTheTable) {
  store_tasks(3);
  TaskListPrefetch ahead;
  ahead.fill([] { return Result<TaskDocuments, StorageError>(TaskDocuments{R"({"id":"ahead"})"}); });
  std::thread writer = write_async(ahead, 1000);
  const Read read = read_all(ends[0]);
  writer.join();
  EXPECT_EQ(read.ids, std::vector<std::string>{"ahead"});
  EXPECT_EQ(read.last, json({{"end", 1}}));
}

// The read never waits on the page: a task deleted while the page has taken only the first piece
// is still in the rest, which all comes from the one snapshot.
TEST_F(HistoryStreamTest, TheRestComesFromTheSnapshotWhileThePageIsSlow) {
  store_tasks(60);
  TaskListPrefetch nothing_ahead;
  std::thread writer = write_async(nothing_ahead, 1000);
  const auto first = read_line(ends[0]);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(delete_task(temp.paths, "t0").ok());
  std::vector<std::string> ids;
  for (const json& task : json::parse(*first)) ids.push_back(task.at("id").get<std::string>());
  const Read rest = read_all(ends[0]);
  writer.join();
  ids.insert(ids.end(), rest.ids.begin(), rest.ids.end());
  EXPECT_EQ(ids, newest_first(60));
  EXPECT_EQ(rest.last, json({{"end", 60}}));
}

TEST_F(HistoryStreamTest, AReadErrorEndsWithTheErrorNotTheEndLine) {
  AppPaths blocked = temp.paths;
  testing::write_file(temp.root.path() / "file", "x");
  blocked.data_dir = temp.root.path() / "file" / "sub";
  TaskListPrefetch nothing_ahead;
  const int out = std::exchange(ends[1], -1);
  std::thread writer([&] {
    write_task_history(blocked, nothing_ahead, out, 1000);
    ::close(out);
  });
  const Read read = read_all(ends[0]);
  writer.join();
  EXPECT_EQ(read.last, json({{"error", "io error: Not a directory"}}));
}

// A page that reloads closes its end: the writer stops instead of writing into the void.
TEST_F(HistoryStreamTest, TheWriterStopsWhenTheReaderGoes) {
  store_tasks(200);
  TaskListPrefetch nothing_ahead;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::thread writer = write_async(nothing_ahead, 1000);
  ASSERT_TRUE(read_line(ends[0]).has_value());
  ::close(std::exchange(ends[0], -1));
  writer.join();  // returns: a writer that kept waiting would hang here
}

TEST_F(HistoryStreamTest, OpenAnswersAReadableEndWhoseWriterRunsElsewhere) {
  store_tasks(5);
  std::vector<std::thread> workers;
  UniqueFd reader = open_task_history(temp.paths, std::make_shared<TaskListPrefetch>(),
                                      [&](std::function<void()> work) { workers.emplace_back(std::move(work)); });
  ASSERT_TRUE(reader);
  const Read read = read_all(reader.get());
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(read.ids, newest_first(5));
  EXPECT_EQ(read.last, json({{"end", 5}}));
  EXPECT_TRUE(read.ended_cleanly);
}

}  // namespace
}  // namespace brushloom
