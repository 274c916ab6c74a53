#include "history_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "store/storage.hpp"
#include "test_support.hpp"

namespace brushloom {
namespace {

using nlohmann::json;

// The answer as the page gets it: the socket's bytes inflated as they come, line by line.
class InflatingReader {
 public:
  explicit InflatingReader(int fd) : fd_(fd) { EXPECT_EQ(inflateInit(&stream_), Z_OK); }
  ~InflatingReader() { inflateEnd(&stream_); }
  InflatingReader(const InflatingReader&) = delete;
  InflatingReader& operator=(const InflatingReader&) = delete;

  // The next line; nullopt at the end before a newline.
  std::optional<std::string> line() {
    for (;;) {
      if (const auto newline = text_.find('\n'); newline != std::string::npos) {
        std::string line = text_.substr(0, newline);
        text_.erase(0, newline + 1);
        return line;
      }
      if (!more()) return std::nullopt;
    }
  }

  // True when nothing follows: the compressed stream ended with its trailer, no text is left over
  // and the socket closed.
  bool ended_cleanly() {
    while (more()) {
    }
    return finished_ && text_.empty() && !damaged_;
  }

  bool finished() const { return finished_; }

 private:
  // Reads and inflates one chunk of the socket; false at the end of the socket.
  bool more() {
    char in[1024];
    const ssize_t n = ::read(fd_, in, sizeof in);
    if (n <= 0) return false;
    if (finished_) {
      damaged_ = true;  // bytes after the compressed stream's end
      return true;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(in);
    stream_.avail_in = static_cast<uInt>(n);
    while (stream_.avail_in > 0 && !finished_) {
      char out[4096];
      stream_.next_out = reinterpret_cast<Bytef*>(out);
      stream_.avail_out = sizeof out;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) {
        damaged_ = true;
        return false;
      }
      text_.append(out, sizeof out - stream_.avail_out);
      finished_ = status == Z_STREAM_END;
    }
    return true;
  }

  int fd_;
  z_stream stream_{};
  std::string text_;
  bool finished_ = false;
  bool damaged_ = false;
};

struct Read {
  std::vector<std::string> ids;  // every document's id, in order
  std::size_t pieces = 0;
  std::optional<json> last;      // the line that was not a piece, if any
  bool ended_cleanly = false;    // the compressed stream ended right after that line
};

Read read_rest(InflatingReader& reader) {
  Read read;
  while (auto line = reader.line()) {
    json value = json::parse(*line);
    if (value.is_array()) {
      ++read.pieces;
      for (const json& task : value) read.ids.push_back(task.at("id").get<std::string>());
      continue;
    }
    read.last = std::move(value);
    read.ended_cleanly = reader.ended_cleanly();
    break;
  }
  return read;
}

Read read_all(int fd) {
  InflatingReader reader(fd);
  return read_rest(reader);
}

// Every byte until the writer closes its end.
std::string drain(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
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

  // The whole answer's bytes for `count` stored tasks, as the writer sends them.
  std::string whole_answer(int count, std::size_t piece_bytes) {
    store_tasks(count);
    TaskListPrefetch nothing_ahead;
    std::thread writer = write_async(nothing_ahead, piece_bytes);
    std::string bytes = drain(ends[0]);
    writer.join();
    return bytes;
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
  InflatingReader reader(ends[0]);
  const auto first = reader.line();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(delete_task(temp.paths, "t0").ok());
  std::vector<std::string> ids;
  for (const json& task : json::parse(*first)) ids.push_back(task.at("id").get<std::string>());
  const Read rest = read_rest(reader);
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
  {
    InflatingReader reader(ends[0]);
    ASSERT_TRUE(reader.line().has_value());
  }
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

// The compressed answer inflates to exactly the documents the table holds, byte for byte.
TEST_F(HistoryStreamTest, TheCompressedAnswerInflatesToExactlyTheStoredDocuments) {
  const std::string bytes = whole_answer(50, 2000);
  auto db = open_db(temp.paths);
  ASSERT_TRUE(db);
  std::vector<std::string> documents;
  ASSERT_TRUE(each_task_document(*db, [&](std::string document) {
                documents.push_back(std::move(document));
                return true;
              }));
  // Far smaller than the text: the documents repeat most of their keys and values.
  std::size_t text_size = 0;
  for (const std::string& document : documents) text_size += document.size();
  EXPECT_LT(bytes.size() * 4, text_size);

  std::string text;
  z_stream stream{};
  ASSERT_EQ(inflateInit(&stream), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  int status = Z_OK;
  while (status == Z_OK) {
    char out[4096];
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = sizeof out;
    status = inflate(&stream, Z_NO_FLUSH);
    text.append(out, sizeof out - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(status, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u);  // nothing after the trailer

  std::vector<std::string> lines;
  for (std::size_t start = 0, newline; (newline = text.find('\n', start)) != std::string::npos; start = newline + 1)
    lines.push_back(text.substr(start, newline - start));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines.back(), R"({"end":50})");
  std::string pieces;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].front(), '[');
    ASSERT_EQ(lines[i].back(), ']');
    pieces += (pieces.empty() ? "" : ",") + lines[i].substr(1, lines[i].size() - 2);
  }
  std::string joined;
  for (const std::string& document : documents) joined += (joined.empty() ? "" : ",") + document;
  EXPECT_EQ(pieces, joined);
}

// An answer cut short anywhere never passes for the whole history: a cut before the end line loses
// that line (or leaves a line half inflated), one inside the trailer leaves the compressed stream
// unfinished.
TEST_F(HistoryStreamTest, ACompressedAnswerCutShortIsNeverWhole) {
  const std::string bytes = whole_answer(30, 1500);
  // The first `size` bytes of the answer, read as the page reads it.
  const auto read_first = [&](std::size_t size) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::thread feed([&, out = pair[1]] {
      const char* at = bytes.data();
      for (std::size_t left = size; left > 0;) {
        const ssize_t n = ::write(out, at, left);
        if (n <= 0) break;
        at += n;
        left -= static_cast<std::size_t>(n);
      }
      ::close(out);
    });
    Read read = read_all(pair[0]);
    feed.join();
    ::close(pair[0]);
    return read;
  };
  for (std::size_t cut = 0; cut < bytes.size(); cut += std::max<std::size_t>(1, bytes.size() / 97)) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
    const Read read = read_first(cut);
    EXPECT_FALSE(read.last == json({{"end", 30}}) && read.ended_cleanly);
  }
  const Read whole = read_first(bytes.size());
  EXPECT_EQ(whole.last, json({{"end", 30}}));
  EXPECT_TRUE(whole.ended_cleanly);
}

}  // namespace
}  // namespace brushloom
