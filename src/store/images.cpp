#include "store/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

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

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() { EVP_MD_CTX_free(context_); }

  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
      text[2 * i] = kHex[digest[i] >> 4];
      text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return text;
  }

 private:
  EVP_MD_CTX* context_;
};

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
      fs::path path = folder / (".image-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".partial");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return std::unique_ptr<PartialFile>(new PartialFile(std::move(path), fd, hash));
      if (errno != EEXIST || attempt >= 100) return Unexpected{errno};
    }
  }

  // Writes on; after the first failed write the rest is only counted, so that the decoder still
  // reports a bad payload first.
  void take(const char* bytes, std::size_t size) override {
    if (sha_) sha_->update(bytes, size);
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
  std::optional<Sha256> sha_;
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
    if (needed > out.size()) out.resize(needed);  // the file grew while being read
    end = static_cast<std::size_t>(base64::encode_to(buffer, filled, out.data() + end) - out.data());
    if (filled < kChunk) break;
  }
  std::memcpy(out.data() + end, suffix.data(), suffix.size());
  out.resize(end + suffix.size());
  return out;
}

}  // namespace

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

Result<std::vector<StoredImage>, StorageError> get_all_images_with_conn(Db& db) {
  auto stmt = Statement::prepare(db, std::string(kImageColumns) + " ORDER BY created_at DESC");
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

Result<StoredImage, ImageError> store_image_from_data_url(const AppPaths& paths, const StoreImageRequest& request) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto folder = choose_image_folder(paths, request);
  if (!folder) return Unexpected{folder.error()};
  auto header = parse_data_url_header(request.data_url);
  if (!header) return Unexpected{header.error()};

  // The payload is checked in the same pass that writes it. Where nothing may be created before
  // it has been checked (a folder that does not exist yet), or where the file cannot be made,
  // a checking pass comes first so that a bad payload is what gets reported.
  const auto check_payload = [&]() -> Result<Ok, ImageError> {
    auto checked = base64::decode_to(header->payload, base64::Whitespace::Skip, nullptr);
    if (!checked) return Unexpected{ImageError::base64(checked.error().message())};
    return Ok{};
  };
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
  auto file = PartialFile::create(*folder, /*hash=*/!given_id);
  if (!file) {
    if (auto checked = check_payload(); !checked) return Unexpected{checked.error()};
    return Unexpected{ImageError::io(errno_message(file.error()))};
  }
  if (auto decoded = base64::decode_to(header->payload, base64::Whitespace::Skip, file->get()); !decoded) {
    return Unexpected{ImageError::base64(decoded.error().message())};
  }
  if ((*file)->error()) return Unexpected{ImageError::io(errno_message((*file)->error()))};

  std::string id = given_id ? *given_id : (*file)->content_hash();
  const std::int64_t created_at = request.created_at.value_or(current_time_millis());
  const fs::path path = *folder / image_file_name(created_at, request, id, header->extension);
  if (const int error = (*file)->commit(path)) return Unexpected{ImageError::io(errno_message(error))};

  StoredImage record{std::move(id), lossy_utf8(path.native()), request.source, request.width, request.height,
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
  return record;
}

Result<std::optional<StoredImage>, ImageError> get_image(const AppPaths& paths, std::string_view id) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto image = get_image_with_conn(*db, id);
  if (!image) return Unexpected{ImageError::storage(image.error())};
  return std::move(*image);
}

Result<std::vector<StoredImage>, ImageError> get_all_images(const AppPaths& paths) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto images = get_all_images_with_conn(*db);
  if (!images) return Unexpected{ImageError::storage(images.error())};
  return std::move(*images);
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

Result<std::string, ImageError> read_image_data_url(std::string_view file_path) {
  return encode_file_as_data_url(file_path, false);
}

Result<std::string, ImageError> read_image_data_url_json(std::string_view file_path) {
  return encode_file_as_data_url(file_path, true);
}

Result<Ok, ImageError> delete_image(const AppPaths& paths, std::string_view id) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto image = get_image_with_conn(*db, id);
  if (!image) return Unexpected{ImageError::storage(image.error())};
  // unlink, not remove: a row never names a folder, and a folder must not go with it.
  if (*image) ::unlink((*image)->file_path.c_str());
  auto stmt = Statement::prepare(*db, "DELETE FROM images WHERE id = ?1");
  if (!stmt) return Unexpected{ImageError::database(stmt.error().detail)};
  stmt->bind_text(1, id);
  if (auto done = stmt->step(); !done) return Unexpected{ImageError::database(done.error().detail)};
  return Ok{};
}

Result<Ok, ImageError> clear_images(const AppPaths& paths) {
  auto db = open_db(paths);
  if (!db) return Unexpected{ImageError::storage(db.error())};
  auto images = get_all_images_with_conn(*db);
  if (!images) return Unexpected{ImageError::storage(images.error())};
  for (const StoredImage& image : *images) ::unlink(image.file_path.c_str());
  if (auto done = db->exec("DELETE FROM images"); !done) return Unexpected{ImageError::database(done.error().detail)};
  return Ok{};
}

Result<std::string, ImageError> get_default_image_directory(const AppPaths& paths) {
  auto folder = default_image_directory_path(paths);
  if (!folder) return Unexpected{folder.error()};
  return lossy_utf8(folder->native());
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
