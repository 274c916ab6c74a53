/*
 * Builds a picture download by looking up the image record, reading its file into memory and, on
 * request, embedding metadata drawn from a stored task. One database connection serves both the
 * image and the task lookup. Failing to get the picture, or a database or JSON error on the task,
 * fails the whole call. A missing task, or metadata that cannot be written, only leaves a note
 * beside the unmodified bytes.
 */
#include "transfer/picture_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "store/images.hpp"
#include "store/json_text.hpp"
#include "transfer/picture_metadata.hpp"

#ifndef BRUSHLOOM_VERSION
// Without a version from the build, the creator tool in written metadata reads "Brushloom Studio
// 0.0.0".
#define BRUSHLOOM_VERSION "0.0.0"
#endif

namespace brushloom {
namespace {

// The whole of a regular file; nullopt when it cannot be read or is not one.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  // c_str() would end at an embedded NUL, so a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the type is then checked on
  // the descriptor itself, so the file checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The file shrank after fstat; the resize below cuts off the unfilled zero bytes.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::string_view transfer_app_version() { return BRUSHLOOM_VERSION; }

std::string_view picture_extension(std::string_view mime_type) {
  // Matching is exact and case-sensitive, so "image/PNG" gives an empty result.
  if (mime_type == "image/png") return "png";
  if (mime_type == "image/jpeg" || mime_type == "image/jpg") return "jpeg";
  if (mime_type == "image/gif") return "gif";
  if (mime_type == "image/webp") return "webp";
  return {};
}

Result<std::optional<nlohmann::json>, StorageError> get_task_document(Db& db, std::string_view id) {
  auto stmt = Statement::prepare(db, "SELECT task_json FROM tasks WHERE id = ?1");
  if (!stmt) return Unexpected{stmt.error()};
  stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return Unexpected{row.error()};
  // No row is a success holding an empty optional, which callers must tell apart from an error.
  if (!*row) return std::optional<nlohmann::json>{};
  const std::string_view text = stmt->column_text(0);
  auto parsed = parse_json_fast(text);
  if (!parsed) {
    // A refusal by the fast parser is not final: only text this parser also discards is reported
    // as an error.
    auto slow = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (slow.is_discarded()) return Unexpected{StorageError::json("stored task " + std::string(id) + " is not JSON")};
    return std::optional<nlohmann::json>{std::move(slow)};
  }
  return std::optional<nlohmann::json>{std::move(*parsed)};
}

Result<DownloadPicture, std::string> prepare_picture_download(const AppPaths& paths, const PictureDownloadRequest& request) {
  auto db = open_db(paths);
  if (!db) return Unexpected{db.error().text()};
  auto record = get_image_with_conn(*db, request.image_id);
  if (!record) return Unexpected{record.error().text()};
  if (!*record) return Unexpected{"image not found: " + request.image_id};
  auto bytes = read_regular_file((*record)->file_path, kMaxReadDataUrlBytes);
  if (!bytes) return Unexpected{"image file not found: " + (*record)->file_path};

  DownloadPicture picture;
  picture.extension = std::string(picture_extension((*record)->mime_type));
  // A record typed "image/bmp", for example, is saved as "png", and that value also becomes the
  // metadata's format.
  if (picture.extension.empty()) picture.extension = "png";
  picture.bytes = std::move(*bytes);
  if (!request.with_metadata) return picture;

  std::optional<nlohmann::json> task;
  if (request.task_id) {
    auto found = get_task_document(*db, *request.task_id);
    if (!found) return Unexpected{found.error().text()};
    task = std::move(*found);
  }
  const auto metadata =
      task ? picture_metadata_for(*task, request.image_id, picture.extension, transfer_app_version()) : std::nullopt;
  if (!metadata) {
    picture.metadata_note = "not an output of a stored task";
    return picture;
  }
  // The result is a separate string, so picture.bytes still holds the stored content if embedding
  // fails, as it does for a GIF.
  auto written = embed_picture_metadata(picture.bytes, *metadata);
  if (!written) {
    picture.metadata_note = written.error();
    return picture;
  }
  picture.bytes = std::move(*written);
  picture.metadata_written = true;
  return picture;
}

}  // namespace brushloom
