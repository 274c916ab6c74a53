#include "history_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <deque>
#include <new>
#include <stdexcept>
#include <string>

#include "store/storage.hpp"

namespace brushloom {
namespace {

// One zlib stream over the whole answer. Each line is flushed to a byte boundary as it is added,
// so the page can decode and parse every piece as soon as it arrives; the fastest level already
// makes the task documents about nine times smaller, and the transfer into the page, not the
// compression, is what costs.
class Deflater {
 public:
  Deflater() {
    if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The compressed bytes for `text`; `last` ends the stream (its trailer included).
  std::string add(std::string_view text, bool last) {
    std::string out;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream_.avail_in = static_cast<uInt>(text.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const std::size_t used = out.size();
      out.resize(used + deflateBound(&stream_, stream_.avail_in) + 64);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream_.avail_out = static_cast<uInt>(out.size() - used);
      const int status = deflate(&stream_, flush);
      out.resize(out.size() - stream_.avail_out);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("history compression failed");
      // Done once all input is taken and the flush left room to spare (or the stream ended).
      if (status == Z_STREAM_END || (!last && stream_.avail_in == 0 && stream_.avail_out > 0)) return out;
    }
  }

 private:
  z_stream stream_{};
};

// Lines queued for the socket, compressed, sent as far as it takes them without waiting, or
// waiting at the end.
class LineSender {
 public:
  explicit LineSender(int fd) : fd_(fd) {}

  bool gone() const { return gone_; }

  // `last` ends the compressed stream: nothing may be pushed after it.
  void push(std::string_view line, bool last = false) {
    if (!gone_) queue_.push_back(deflater_.add(line, last));
  }

  // Sends what the socket takes now (`wait` false) or all of it (`wait` true).
  void send(bool wait) {
    while (!gone_ && !queue_.empty()) {
      const std::string& front = queue_.front();
      const ssize_t n = ::send(fd_, front.data() + offset_, front.size() - offset_,
                               MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!wait) return;
          pollfd ready{fd_, POLLOUT, 0};
          (void)::poll(&ready, 1, -1);
          continue;
        }
        // The reader went away (the page reloaded, the request was cancelled): nothing more to do.
        gone_ = true;
        queue_.clear();
        return;
      }
      offset_ += static_cast<std::size_t>(n);
      if (offset_ == front.size()) {
        queue_.pop_front();
        offset_ = 0;
      }
    }
  }

 private:
  int fd_;
  Deflater deflater_;
  std::deque<std::string> queue_;
  std::size_t offset_ = 0;
  bool gone_ = false;
};

// Gathers documents into pieces, one JSON array per line.
class PieceWriter {
 public:
  PieceWriter(LineSender& sender, std::size_t piece_bytes) : sender_(sender), piece_bytes_(piece_bytes) {}

  // Answers whether the reader is still there.
  bool add(std::string_view document) {
    piece_ += piece_.empty() ? '[' : ',';
    piece_ += document;
    ++count_;
    if (piece_.size() >= piece_bytes_) cut();
    return !sender_.gone();
  }

  void end() {
    if (!piece_.empty()) cut();
    sender_.push("{\"end\":" + std::to_string(count_) + "}\n", true);
  }

 private:
  void cut() {
    piece_ += "]\n";
    sender_.push(piece_);
    piece_.clear();
    sender_.send(false);
  }

  LineSender& sender_;
  std::size_t piece_bytes_;
  std::string piece_;
  std::size_t count_ = 0;
};

}  // namespace

void write_task_history(const AppPaths& paths, TaskListPrefetch& prefetched, int out, std::size_t piece_bytes) {
  LineSender sender(out);
  PieceWriter pieces(sender, piece_bytes);
  std::optional<StorageError> failure;
  if (auto documents = prefetched.take()) {
    for (const std::string& document : *documents) {
      if (!pieces.add(document)) return;
    }
  } else if (auto db = open_db(paths); !db) {
    failure = db.error();
  } else {
    auto read = each_task_document(*db, [&](std::string document) { return pieces.add(document); });
    if (!read) failure = read.error();
  }
  if (sender.gone()) return;
  if (failure) sender.push("{\"error\":" + to_compact_json(nlohmann::json(failure->text())) + "}\n", true);
  else pieces.end();
  sender.send(true);
}

UniqueFd open_task_history(const AppPaths& paths, std::shared_ptr<TaskListPrefetch> prefetched,
                           const std::function<void(std::function<void()>)>& run_blocking) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return UniqueFd();
  UniqueFd reader(ends[0]);
  auto writer = std::make_shared<UniqueFd>(ends[1]);
  // Room for a few pieces on the way, so the read seldom waits for the page to take one.
  const int buffer = static_cast<int>(4 * kHistoryPieceBytes);
  (void)::setsockopt(writer->get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // Only the page reads: the reading end never writes.
  (void)::shutdown(reader.get(), SHUT_WR);
  try {
    run_blocking([paths, prefetched = std::move(prefetched), writer] {
      try {
        write_task_history(paths, *prefetched, writer->get());
      } catch (...) {
        // The answer ends without its end line: the page takes it as cut short.
      }
      writer->reset();
    });
  } catch (...) {
    return UniqueFd();
  }
  return reader;
}

}  // namespace brushloom
