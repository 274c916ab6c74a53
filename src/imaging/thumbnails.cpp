#include "imaging/thumbnails.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "imaging/vips_support.hpp"
#include "store/images.hpp"
#include "store/storage.hpp"

namespace brushloom::imaging {
namespace {

namespace fs = std::filesystem;

Unexpected<ThumbnailError> failure(ThumbnailFailure kind, std::string detail) {
  return Unexpected{ThumbnailError{kind, std::move(detail)}};
}

// The loaders a thumbnail may use: the formats the image store takes in. Anything else a file
// might hold (SVG, PDF and the other loaders libvips marks untrusted) is refused unread.
bool is_allowed_loader(const char* type_name) {
  if (!type_name) return false;
  const char* nickname = vips_nickname_find(g_type_from_name(type_name));
  if (!nickname) return false;
  const std::string_view name(nickname);
  return name == "pngload_source" || name == "jpegload_source" || name == "webpload_source" ||
         name == "gifload_source";
}

bool can_write_webp() {
  static const bool available = vips_type_find("VipsOperation", "webpsave_buffer") != 0;
  return available;
}

// One in-process maker per image: a second caller waits for the first and then finds its row.
class BusyImages {
 public:
  class Claim {
   public:
    Claim(BusyImages& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.busy_.erase(key_);
      }
      owner_.released_.notify_all();
    }

   private:
    BusyImages& owner_;
    std::string key_;
  };

  std::unique_ptr<Claim> claim(std::string key) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !busy_.contains(key); });
    busy_.insert(key);
    return std::make_unique<Claim>(*this, std::move(key));
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> busy_;
};

BusyImages& busy_images() {
  static BusyImages busy;
  return busy;
}

struct ThumbnailRow {
  std::string file_path;
  std::int64_t width = 0, height = 0;
  std::int64_t version = 0;
};

Result<std::optional<ThumbnailRow>, StorageError> read_thumbnail_row(Db& db, std::string_view id) {
  auto stmt = Statement::prepare(
      db, "SELECT file_path, width, height, thumbnail_version FROM image_thumbnails WHERE id = ?1");
  if (!stmt) return Unexpected{stmt.error()};
  stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return Unexpected{row.error()};
  if (!*row) return std::optional<ThumbnailRow>{};
  return std::optional<ThumbnailRow>{ThumbnailRow{std::string(stmt->column_text(0)),
                                                  stmt->column_optional_int64(1).value_or(0),
                                                  stmt->column_optional_int64(2).value_or(0),
                                                  stmt->column_optional_int64(3).value_or(0)}};
}

std::string media_type_of(const fs::path& file) {
  return std::string(imaging::mime_type_of(file.extension() == ".webp" ? ImageFormat::Webp : ImageFormat::Png));
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct Encoded {
  std::string bytes;
  std::string extension;
  int width = 0, height = 0;
  std::int64_t source_width = 0, source_height = 0;  // upright, as the picture is shown
};

// Decodes the picture at `file_path` shrunk to the recipe's size and encodes it.
Result<Encoded, ThumbnailError> encode_thumbnail(const std::string& file_path) {
  if (file_path.find('\0') != std::string::npos) return failure(ThumbnailFailure::NotFound, file_path);
  // Non-blocking, so that a FIFO cannot stall the worker; only regular files are read.
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(ThumbnailFailure::NotFound, file_path);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return failure(ThumbnailFailure::NotFound, file_path);
  }
  // Read from the descriptor, not by name: a name is parsed for "[options]" by libvips, and the
  // file checked here is then the file decoded.
  VipsRef<VipsSource> source(vips_source_new_from_descriptor(fd));
  ::close(fd);
  const auto undecodable = [&](std::string why) {
    std::string detail = file_path + ": " + why;
    if (std::string reason = take_vips_error(); !reason.empty()) detail += " (" + reason + ")";
    return failure(ThumbnailFailure::Undecodable, std::move(detail));
  };
  if (!source) return undecodable("cannot read");
  if (!is_allowed_loader(vips_foreign_find_load_source(source.get()))) return undecodable("not a PNG, JPEG, WebP or GIF");

  ImageRef header(vips_image_new_from_source(source.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) return undecodable("unreadable header");
  const std::uint64_t pixels = std::uint64_t(vips_image_get_width(header.get())) * std::uint64_t(vips_image_get_height(header.get()));
  if (pixels > kThumbnailMaxSourcePixels) return undecodable("too large");
  Encoded encoded;
  const bool swap = vips_image_get_orientation_swap(header.get());
  encoded.source_width = swap ? vips_image_get_height(header.get()) : vips_image_get_width(header.get());
  encoded.source_height = swap ? vips_image_get_width(header.get()) : vips_image_get_height(header.get());
  header.reset();

  ImageRef thumbnail;
  // Shrink-on-load where the format has it (JPEG, WebP); the first frame of an animation; upright
  // by the EXIF orientation; a truncated file fails rather than showing grey where data is missing.
  if (vips_thumbnail_source(source.get(), thumbnail.out(), kThumbnailMaxSide, "height", kThumbnailMaxSide, "size",
                            VIPS_SIZE_DOWN, "option_string", "fail_on=truncated", nullptr) != 0) {
    return undecodable("cannot decode");
  }
  const ImageFormat format = can_write_webp() ? ImageFormat::Webp : ImageFormat::Png;
  auto bytes = encode_image(thumbnail.get(), format, 82);
  // Decoding is lazy: a damaged file may only fail here.
  if (!bytes) return undecodable("cannot decode: " + bytes.error());
  encoded.bytes = std::move(*bytes);
  encoded.extension = format == ImageFormat::Webp ? ".webp" : ".png";
  encoded.width = vips_image_get_width(thumbnail.get());
  encoded.height = vips_image_get_height(thumbnail.get());
  return encoded;
}

// Writes `bytes` to a new hidden file in `folder` and renames it to `target`, so a reader never
// sees a partly written thumbnail. Answers errno or 0.
int write_atomically(const fs::path& folder, const fs::path& target, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  const fs::path partial = folder / partial_file_name("thumbnail", counter.fetch_add(1));
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = 0;
  for (std::size_t written = 0; written < bytes.size() && !error;) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(partial.c_str(), target.c_str()) != 0) error = errno;
  if (error) ::unlink(partial.c_str());
  return error;
}

Result<Thumbnail, ThumbnailError> make_or_find(const AppPaths& paths, std::string_view image_id) {
  auto db = open_db(paths);
  if (!db) return failure(ThumbnailFailure::Storage, db.error().detail);
  auto image = get_image_with_conn(*db, image_id);
  if (!image) return failure(ThumbnailFailure::Storage, image.error().detail);
  if (!*image) return failure(ThumbnailFailure::NotFound, "no image " + std::string(image_id));

  auto existing = read_thumbnail_row(*db, image_id);
  if (!existing) return failure(ThumbnailFailure::Storage, existing.error().detail);
  if (*existing && (*existing)->version == kThumbnailVersion && is_thumbnail_file(paths, (*existing)->file_path) &&
      is_regular_file((*existing)->file_path)) {
    const fs::path file((*existing)->file_path);
    return Thumbnail{file, media_type_of(file), static_cast<int>((*existing)->width),
                     static_cast<int>((*existing)->height), false};
  }

  auto encoded = encode_thumbnail((*image)->file_path);
  if (!encoded) return Unexpected{encoded.error()};

  const fs::path folder = *thumbnail_folder(paths);  // open_db succeeded, so there is a data folder
  if (const std::error_code ec = create_private_folder(folder)) return failure(ThumbnailFailure::Storage, ec.message());
  // Named by a digest of the id: ids are page-supplied text and must never shape a path.
  const fs::path file = folder / (hash_bytes(image_id) + encoded->extension);
  if (const int error = write_atomically(folder, file, encoded->bytes)) {
    return failure(ThumbnailFailure::Storage, std::generic_category().message(error));
  }

  auto record = Statement::prepare(*db,
      "INSERT INTO image_thumbnails (id, file_path, width, height, thumbnail_version, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(id) DO UPDATE SET file_path = excluded.file_path, width = excluded.width, "
      "height = excluded.height, thumbnail_version = excluded.thumbnail_version, created_at = excluded.created_at");
  if (!record) return failure(ThumbnailFailure::Storage, record.error().detail);
  record->bind_text(1, image_id);
  record->bind_text(2, file.native());
  record->bind_int64(3, encoded->width);
  record->bind_int64(4, encoded->height);
  record->bind_int64(5, kThumbnailVersion);
  record->bind_int64(6, current_time_millis());
  if (auto done = record->step(); !done) {
    // The image went while its thumbnail was made (the foreign key refuses the row): the file
    // must not stay behind without a row.
    ::unlink(file.c_str());
    auto still_there = get_image_with_conn(*db, image_id);
    if (still_there && !*still_there) return failure(ThumbnailFailure::NotFound, "no image " + std::string(image_id));
    return failure(ThumbnailFailure::Storage, done.error().detail);
  }
  if (*existing && (*existing)->file_path != file.native() && is_thumbnail_file(paths, (*existing)->file_path)) {
    ::unlink((*existing)->file_path.c_str());  // an earlier recipe's file of another format
  }

  // The page lays cards out by the recorded size; a row stored without one gets the picture's.
  if (auto fill = Statement::prepare(*db,
          "UPDATE images SET width = ?2, height = ?3 WHERE id = ?1 AND (width IS NULL OR height IS NULL)")) {
    fill->bind_text(1, image_id);
    fill->bind_int64(2, encoded->source_width);
    fill->bind_int64(3, encoded->source_height);
    (void)fill->step();
  }
  return Thumbnail{file, media_type_of(file), encoded->width, encoded->height, true};
}

}  // namespace

Result<Thumbnail, ThumbnailError> ensure_thumbnail(const AppPaths& paths, std::string_view image_id) {
  if (std::string error; !ensure_vips_started(&error)) return failure(ThumbnailFailure::Undecodable, error);
  if (!paths.data_dir) return failure(ThumbnailFailure::Storage, "unknown path");
  const auto claim = busy_images().claim(paths.data_dir->native() + '\0' + std::string(image_id));
  return make_or_find(paths, image_id);
}

}  // namespace brushloom::imaging
