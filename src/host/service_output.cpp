/*
 * Fetches one generated picture over HTTP from a loopback service and streams it into the image
 * store without holding it whole in memory. store_service_output checks its input, sends the
 * request and wraps the socket in a Connection, whose pending bytes all later readers share.
 * read_head has to run first: it stops at the empty line, and body bytes that arrived with the
 * head stay pending for the body reader. From there a body is read either through ChunkedBody or
 * by counting down the announced length, and store_image_stream pulls it through one callback.
 * Failures come back as text for the page.
 */
#include "service_output.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "store/utf8.hpp"

namespace brushloom {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLimit = 64 << 10;
constexpr std::size_t kLineLimit = 4 << 10;
constexpr std::size_t kErrorBodyLimit = 64 << 10;
constexpr std::size_t kReceiveSize = 256 << 10;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The socket with what has been received and not yet taken. Every wait ends after `idle` without
// a byte, so a service that stops sending never holds the worker.
class Connection {
 public:
  Connection(UniqueFd fd, Clock::duration idle) : fd_(std::move(fd)), idle_(idle) {}

  // Up to `size` bytes: 0 at the end of the stream, -1 on a failure or time-out.
  std::ptrdiff_t read_some(char* out, std::size_t size) {
    // Bytes that came in with the head go out before the socket is read again, or the body would
    // lose its start. With 300 bytes pending and room for 1000, this answers 300; callers must
    // accept short reads.
    if (pos_ < pending_.size()) {
      const std::size_t n = std::min(size, pending_.size() - pos_);
      std::memcpy(out, pending_.data() + pos_, n);
      pos_ += n;
      return static_cast<std::ptrdiff_t>(n);
    }
    return receive(out, size);
  }

  // Receives more into the pending bytes; false at the end of the stream or on a failure.
  bool fill() {
    // Drops the bytes already taken and sets pos_ back to 0 in one step, so the buffer does not
    // keep growing from line to line.
    if (pos_ > 0) pending_.erase(0, std::exchange(pos_, 0));
    const std::size_t before = pending_.size();
    pending_.resize(before + kReceiveSize);
    const std::ptrdiff_t n = receive(pending_.data() + before, kReceiveSize);
    // Cuts the buffer back to what really arrived. A failure (-1) counts as 0 here, so the earlier
    // pending bytes stay and no zero padding is taken for data.
    pending_.resize(before + static_cast<std::size_t>(std::max<std::ptrdiff_t>(n, 0)));
    return n > 0;
  }

  // The next line without its CRLF; nullopt when the stream ends first or it is too long.
  std::optional<std::string> read_line(std::size_t limit = kLineLimit) {
    for (;;) {
      // The search starts again from pos_ after each fill, so a CR and LF that arrive in separate
      // receives are still found.
      const std::size_t end = pending_.find("\r\n", pos_);
      if (end != std::string::npos) {
        std::string line = pending_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return line;
      }
      // The limit is checked before asking for more, so a line that never ends holds at most the
      // limit plus one receive in memory.
      if (pending_.size() - pos_ > limit || !fill()) return std::nullopt;
    }
  }

 private:
  std::ptrdiff_t receive(char* out, std::size_t size) {
    for (;;) {
      // The deadline is set anew for each wait, so it bounds silence and not the whole transfer: a
      // slow but steady service may take longer than idle_.
      if (!wait_ready(fd_.get(), POLLIN, Clock::now() + idle_)) return -1;
      const ssize_t n = ::recv(fd_.get(), out, size, 0);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EINTR) return -1;
    }
  }

  UniqueFd fd_;
  Clock::duration idle_;
  std::string pending_;
  std::size_t pos_ = 0;
};

struct ResponseHead {
  int status = 0;
  std::string media_type;  // lower case, without parameters
  // Unset means no length was announced, which differs from an announced length of 0.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// The status line and headers; the error is the text the page shows.
Result<ResponseHead, std::string> read_head(Connection& connection) {
  const std::string garbled = "本地后端服务的回答无法识别";
  ResponseHead head;
  auto status_line = connection.read_line(kHeaderLimit);
  if (!status_line) return Unexpected{std::string("本地后端服务没有回答")};
  // "HTTP/1.1 200 OK"
  if (!status_line->starts_with("HTTP/1.") || status_line->size() < 12 || (*status_line)[8] != ' ') {
    return Unexpected{garbled};
  }
  // "HTTP/1.1 " is nine characters, so the status code sits at 9 to 11; the size check above
  // guarantees those three exist. All three must be consumed: "20x" stops after two and is
  // refused.
  const char* digits = status_line->data() + 9;
  if (std::from_chars(digits, digits + 3, head.status).ptr != digits + 3) return Unexpected{garbled};
  // Sums the status line and the headers, so kHeaderLimit bounds the whole head and not just each
  // line.
  std::size_t header_bytes = status_line->size();
  for (;;) {
    auto line = connection.read_line(kHeaderLimit);
    if (!line) return Unexpected{garbled};
    if (line->empty()) break;
    header_bytes += line->size();
    if (header_bytes > kHeaderLimit) return Unexpected{garbled};
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) return Unexpected{garbled};
    const std::string name = ascii_lower(trim(std::string_view(*line).substr(0, colon)));
    const std::string_view value = trim(std::string_view(*line).substr(colon + 1));
    if (name == "content-type") {
      // Without a ";" find gives npos and the whole value is kept. "Image/PNG; q=1" becomes
      // "image/png", the form is_image_media_type compares with.
      head.media_type = ascii_lower(trim(value.substr(0, value.find(';'))));
    } else if (name == "content-length") {
      std::uint64_t length = 0;
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), length);
      // The number must fill the whole value: "12, 12", an empty value and one too large for 64
      // bits are all refused.
      if (value.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) {
        return Unexpected{garbled};
      }
      // Two different lengths leave the body's end unknown.
      if (head.content_length && *head.content_length != length) return Unexpected{garbled};
      head.content_length = length;
    } else if (name == "transfer-encoding") {
      // A list such as "gzip, chunked" is refused, since nothing here undoes a further coding.
      if (ascii_lower(value) != "chunked") return Unexpected{garbled};
      head.chunked = true;
    }
  }
  return head;
}

// Reads a body in the chunked coding, answering its data as a BodyReader does: 0 after the last
// chunk and its trailers, -1 when the stream ends or breaks first.
class ChunkedBody {
 public:
  explicit ChunkedBody(Connection& connection) : connection_(connection) {}

  // For "5\r\nhello\r\n0\r\n\r\n" the first call reads the size line and, given room, answers the
  // 5 bytes; the next takes the CRLF after them, the 0 and the empty line, and answers 0.
  std::ptrdiff_t read(char* out, std::size_t size) {
    if (done_) return 0;
    while (remaining_ == 0) {
      // The CRLF after a chunk's data is read only on the next call, so data in hand is passed on
      // without waiting for it.
      if (after_data_) {
        const auto end = connection_.read_line();
        if (!end || !end->empty()) return -1;
        after_data_ = false;
      }
      const auto line = connection_.read_line();
      if (!line) return -1;
      // Drops a chunk extension: "1a;x=y" leaves "1a", which is 26 bytes.
      const std::string_view text = trim(std::string_view(*line).substr(0, line->find(';')));
      std::uint64_t chunk = 0;
      const auto parsed = std::from_chars(text.data(), text.data() + text.size(), chunk, 16);
      if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return -1;
      if (chunk == 0) {
        for (;;) {  // trailers, up to the empty line
          const auto trailer = connection_.read_line();
          if (!trailer) return -1;
          if (trailer->empty()) break;
        }
        done_ = true;
        return 0;
      }
      remaining_ = chunk;
    }
    // Never asks beyond the current chunk, or the next size line would end up in the picture.
    const std::ptrdiff_t n = connection_.read_some(out, static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_)));
    // A stream that ends inside a chunk gives 0, which must become -1, because 0 tells the caller
    // that the body is complete.
    if (n <= 0) return -1;
    remaining_ -= static_cast<std::uint64_t>(n);
    after_data_ = remaining_ == 0;
    return n;
  }

 private:
  Connection& connection_;
  std::uint64_t remaining_ = 0;
  bool after_data_ = false;
  bool done_ = false;
};

// The text of a refusal: the service's own message ({"error":{"message":…}}), else the status.
std::string refusal_text(Connection& connection, const ResponseHead& head) {
  std::string body;
  std::string buffer(kErrorBodyLimit, '\0');
  ChunkedBody chunked(connection);
  // With neither chunks nor a length, wanted is 0, nothing is read and the status text below is
  // used.
  const std::uint64_t wanted = head.chunked ? kErrorBodyLimit : std::min<std::uint64_t>(head.content_length.value_or(0), kErrorBodyLimit);
  while (body.size() < wanted) {
    const std::size_t room = static_cast<std::size_t>(wanted - body.size());
    const std::ptrdiff_t n = head.chunked ? chunked.read(buffer.data(), room) : connection.read_some(buffer.data(), room);
    if (n <= 0) break;
    body.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // With exceptions turned off, text that is empty, cut short or not JSON gives a discarded value,
  // which is no object and so falls through to the status text.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    const auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string() && !message->get_ref<const std::string&>().empty()) {
        return message->get<std::string>();
      }
    }
  }
  return "本地后端服务拒绝了图片请求（HTTP " + std::to_string(head.status) + "）";
}

bool is_image_media_type(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/webp" || type == "image/gif";
}

}  // namespace

bool is_valid_job_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // The parameter is unsigned char because std::isalnum is undefined for negative values, which
  // bytes from 0x80 on can have as plain char.
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

Result<StoredImage, std::string> store_service_output(const AppPaths& paths, std::string_view base_url,
                                                      std::string_view token, std::string_view job_id,
                                                      std::uint32_t index, const StoreImageRequest& request,
                                                      Clock::duration idle_deadline) {
  if (!is_valid_job_id(job_id)) return Unexpected{std::string("生成任务标识无效")};
  const std::optional<LoopbackService> service = loopback_service(base_url);
  if (!service) return Unexpected{std::string("本地后端服务地址不是本机回环地址")};
  // The id goes into the request line unescaped, so its check has to come first. Identity encoding
  // is asked for because the body is stored as it arrives, with no decompression.
  const std::string http_request = "GET " + service->path_prefix + "/api/images/jobs/" + std::string(job_id) +
                                   "/images/" + std::to_string(index) + " HTTP/1.1\r\nHost: " + service->authority +
                                   "\r\n" + kServiceTokenHeader + ": " + std::string(token) +
                                   "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  UniqueFd socket_fd = send_loopback_request(*service, http_request, Clock::now() + idle_deadline);
  if (!socket_fd) return Unexpected{std::string("无法连接本地后端服务")};
  Connection connection(std::move(socket_fd), idle_deadline);
  auto head = read_head(connection);
  if (!head) return Unexpected{head.error()};
  // The status is looked at before the media type, so that a refusal sent as JSON shows its own
  // message and not "not a picture".
  if (head->status != 200) return Unexpected{refusal_text(connection, *head)};
  if (!is_image_media_type(head->media_type)) {
    return Unexpected{"本地后端服务返回的不是图片（" + (head->media_type.empty() ? "无类型" : head->media_type) + "）"};
  }
  // Without a length a body cut short could not be told from a whole one.
  if (!head->chunked && !head->content_length) return Unexpected{std::string("本地后端服务的回答没有注明长度")};

  ChunkedBody chunked(connection);
  // The body ends at its announced length, whether or not the service closes the connection there.
  std::uint64_t left = head->content_length.value_or(0);
  // Holds references to locals of this function, so it must not be called after the function
  // returns.
  const BodyReader read = [&](char* buffer, std::size_t size) -> std::ptrdiff_t {
    if (head->chunked) return chunked.read(buffer, size);
    if (left == 0) return 0;
    const std::ptrdiff_t n = connection.read_some(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
    if (n > 0) left -= static_cast<std::uint64_t>(n);
    return n;
  };
  // Chunked framing wins when both headers are present: the length is then withheld and the last
  // chunk marks the end.
  auto stored = store_image_stream(paths, request, head->chunked ? std::nullopt : head->content_length, read);
  if (!stored) return Unexpected{stored.error().text()};
  return std::move(*stored);
}

}  // namespace brushloom
