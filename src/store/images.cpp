#include "store/images.hpp"
#include "store/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "store/base64.hpp"
#include "store/utf8.hpp"
#include "store/large_buffer.hpp"

namespace brushloom {
namespace {

namespace fs = std::filesystem;

struct DataUrlType {
  std::string_view mime_type;
  std::string_view extension;
};
constexpr DataUrlType kDataUrlTypes[] = {
    {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/jpg", "jpg"}, {"image/gif", "gif"}, {"image/webp", "webp"},
};

// Extension (lower case) to media type for files read back as data URLs.
struct ExtensionType {
  std::string_view extension;
  std::string_view mime_type;
};
constexpr ExtensionType kExtensionTypes[] = {
    {"apng", "image/apng"}, {"avif", "image/avif"},   {"bmp", "image/bmp"},          {"gif", "image/gif"},
    {"heic", "image/heic"}, {"heif", "image/heif"},   {"ico", "image/x-icon"},       {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},  {"jpeg", "image/jpeg"},   {"jpg", "image/jpeg"},         {"jxl", "image/jxl"},
    {"png", "image/png"},   {"svg", "image/svg+xml"}, {"tif", "image/tiff"},         {"tiff", "image/tiff"},
    {"webp", "image/webp"}, {"json", "application/json"}, {"pdf", "application/pdf"}, {"txt", "text/plain"},
};

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kBase64Suffix = ";base64";


// Bytes of the longest prefix of a well-formed sequence at text[pos] (at least 1): what one
// U+FFFD replaces.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  std::size_t expected;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) expected = 2;
  else if (lead == 0xE0) expected = 3, low = 0xA0;
  else if (lead == 0xED) expected = 3, high = 0x9F;
  else if (lead >= 0xE1 && lead <= 0xEF) expected = 3;
  else if (lead == 0xF0) expected = 4, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) expected = 4;
  else if (lead == 0xF4) expected = 4, high = 0x8F;
  else return 1;
  std::size_t length = 1;
  while (length < expected && pos + length < text.size()) {
    const unsigned char next = static_cast<unsigned char>(text[pos + length]);
    if (length == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) break;
    ++length;
  }
  return length;
}

struct DataUrlHeader {
  std::string mime_type;  // lower case
  std::string_view extension;
  std::string_view payload;
};

// Everything of a data URL but the payload's Base64, which is checked while it is decoded.
Result<DataUrlHeader, ImageError> parse_data_url_header(std::string_view data_url) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return Unexpected{ImageError::unsupported_data_url()};
  const std::string_view header = data_url.substr(0, comma);
  if (header.size() < kDataPrefix.size() + kBase64Suffix.size() || !header.starts_with(kDataPrefix) ||
      !header.ends_with(kBase64Suffix)) {
    return Unexpected{ImageError::unsupported_data_url()};
  }
  const std::string_view declared =
      header.substr(kDataPrefix.size(), header.size() - kDataPrefix.size() - kBase64Suffix.size());
  if (declared.empty()) return Unexpected{ImageError::unsupported_data_url()};
  std::string mime_type = ascii_lower(declared);
  for (const DataUrlType& type : kDataUrlTypes) {
    if (type.mime_type == mime_type) return DataUrlHeader{std::move(mime_type), type.extension, data_url.substr(comma + 1)};
  }
  return Unexpected{ImageError::unsupported_data_url()};
}


// Blank: empty or made only of Unicode white space.
bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t blank = base64::whitespace_length(text, pos);
    if (blank == 0) return false;
    pos += blank;
  }
  return true;
}

const std::string* usable_text(const std::optional<std::string>& text) {
  return text && !is_blank(*text) ? &*text : nullptr;
}

std::string errno_message(int error) { return std::generic_category().message(error); }

// Chooses the folder for a new image: the request's, then the stored choice, then the default.
// The stored choice is read on a short second connection.
Result<fs::path, ImageError> choose_image_folder(const AppPaths& paths, const StoreImageRequest& request) {
  if (const std::string* directory = usable_text(request.directory)) return fs::path(*directory);
  {
    auto settings_db = open_db(paths);
    if (!settings_db) return Unexpected{ImageError::storage(settings_db.error())};
    auto stored = get_settings_json_with_conn(*settings_db, kImageDirectorySettingKey);
    if (!stored) return Unexpected{ImageError::storage(stored.error())};
    if (*stored && (*stored)->is_string()) {
      const auto& text = (*stored)->get_ref<const std::string&>();
      if (!is_blank(text)) return fs::path(text);
    }
  }
  return default_image_directory_path(paths);
}

std::string image_file_name(std::int64_t created_at, const StoreImageRequest& request, std::string_view id,
                            std::string_view extension) {
  const std::uint64_t position = request.index ? std::uint64_t{*request.index} + 1 : 1;
  char number[24];
  std::snprintf(number, sizeof number, "%02llu", static_cast<unsigned long long>(position));
  std::optional<std::string_view> task;
  if (request.task_id) task = *request.task_id;
  std::string name = std::to_string(created_at);
  name.append("_").append(safe_token(task, "task", 8));
  name.append("_").append(number);
  name.append("_").append(safe_token(id, "image", 12));
  name.append(".").append(extension);
  return name;
}

constexpr std::string_view kImagePartialKind = "image";
constexpr std::string_view kThumbnailPartialKind = "thumbnail";
constexpr std::string_view kPartialSuffix = ".partial";

// The process id in a partial file's name (".<kind>-<pid>-<serial>.partial"), for names of that
// exact form only.
std::optional<pid_t> partial_file_owner(std::string_view name, std::string_view kind) {
  if (!name.starts_with('.') || !name.substr(1).starts_with(kind) || !name.ends_with(kPartialSuffix)) return std::nullopt;
  name.remove_prefix(1 + kind.size());
  if (!name.starts_with('-')) return std::nullopt;
  name = name.substr(1, name.size() - 1 - kPartialSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  const auto digits = [](std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1)) || dash > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

// How much of a picture's start is kept to read its size from: a JPEG's frame header follows its
// metadata segments (EXIF, ICC profile, XMP), which stay well below this in practice.
constexpr std::size_t kSizeHeaderBytes = std::size_t{1} << 20;

// A new file beside the image's final name, renamed over it once complete. The payload is
// decoded straight into it, so the decoded image is never held whole, and a failure leaves any
// earlier file of the final name intact rather than truncated (a row may still point to it).
class PartialFile final : public base64::ByteSink {
 public:
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { discard(); }

  static Result<std::unique_ptr<PartialFile>, int> create(const fs::path& folder, bool hash) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
      fs::path path = folder / partial_file_name(kImagePartialKind, counter.fetch_add(1));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return std::unique_ptr<PartialFile>(new PartialFile(std::move(path), fd, hash));
      if (errno != EEXIST || attempt >= 100) return Unexpected{errno};
    }
  }

  // Writes on; after the first failed write the rest is only counted, so that the decoder still
  // reports a bad payload first.
  void take(const char* bytes, std::size_t size) override {
    if (sha_) sha_->update(bytes, size);
    if (head_.size() < kSizeHeaderBytes) head_.append(bytes, std::min(size, kSizeHeaderBytes - head_.size()));
    size_ += size;
    while (size && !error_) {
      const ssize_t n = ::write(fd_, bytes, size);
      if (n < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      bytes += n, size -= static_cast<std::size_t>(n);
    }
  }

  std::string content_hash() { return sha_ ? sha_->hex() : std::string(); }

  // Closes the file and moves it to `target`, replacing what is there. Answers errno or 0.
  int commit(const fs::path& target) {
    if (!error_ && ::close(std::exchange(fd_, -1)) != 0) error_ = errno;
    if (!error_ && ::rename(path_.c_str(), target.c_str()) != 0) error_ = errno;
    if (error_) return discard(), error_;
    path_.clear();
    return 0;
  }

  int error() const { return error_; }
  std::uint64_t size() const { return size_; }
  // The first bytes written, enough to read the picture's size from its header.
  std::string_view head() const { return head_; }

  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  PartialFile(fs::path path, int fd, bool hash) : path_(std::move(path)), fd_(fd) {
    if (hash) sha_.emplace();
  }
  fs::path path_;
  int fd_;
  int error_ = 0;
  std::uint64_t size_ = 0;
  std::optional<Sha256> sha_;
  std::string head_;
};

StoredImage read_image_row(const Statement& stmt) {
  StoredImage image;
  image.id = stmt.column_text(0);
  image.file_path = stmt.column_text(1);
  image.source = stmt.column_text(2);
  image.width = stmt.column_optional_int64(3);
  image.height = stmt.column_optional_int64(4);
  image.mime_type = stmt.column_text(5);
  image.created_at = stmt.column_optional_int64(6).value_or(0);
  return image;
}

// Whether the file a row names still holds exactly these bytes (of this size and digest) under
// the extension the store would give them.
bool holds_content(const std::string& file_path, std::string_view extension, std::uint64_t size,
                   const std::string& sha256_hex) {
  if (fs::path(file_path).extension().native() != "." + std::string(extension)) return false;
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) return false;
  Sha256 sha;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return sha.hex() == sha256_hex;
}

constexpr const char* kImageColumns = "SELECT id, file_path, source, width, height, mime_type, created_at FROM images";

// Reads a regular file and writes it as a data URL, optionally as a JSON string (the URL
// needs no escaping). The file is encoded as it is read, so only the answer is held whole.
Result<std::string, ImageError> encode_file_as_data_url(std::string_view file_path, bool as_json_string) {
  const std::string path(file_path);
  const auto not_found = [&] { return Unexpected{ImageError::not_found(std::string(file_path))}; };
  // Non-blocking open so that a FIFO cannot stall the caller; only regular files are read, as
  // devices such as /dev/zero never end.
  if (path.find('\0') != std::string::npos) return not_found();  // would name another file
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return not_found();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return not_found();

  std::string prefix = as_json_string ? "\"" : "";
  prefix.append(kDataPrefix).append(mime_type_for_path(file_path)).append(";base64,");
  const std::string_view suffix = as_json_string ? "\"" : "";
  const auto too_large = [&] {
    return Unexpected{ImageError::too_large(std::string(file_path) + " (a data URL of over " +
                                            std::to_string(kMaxReadDataUrlBytes >> 20) + " MiB)")};
  };
  const auto fits = [&](std::size_t file_bytes) {
    return prefix.size() + base64::encoded_length(file_bytes) <= kMaxReadDataUrlBytes;
  };
  // Checked before anything is read: the web view cannot take an answer near its string limit.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxReadDataUrlBytes || !fits(static_cast<std::size_t>(info.st_size))) {
    return too_large();
  }

  std::string out;
  const auto expected = static_cast<std::size_t>(info.st_size);
  reserve_large(out, prefix.size() + base64::encoded_length(expected) + suffix.size());
  out.resize(prefix.size() + base64::encoded_length(expected) + suffix.size());
  std::memcpy(out.data(), prefix.data(), prefix.size());
  std::size_t end = prefix.size();

  // A multiple of 3 so that only the last chunk can need padding. On the stack, which stays
  // resident between calls, unlike a fresh heap buffer that must be faulted in every time.
  constexpr std::size_t kChunk = 3 * 64 * 1024;
  unsigned char buffer[kChunk];
  for (;;) {
    std::size_t filled = 0;
    while (filled < kChunk) {
      const ssize_t n = ::read(fd, buffer + filled, kChunk - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return not_found();
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) break;
    const std::size_t needed = end + base64::encoded_length(filled) + suffix.size();
    if (needed - suffix.size() > kMaxReadDataUrlBytes) return too_large();  // it grew while being read
    if (needed > out.size()) out.resize(needed);  // the file grew while being read
    end = static_cast<std::size_t>(base64::encode_to(buffer, filled, out.data() + end) - out.data());
    if (filled < kChunk) break;
  }
  std::memcpy(out.data() + end, suffix.data(), suffix.size());
  out.resize(end + suffix.size());
  return out;
}

void remove_unnamed_file(Db& db, const std::string& file_path);
Result<std::optional<std::string>, StorageError> take_thumbnail_row(Db& db, std::string_view id);
void remove_thumbnail_file(const AppPaths& paths, const std::optional<std::string>& file_path);

}  // namespace

namespace {

std::uint32_t big_endian(std::string_view bytes, std::size_t at, int length) {
  std::uint32_t value = 0;
  for (int i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint32_t little_endian(std::string_view bytes, std::size_t at, int length) {
  std::uint32_t value = 0;
  for (int i = length - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::optional<PixelSize> png_size(std::string_view bytes) {
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  return PixelSize{big_endian(bytes, 16, 4), big_endian(bytes, 20, 4)};
}

std::optional<PixelSize> jpeg_size(std::string_view bytes) {
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      at += 2;
      continue;
    }
    const std::uint32_t length = big_endian(bytes, at + 2, 2);
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > bytes.size()) return std::nullopt;
      return PixelSize{big_endian(bytes, at + 7, 2), big_endian(bytes, at + 5, 2)};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// The logical screen, widened to every frame's extent: decoders compose frames on a canvas of both.
std::optional<PixelSize> gif_size(std::string_view bytes) {
  if (bytes.size() < 13) return std::nullopt;
  PixelSize size{little_endian(bytes, 6, 2), little_endian(bytes, 8, 2)};
  const auto color_table = [&](unsigned char flags) -> std::size_t {
    return (flags & 0x80) ? 3u * (std::size_t{2} << (flags & 0x07)) : 0;
  };
  std::size_t at = 13 + color_table(static_cast<unsigned char>(bytes[10]));
  const auto skip_sub_blocks = [&]() -> bool {
    while (at < bytes.size()) {
      const auto length = static_cast<unsigned char>(bytes[at]);
      at += 1 + length;
      if (length == 0) return true;
    }
    return false;
  };
  while (at < bytes.size()) {
    const auto introducer = static_cast<unsigned char>(bytes[at]);
    if (introducer == 0x3B) break;  // trailer
    if (introducer == 0x21) {       // extension: label, then sub-blocks
      at += 2;
      if (!skip_sub_blocks()) break;
    } else if (introducer == 0x2C) {  // image descriptor
      if (at + 10 > bytes.size()) break;
      size.width = std::max<std::uint64_t>(size.width, std::uint64_t{little_endian(bytes, at + 1, 2)} + little_endian(bytes, at + 5, 2));
      size.height = std::max<std::uint64_t>(size.height, std::uint64_t{little_endian(bytes, at + 3, 2)} + little_endian(bytes, at + 7, 2));
      at += 10 + color_table(static_cast<unsigned char>(bytes[at + 9])) + 1;  // + LZW code size
      if (!skip_sub_blocks()) break;
    } else {
      break;  // damaged: what was read so far is what a decoder would get to
    }
  }
  return size;
}

std::optional<PixelSize> webp_size(std::string_view bytes) {
  if (bytes.size() < 30 || bytes.substr(8, 4) != "WEBP") return std::nullopt;
  const std::string_view chunk = bytes.substr(12, 4);
  if (chunk == "VP8X") return PixelSize{little_endian(bytes, 24, 3) + 1u, little_endian(bytes, 27, 3) + 1u};
  if (chunk == "VP8L") {
    if (static_cast<unsigned char>(bytes[20]) != 0x2F) return std::nullopt;
    const std::uint32_t bits = little_endian(bytes, 21, 4);
    return PixelSize{(bits & 0x3FFF) + 1u, ((bits >> 14) & 0x3FFF) + 1u};
  }
  if (chunk == "VP8 ") {
    if (bytes.substr(23, 3) != "\x9D\x01\x2A") return std::nullopt;
    return PixelSize{little_endian(bytes, 26, 2) & 0x3FFF, little_endian(bytes, 28, 2) & 0x3FFF};
  }
  return std::nullopt;
}

// The EXIF orientation (1-8) of a JPEG, from the TIFF structure of its APP1 "Exif" segment;
// 1 when it has none or it cannot be read.
int jpeg_orientation(std::string_view bytes) {
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) return 1;
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      at += 2;
      continue;
    }
    if (marker == 0xDA || (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)) {
      return 1;  // image data or the frame header: EXIF comes before both
    }
    const std::uint32_t length = big_endian(bytes, at + 2, 2);
    if (length < 2 || at + 2 + length > bytes.size()) return 1;
    const std::string_view segment = bytes.substr(at + 4, length - 2);
    if (marker == 0xE1 && segment.size() >= 14 && segment.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      const std::string_view tiff = segment.substr(6);
      const bool little = tiff.substr(0, 2) == "II";
      if (!little && tiff.substr(0, 2) != "MM") return 1;
      const auto read = [&](std::size_t offset, int bytes_long) -> std::optional<std::uint32_t> {
        if (offset + static_cast<std::size_t>(bytes_long) > tiff.size()) return std::nullopt;
        return little ? little_endian(tiff, offset, bytes_long) : big_endian(tiff, offset, bytes_long);
      };
      const auto ifd = read(4, 4);
      if (!ifd) return 1;
      const auto count = read(*ifd, 2);
      if (!count) return 1;
      for (std::uint32_t i = 0; i < *count; ++i) {
        const std::size_t entry = std::size_t{*ifd} + 2 + std::size_t{i} * 12;
        const auto tag = read(entry, 2);
        if (!tag) return 1;
        if (*tag != 0x0112) continue;
        const auto value = read(entry + 8, 2);
        return value && *value >= 1 && *value <= 8 ? static_cast<int>(*value) : 1;
      }
      return 1;
    }
    at += 2 + length;
  }
  return 1;
}

}  // namespace

std::optional<PixelSize> image_display_size(std::string_view bytes) {
  auto size = image_pixel_size(bytes);
  if (!size || size->width == 0 || size->height == 0) return std::nullopt;
  // Orientations 5 to 8 turn the picture by a quarter: it is shown with its sides swapped.
  if (bytes.starts_with("\xFF\xD8") && jpeg_orientation(bytes) >= 5) std::swap(size->width, size->height);
  return size;
}

std::optional<PixelSize> image_pixel_size(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return png_size(bytes);
  if (bytes.starts_with("\xFF\xD8")) return jpeg_size(bytes);
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return gif_size(bytes);
  if (bytes.starts_with("RIFF")) return webp_size(bytes);
  return std::nullopt;
}

Result<ParsedDataUrl, ImageError> parse_image_data_url(std::string_view data_url) {
  auto header = parse_data_url_header(data_url);
  if (!header) return Unexpected{header.error()};
  auto bytes = base64::decode(header->payload, base64::Whitespace::Skip);
  if (!bytes) return Unexpected{ImageError::base64(bytes.error().message())};
  return ParsedDataUrl{std::move(header->mime_type), header->extension, std::move(*bytes)};
}

std::string hash_bytes(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

std::string safe_token(std::optional<std::string_view> text, std::string_view fallback, std::size_t max_length) {
  std::string token;
  if (text) {
    token.reserve(text->size());
    for (std::size_t pos = 0; pos < text->size();) {
      const char c = (*text)[pos];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
        token.push_back(c);
        ++pos;
      } else {
        // One "-" per character, however many bytes it takes.
        token.push_back('-');
        const std::size_t length = utf8_sequence(*text, pos);
        pos += length ? length : ill_formed_length(*text, pos);
      }
    }
  }
  const std::size_t first = token.find_first_not_of('-');
  if (first == std::string::npos) return std::string(fallback);
  const std::size_t last = token.find_last_not_of('-');
  token = token.substr(first, std::min(last + 1 - first, max_length));
  return token.empty() ? std::string(fallback) : token;
}

std::string_view mime_type_for_path(std::string_view file_path) {
  const fs::path path{std::string(file_path)};
  const std::string extension = path.extension().string();
  if (extension.size() > 1) {
    const std::string lower = ascii_lower(std::string_view(extension).substr(1));
    for (const ExtensionType& entry : kExtensionTypes) {
      if (entry.extension == lower) return entry.mime_type;
    }
  }
  return "image/png";
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t length = utf8_sequence(text, pos)) {
      out.append(text.substr(pos, length));
      pos += length;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += ill_formed_length(text, pos);
    }
  }
  return out;
}

std::optional<fs::path> thumbnail_folder(const AppPaths& paths) {
  if (!paths.data_dir) return std::nullopt;
  return *paths.data_dir / kThumbnailFolderName;
}

bool is_thumbnail_file(const AppPaths& paths, const fs::path& file) {
  const auto folder = thumbnail_folder(paths);
  if (!folder || file.native().find('\0') != std::string::npos) return false;
  const fs::path normal = file.lexically_normal();
  const fs::path name = normal.filename();
  return !name.empty() && name != "." && name != ".." && normal.parent_path() == folder->lexically_normal();
}

Result<fs::path, ImageError> default_image_directory_path(const AppPaths& paths) {
  if (!paths.pictures_dir) return Unexpected{ImageError::path_unavailable("unknown path")};
  return *paths.pictures_dir / kDefaultImageFolderName;
}

Result<std::optional<StoredImage>, StorageError> get_image_with_conn(Db& db, std::string_view id) {
  auto stmt = Statement::prepare(db, std::string(kImageColumns) + " WHERE id = ?1");
  if (!stmt) return Unexpected{stmt.error()};
  stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return Unexpected{row.error()};
  if (!*row) return std::optional<StoredImage>{};
  return std::optional<StoredImage>{read_image_row(*stmt)};
}

namespace {

// Every image, newest first.
std::string all_images_sql() { return std::string(kImageColumns) + " ORDER BY created_at DESC"; }

Result<std::vector<StoredImage>, StorageError> images_of_query(Db& db, const std::string& sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return Unexpected{stmt.error()};
  std::vector<StoredImage> images;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Unexpected{row.error()};
    if (!*row) break;
    images.push_back(read_image_row(*stmt));
  }
  return images;
}

}  // namespace

Result<std::vector<StoredImage>, StorageError> get_all_images_with_conn(Db& db) {
  return images_of_query(db, all_images_sql());
}

namespace {

// Content on its way into the store: its type, and how it is written into the new file
// (checked only, with a null sink, on the paths that must report a bad payload first).
struct Payload {
  std::string mime_type;
  std::string_view extension;
  std::function<Result<Ok, ImageError>(base64::ByteSink*)> write;
};

// Stores the content `read_payload` describes. It is read only after the database and the
// folder are known to be usable, so their failures are reported first.
Result<StoredImage, ImageError> store_payload(const AppPaths& paths, const StoreImageRequest& request,
                                              const std::function<Result<Payload, ImageError>()>& read_payload);

}  // namespace

Result<StoredImage, ImageError> store_image_from_data_url(const AppPaths& paths, const StoreImageRequest& request) {
  return store_payload(paths, request, [&]() -> Result<Payload, ImageError> {
    auto header = parse_data_url_header(request.data_url);
    if (!header) return Unexpected{header.error()};
    const std::string_view payload = header->payload;
    return Payload{std::move(header->mime_type), header->extension,
                   [payload](base64::ByteSink* sink) -> Result<Ok, ImageError> {
                     auto decoded = base64::decode_to(payload, base64::Whitespace::Skip, sink);
                     if (!decoded) return Unexpected{ImageError::base64(decoded.error().message())};
                     return Ok{};
                   }};
  });
}

Result<StoredImage, ImageError> store_image_bytes(const AppPaths& paths, const StoreImageRequest& request,
                                                  std::string_view mime_type, std::string_view bytes) {
  return store_payload(paths, request, [&]() -> Result<Payload, ImageError> {
    for (const DataUrlType& type : kDataUrlTypes) {
      if (type.mime_type != mime_type) continue;
      return Payload{std::string(type.mime_type), type.extension,
                     [bytes](base64::ByteSink* sink) -> Result<Ok, ImageError> {
                       if (sink) sink->take(bytes.data(), bytes.size());
                       return Ok{};
                     }};
    }
    return Unexpected{ImageError::unsupported_data_url()};
  });
}

std::optional<std::string_view> sniff_image_type(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

Result<StoredImage, ImageError> store_image_stream(const AppPaths& paths, const StoreImageRequest& request,
                                                   std::optional<std::uint64_t> expected_size, const BodyReader& read) {
  const auto too_large = [] {
    return Unexpected{ImageError::too_large("over " + std::to_string(kMaxStoredImageBytes >> 20) + " MiB")};
  };
  if (expected_size && *expected_size > kMaxStoredImageBytes) return too_large();
  constexpr std::size_t kChunk = std::size_t{256} << 10;
  // The first bytes are read before anything is made, to know the picture's type.
  std::string first(kChunk, '\0');
  std::size_t filled = 0;
  bool ended = false;
  const auto incomplete = [&](std::uint64_t received) {
    return Unexpected{ImageError::incomplete(
        "received " + std::to_string(received) +
        (expected_size ? " of " + std::to_string(*expected_size) + " bytes" : " bytes before the body broke off"))};
  };
  while (filled < 16 && !ended) {
    const std::ptrdiff_t n = read(first.data() + filled, first.size() - filled);
    if (n < 0) return incomplete(filled);
    if (n == 0) ended = true;
    filled += static_cast<std::size_t>(n);
  }
  first.resize(filled);
  const auto type = sniff_image_type(first);
  if (!type) {
    return filled == 0 && expected_size.value_or(1) > 0 ? incomplete(0) : Unexpected{ImageError::unsupported_image()};
  }
  return store_payload(paths, request, [&]() -> Result<Payload, ImageError> {
    for (const DataUrlType& known : kDataUrlTypes) {
      if (known.mime_type != *type) continue;
      return Payload{std::string(known.mime_type), known.extension,
                     [&](base64::ByteSink* sink) -> Result<Ok, ImageError> {
                       // Only the type can be checked before the file is made: the rest is
                       // checked as it is written, and a bad end discards the file.
                       if (!sink) return Ok{};
                       std::uint64_t total = first.size();
                       if (total > kMaxStoredImageBytes) return too_large();
                       sink->take(first.data(), first.size());
                       std::string buffer(kChunk, '\0');
                       while (!ended) {
                         const std::ptrdiff_t n = read(buffer.data(), buffer.size());
                         if (n < 0) return incomplete(total);
                         if (n == 0) break;
                         total += static_cast<std::uint64_t>(n);
                         if (total > kMaxStoredImageBytes) return too_large();
                         if (expected_size && total > *expected_size) {
                           return Unexpected{ImageError::incomplete("more than the " + std::to_string(*expected_size) +
                                                                    " bytes announced")};
                         }
                         sink->take(buffer.data(), static_cast<std::size_t>(n));
                       }
                       if (expected_size && total != *expected_size) return incomplete(total);
                       return Ok{};
                     }};
    }
    return Unexpected{ImageError::unsupported_image()};
  });
}

namespace {

Result<StoredImage, ImageError> store_payload(const AppPaths& paths, const StoreImageRequest& request,
                                              const std::function<Result<Payload, ImageError>()>& read_payload) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto folder = choose_image_folder(paths, request);
  if (!folder) return Unexpected{folder.error()};
  auto header = read_payload();
  if (!header) return Unexpected{header.error()};

  // The payload is checked in the same pass that writes it. Where nothing may be created before
  // it has been checked (a folder that does not exist yet), or where the file cannot be made,
  // a checking pass comes first so that a bad payload is what gets reported.
  const auto check_payload = [&]() -> Result<Ok, ImageError> { return header->write(nullptr); };
  // A NUL would cut the folder's name short at the system call and name another folder.
  if (folder->native().find('\0') != std::string::npos) {
    if (auto checked = check_payload(); !checked) return Unexpected{checked.error()};
    return Unexpected{ImageError::io("file name contained an unexpected NUL byte")};
  }
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) {
    if (auto checked = check_payload(); !checked) return Unexpected{checked.error()};
    fs::create_directories(*folder, ec);
    if (ec) return Unexpected{ImageError::io(ec.message())};
  }

  const std::string* given_id = usable_text(request.image_id);
  auto file = PartialFile::create(*folder, /*hash=*/true);
  if (!file) {
    if (auto checked = check_payload(); !checked) return Unexpected{checked.error()};
    return Unexpected{ImageError::io(errno_message(file.error()))};
  }
  if (auto written = header->write(file->get()); !written) return Unexpected{written.error()};
  if ((*file)->error()) return Unexpected{ImageError::io(errno_message((*file)->error()))};

  const std::string content_hash = (*file)->content_hash();
  std::string id = given_id ? *given_id : content_hash;
  const std::int64_t created_at = request.created_at.value_or(current_time_millis());

  // Content the store already keeps under this id stays in its file: storing it again (the page
  // re-stores reference images on every submission) writes no second copy.
  auto existing = get_image_with_conn(*db, id);
  if (!existing) return Unexpected{ImageError::storage(existing.error())};
  std::string file_path;
  const bool same_content =
      *existing && holds_content((*existing)->file_path, header->extension, (*file)->size(), content_hash);
  if (same_content) {
    (*file)->discard();
    file_path = (*existing)->file_path;
  } else {
    const fs::path path = *folder / image_file_name(created_at, request, id, header->extension);
    if (const int error = (*file)->commit(path)) return Unexpected{ImageError::io(errno_message(error))};
    file_path = lossy_utf8(path.native());
  }

  // The size the picture's own header declares, upright as it is shown, so that a new picture's
  // size is known at once; the request's only where the header cannot be read.
  std::optional<std::int64_t> width = request.width, height = request.height;
  if (const auto shown = image_display_size((*file)->head())) {
    width = static_cast<std::int64_t>(shown->width);
    height = static_cast<std::int64_t>(shown->height);
  }
  StoredImage record{std::move(id), std::move(file_path), request.source, width, height,
                     std::move(header->mime_type), created_at};

  // An existing id keeps its first creation time and any size the new request leaves out.
  auto stmt = Statement::prepare(*db,
      "INSERT INTO images (id, file_path, source, width, height, mime_type, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(id) DO UPDATE SET file_path = excluded.file_path, source = excluded.source, "
      "width = COALESCE(excluded.width, images.width), height = COALESCE(excluded.height, images.height), "
      "mime_type = excluded.mime_type");
  if (!stmt) return Unexpected{ImageError::database(stmt.error().detail)};
  stmt->bind_text(1, record.id);
  stmt->bind_text(2, record.file_path);
  stmt->bind_text(3, record.source);
  stmt->bind_optional_int64(4, record.width);
  stmt->bind_optional_int64(5, record.height);
  stmt->bind_text(6, record.mime_type);
  stmt->bind_int64(7, record.created_at);
  if (auto done = stmt->step(); !done) return Unexpected{ImageError::database(done.error().detail)};
  // The file the row named before, when it was replaced, would otherwise stay behind unowned.
  if (*existing && (*existing)->file_path != record.file_path) remove_unnamed_file(*db, (*existing)->file_path);
  // New content under a known id: its thumbnail shows the old picture.
  if (*existing && !same_content) {
    if (auto thumbnail = take_thumbnail_row(*db, record.id)) remove_thumbnail_file(paths, *thumbnail);
  }
  return record;
}

}  // namespace

Result<std::optional<StoredImage>, ImageError> get_image(const AppPaths& paths, std::string_view id) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto image = get_image_with_conn(*db, id);
  if (!image) return Unexpected{ImageError::storage(image.error())};
  return std::move(*image);
}

namespace {

Result<std::vector<StoredImage>, ImageError> query_images(const AppPaths& paths, const std::string& sql) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto images = images_of_query(*db, sql);
  if (!images) return Unexpected{ImageError::storage(images.error())};
  return std::move(*images);
}

}  // namespace

Result<std::vector<StoredImage>, ImageError> get_all_images(const AppPaths& paths) {
  return query_images(paths, all_images_sql());
}

Result<std::vector<StoredImage>, ImageError> get_unreferenced_images(const AppPaths& paths) {
  // The fields a task names images in; a document that does not parse names none. NOT IN would
  // match nothing at all with a NULL in its list, so absent masks are left out.
  static const std::string sql = std::string(R"SQL(
    WITH documents AS MATERIALIZED (SELECT task_json AS doc FROM tasks WHERE json_valid(task_json)),
    named(id) AS (
      SELECT e.value FROM documents, json_each(documents.doc, '$.inputImageIds') AS e
      UNION ALL SELECT e.value FROM documents, json_each(documents.doc, '$.outputImages') AS e
      UNION ALL SELECT e.value FROM documents, json_each(documents.doc, '$.rawOutputImages') AS e
      UNION ALL SELECT json_extract(documents.doc, '$.maskImageId') FROM documents)
    )SQL") + kImageColumns + " WHERE id NOT IN (SELECT id FROM named WHERE id IS NOT NULL) ORDER BY created_at DESC";
  return query_images(paths, sql);
}

Result<std::vector<std::string>, ImageError> get_all_image_ids(const AppPaths& paths) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto stmt = Statement::prepare(*db, "SELECT id FROM images ORDER BY rowid");
  if (!stmt) return Unexpected{ImageError::database(stmt.error().detail)};
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Unexpected{ImageError::database(row.error().detail)};
    if (!*row) break;
    ids.emplace_back(stmt->column_text(0));
  }
  return ids;
}

namespace {

// Whether `outer` (a resolved folder) holds `inner` (a resolved path) somewhere below it.
bool is_inside(const std::string& outer, const std::string& inner) {
  return inner.size() > outer.size() + 1 && inner.starts_with(outer) && inner[outer.size()] == '/';
}

std::optional<std::string> resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string text(real);
  std::free(real);
  return text;
}

// The page may read a file an `images` row names; while the database cannot be used, a file
// inside the default image folder (links resolved, so none leads out of it).
bool may_read(const AppPaths& paths, std::string_view file_path) {
  if (file_path.find('\0') != std::string_view::npos) return false;
  if (auto db = open_db(paths)) {
    if (auto stmt = Statement::prepare(*db, "SELECT 1 FROM images WHERE file_path = ?1 LIMIT 1")) {
      stmt->bind_text(1, file_path);
      if (auto row = stmt->step()) return *row;
    }
  }
  auto folder = default_image_directory_path(paths);
  if (!folder) return false;
  const auto real_folder = resolved(folder->native());
  const auto real_file = resolved(std::string(file_path));
  return real_folder && real_file && is_inside(*real_folder, *real_file);
}

Result<std::string, ImageError> read_if_allowed(const AppPaths& paths, std::string_view file_path, bool as_json) {
  if (!may_read(paths, file_path)) return Unexpected{ImageError::not_found(std::string(file_path))};
  return encode_file_as_data_url(file_path, as_json);
}

// Unlinks a file no row names any more. Two ids may share a file name (their tokens are cut
// and cleaned), so a file another row still names stays.
void remove_unnamed_file(Db& db, const std::string& file_path) {
  auto stmt = Statement::prepare(db, "SELECT 1 FROM images WHERE file_path = ?1 LIMIT 1");
  if (!stmt) return;
  stmt->bind_text(1, file_path);
  auto row = stmt->step();
  // unlink, not remove: a row never names a folder, and a folder must not go with it.
  if (row && !*row) ::unlink(file_path.c_str());
}

// The file of an image's thumbnail row, read and deleted on `db` (inside the caller's
// transaction); the file itself is for the caller to remove once the change is committed.
Result<std::optional<std::string>, StorageError> take_thumbnail_row(Db& db, std::string_view id) {
  auto select = Statement::prepare(db, "SELECT file_path FROM image_thumbnails WHERE id = ?1");
  if (!select) return Unexpected{select.error()};
  select->bind_text(1, id);
  auto row = select->step();
  if (!row) return Unexpected{row.error()};
  if (!*row) return std::optional<std::string>{};
  std::optional<std::string> file_path{std::string(select->column_text(0))};
  // Explicitly, not only by the foreign key's cascade: a connection opened elsewhere without
  // foreign keys must not leave the row behind.
  auto remove = Statement::prepare(db, "DELETE FROM image_thumbnails WHERE id = ?1");
  if (!remove) return Unexpected{remove.error()};
  remove->bind_text(1, id);
  if (auto done = remove->step(); !done) return Unexpected{done.error()};
  return file_path;
}

void remove_thumbnail_file(const AppPaths& paths, const std::optional<std::string>& file_path) {
  if (file_path && is_thumbnail_file(paths, *file_path)) ::unlink(file_path->c_str());
}

// BEGIN IMMEDIATE ... COMMIT, rolled back when dropped uncommitted.
class Transaction {
 public:
  static Result<Transaction, StorageError> begin(Db& db) {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return Unexpected{begun.error()};
    return Transaction(db);
  }
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (db_) (void)db_->exec("ROLLBACK");
  }
  Result<Ok, StorageError> commit() {
    auto done = db_->exec("COMMIT");
    if (done) db_ = nullptr;
    return done;
  }

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_;
};

}  // namespace

Result<std::string, ImageError> read_image_data_url(const AppPaths& paths, std::string_view file_path) {
  return read_if_allowed(paths, file_path, false);
}

Result<std::string, ImageError> read_image_data_url_json(const AppPaths& paths, std::string_view file_path) {
  return read_if_allowed(paths, file_path, true);
}

Result<Ok, ImageError> delete_image(const AppPaths& paths, std::string_view id) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto transaction = Transaction::begin(*db);
  if (!transaction) return Unexpected{ImageError::database(transaction.error().detail)};
  auto image = get_image_with_conn(*db, id);
  if (!image) return Unexpected{ImageError::storage(image.error())};
  if (!*image) return Ok{};
  auto thumbnail = take_thumbnail_row(*db, id);
  if (!thumbnail) return Unexpected{ImageError::database(thumbnail.error().detail)};
  auto stmt = Statement::prepare(*db, "DELETE FROM images WHERE id = ?1");
  if (!stmt) return Unexpected{ImageError::database(stmt.error().detail)};
  stmt->bind_text(1, id);
  if (auto done = stmt->step(); !done) return Unexpected{ImageError::database(done.error().detail)};
  if (auto done = transaction->commit(); !done) return Unexpected{ImageError::database(done.error().detail)};
  // A file that cannot be removed is left behind: harmless, unlike a row without its file.
  remove_unnamed_file(*db, (*image)->file_path);
  remove_thumbnail_file(paths, *thumbnail);
  return Ok{};
}

Result<Ok, ImageError> clear_images(const AppPaths& paths) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto transaction = Transaction::begin(*db);
  if (!transaction) return Unexpected{ImageError::database(transaction.error().detail)};
  auto images = get_all_images_with_conn(*db);
  if (!images) return Unexpected{ImageError::storage(images.error())};
  if (auto done = db->exec("DELETE FROM image_thumbnails; DELETE FROM images"); !done) {
    return Unexpected{ImageError::database(done.error().detail)};
  }
  if (auto done = transaction->commit(); !done) return Unexpected{ImageError::database(done.error().detail)};
  for (const StoredImage& image : *images) ::unlink(image.file_path.c_str());
  // Every file in the thumbnail folder, not only those rows named: a thumbnail made while the
  // rows went, or left by a crash, must not outlive the images either.
  if (const auto folder = thumbnail_folder(paths)) {
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec)) ::unlink(it->path().c_str());
    }
  }
  return Ok{};
}

std::string partial_file_name(std::string_view kind, unsigned serial) {
  return "." + std::string(kind) + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial) +
         std::string(kPartialSuffix);
}

std::size_t remove_stale_partial_files(const AppPaths& paths) {
  std::vector<std::pair<fs::path, std::string_view>> folders;
  if (auto folder = default_image_directory_path(paths)) folders.emplace_back(*folder, kImagePartialKind);
  if (auto db = open_db(paths)) {
    auto stored = get_settings_json_with_conn(*db, kImageDirectorySettingKey);
    if (stored && *stored && (*stored)->is_string() && !is_blank((*stored)->get_ref<const std::string&>())) {
      folders.emplace_back((*stored)->get<std::string>(), kImagePartialKind);
    }
  }
  if (auto folder = thumbnail_folder(paths)) folders.emplace_back(*folder, kThumbnailPartialKind);
  std::size_t removed = 0;
  for (const auto& [folder, kind] : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto owner = partial_file_owner(it->path().filename().native(), kind);
      if (!owner || *owner == ::getpid()) continue;
      // A store of another running instance is still writing it.
      if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
      if (it->is_regular_file(ec) && ::unlink(it->path().c_str()) == 0) ++removed;
    }
  }
  return removed;
}

Result<std::string, ImageError> get_default_image_directory(const AppPaths& paths) {
  auto folder = default_image_directory_path(paths);
  if (!folder) return Unexpected{folder.error()};
  return lossy_utf8(folder->native());
}

Result<fs::path, ImageError> configured_image_folder(const AppPaths& paths) {
  return choose_image_folder(paths, StoreImageRequest{});
}

Result<Ok, ImageError> set_image_directory(const AppPaths& paths, std::string_view directory) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  if (auto done = put_settings_json_with_conn(*db, kImageDirectorySettingKey, nlohmann::json(std::string(directory)));
      !done) {
    return Unexpected{ImageError::storage(done.error())};
  }
  return Ok{};
}

}  // namespace brushloom
