// Import: a history archive checked, then what is new added in one transaction.
//
// Before anything is written: the central directory (names, links, sizes, overlaps) and
// history.json (version, every image record, every task). Then each picture is read once and
// hashed against its id; a new one is written beside its final name as it is read and moved into
// place when its hash matches. Last, the image rows and the new tasks go in as one transaction.
// Anything that fails on the way (a bad picture found late, a full disk, a cancel, the database)
// removes the pictures this import moved into place, and writes no row.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <istream>
#include <limits>
#include <memory>
#include <streambuf>
#include <unordered_map>
#include <unordered_set>

#include <openssl/evp.h>
#include <sqlite3.h>
#include <zip.h>

#include "store/images.hpp"
#include "store/sha256.hpp"
#include "store/json_text.hpp"
#include "store/storage.hpp"
#include "transfer/archive_names.hpp"
#include "transfer/history_archive.hpp"

namespace brushloom {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kReadChunk = 1 << 20;
// Deeper than any task document the app writes; writing a document out recurses once a level.
constexpr int kMaxTaskNesting = 64;

TransferError refused(std::string text) { return {TransferError::Kind::Refused, "无法导入：" + std::move(text)}; }
TransferError failed(std::string text) { return {TransferError::Kind::Failed, "导入失败：" + std::move(text)}; }
TransferError cancelled() { return {TransferError::Kind::Cancelled, "已取消导入"}; }

std::string bytes_text(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (std::uint64_t{1} << 30)) std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  else std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}


// ---- the archive ---------------------------------------------------------------------------------

struct Entry {
  zip_uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;
  std::optional<PictureEntryName> picture;  // nullopt: history.json
};

struct ArchiveLayout {
  std::optional<Entry> history;
  std::vector<Entry> pictures;
};

class ZipArchive {
 public:
  ZipArchive() = default;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive() {
    if (archive_) zip_discard(archive_);
  }
  zip_t* get() const { return archive_; }
  zip_t*& slot() { return archive_; }

 private:
  zip_t* archive_ = nullptr;
};

std::string zip_text(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return lossy_utf8(text ? text : "unknown error");
}

std::string file_error_text(zip_file_t* file) {
  const char* text = zip_file_strerror(file);
  return lossy_utf8(text ? text : "unknown error");
}

// Every entry's name, kind and declared size, before any data is read.
Result<ArchiveLayout, TransferError> read_layout(zip_t* archive, std::uint64_t archive_size) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxArchiveEntries) {
    return Unexpected{refused("归档中的条目过多")};
  }
  ArchiveLayout layout;
  std::unordered_set<std::string> names;
  std::uint64_t stored_bytes = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
      return Unexpected{refused("无法读取第 " + std::to_string(index + 1) + " 个条目：" + zip_text(archive))};
    }
    const std::string name = lossy_utf8(stat.name);
    const std::string shown = "“" + name + "”";
    if (!names.insert(name).second) return Unexpected{refused("归档中有重名的条目 " + shown)};

    Entry entry{index, name, 0, parse_picture_entry_name(name)};
    if (name != kHistoryEntryName && !entry.picture) return Unexpected{refused("归档中有不允许的条目 " + shown)};

    // Links, folders and devices: only plain files may be taken.
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
      const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG) return Unexpected{refused("归档中的条目 " + shown + " 不是普通文件（链接或文件夹）")};
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
      return Unexpected{refused("归档中的条目 " + shown + " 已加密")};
    }
    if (!(stat.valid & ZIP_STAT_SIZE) || !(stat.valid & ZIP_STAT_COMP_SIZE) || !(stat.valid & ZIP_STAT_COMP_METHOD)) {
      return Unexpected{refused("归档中的条目 " + shown + " 没有声明大小")};
    }
    const std::uint64_t limit = entry.picture ? kMaxArchivedPictureBytes : kMaxHistoryEntryBytes;
    if (stat.size > limit) {
      return Unexpected{refused("归档中的条目 " + shown + " 过大（声明 " + bytes_text(stat.size) + "，上限 " +
                                bytes_text(limit) + "）")};
    }
    // Pictures are stored as they are, byte for byte; only history.json may be deflated, and deflate
    // cannot make more than about 1032 bytes of one: a claim past that is a bomb.
    const bool stored = stat.comp_method == ZIP_CM_STORE && stat.comp_size == stat.size;
    const bool deflated = !entry.picture && stat.comp_method == ZIP_CM_DEFLATE && stat.size / 1032 <= stat.comp_size;
    if (!stored && !deflated) return Unexpected{refused("归档中的条目 " + shown + " 的压缩方式或大小不可信")};
    // Entries share no bytes: their data together fits the file. Overlapping entries are how a
    // small archive claims to unpack to terabytes.
    stored_bytes += stat.comp_size;
    if (stored_bytes > archive_size) return Unexpected{refused("归档中的条目互相重叠或大小不符")};

    entry.size = stat.size;
    if (entry.picture) layout.pictures.push_back(std::move(entry));
    else layout.history = std::move(entry);
  }
  if (!layout.history) return Unexpected{refused("归档中没有 history.json")};
  return layout;
}

// Reads one entry to its end, handing each chunk to `take`; more or fewer bytes than declared,
// a damaged entry (libzip checks its CRC at the end), or `take` answering false fails it.
template <class Take>
Result<Ok, TransferError> read_entry(zip_t* archive, const Entry& entry, std::vector<char>& buffer,
                                     const TransferProgress& progress, Take&& take) {
  zip_file_t* file = zip_fopen_index(archive, entry.index, 0);
  if (!file) return Unexpected{refused("无法读取 “" + entry.name + "”：" + zip_text(archive))};
  struct Closer {
    zip_file_t* file;
    ~Closer() { zip_fclose(file); }
  } closer{file};
  std::uint64_t total = 0;
  for (;;) {
    if (progress.cancel_requested()) return Unexpected{cancelled()};
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return Unexpected{refused("“" + entry.name + "” 已损坏：" + file_error_text(file))};
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > entry.size) return Unexpected{refused("“" + entry.name + "” 比声明的大")};
    if (auto taken = take(buffer.data(), static_cast<std::size_t>(n)); !taken) return Unexpected{taken.error()};
  }
  if (total != entry.size) return Unexpected{refused("“" + entry.name + "” 不完整")};
  return Ok{};
}

// ---- history.json ------------------------------------------------------------------------------

// The entry as a stream for the JSON parser, read in large chunks and never past its declared size.
class EntryStreamBuffer final : public std::streambuf {
 public:
  EntryStreamBuffer(zip_file_t* file, std::uint64_t declared, const TransferProgress& progress)
      : file_(file), remaining_(declared), progress_(progress), buffer_(kReadChunk) {}
  const std::optional<std::string>& failure() const { return failure_; }
  bool cancelled() const { return cancelled_; }
  // Whether the entry ended exactly where it said it would.
  bool at_declared_end() {
    if (failure_ || remaining_ != 0) return false;
    char extra;
    return zip_fread(file_, &extra, 1) == 0;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (failure_ || remaining_ == 0) return traits_type::eof();
    if (progress_.cancel_requested()) {
      cancelled_ = true;
      failure_ = "cancelled";
      return traits_type::eof();
    }
    const zip_int64_t n = zip_fread(file_, buffer_.data(), std::min<std::uint64_t>(buffer_.size(), remaining_));
    if (n <= 0) {
      failure_ = n < 0 ? file_error_text(file_) : "不完整";
      return traits_type::eof();
    }
    remaining_ -= static_cast<std::uint64_t>(n);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  zip_file_t* file_;
  std::uint64_t remaining_;
  const TransferProgress& progress_;
  std::vector<char> buffer_;
  std::optional<std::string> failure_;
  bool cancelled_ = false;
};

struct ImageRecord {
  std::string id;
  std::string source;
  std::string mime_type;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
};

std::optional<std::int64_t> json_int64(const json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A reason when `record` is not an image record as history.json lists them.
Result<ImageRecord, std::string> read_image_record(const json& record) {
  if (!record.is_object()) return Unexpected{std::string("不是对象")};
  ImageRecord image;
  const auto text = [&](const char* key, std::string& into) -> bool {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("id", image.id) || !is_content_id(image.id)) return Unexpected{std::string("id 不是 SHA-256")};
  if (!text("mimeType", image.mime_type) || archive_extension_of(image.mime_type).empty()) {
    return Unexpected{"图片 " + image.id + " 的类型不受支持"};
  }
  if (!text("source", image.source)) return Unexpected{"图片 " + image.id + " 缺少 source"};
  auto created = record.find("createdAt");
  if (created == record.end() || !json_int64(*created)) return Unexpected{"图片 " + image.id + " 缺少 createdAt"};
  image.created_at = *json_int64(*created);
  for (auto [key, into] : {std::pair{"width", &image.width}, std::pair{"height", &image.height}}) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) continue;
    if (!json_int64(*it) || *json_int64(*it) < 0) return Unexpected{"图片 " + image.id + " 的 " + key + " 无效"};
    *into = json_int64(*it);
  }
  return image;
}

// A reason when `task` is not a task document the app could have stored and shown.
std::optional<std::string> task_problem(const json& task) {
  if (!task.is_object()) return "不是对象";
  auto id = task.find("id");
  if (id == task.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > 256) {
    return "缺少 id";
  }
  const auto has = [&](const char* key, auto&& check) {
    auto it = task.find(key);
    return it != task.end() && check(*it);
  };
  const auto optional = [&](const char* key, auto&& check) {
    auto it = task.find(key);
    return it == task.end() || it->is_null() || check(*it);
  };
  const auto is_text = [](const json& v) { return v.is_string(); };
  const auto is_time = [](const json& v) { return json_int64(v).has_value() && *json_int64(v) >= 0; };
  const auto is_id_list = [](const json& v) {
    if (!v.is_array()) return false;
    for (const json& item : v) if (!item.is_string()) return false;
    return true;
  };
  if (!has("prompt", is_text)) return "缺少 prompt";
  if (!has("status", [](const json& v) { return v.is_string(); })) return "缺少 status";
  if (!has("createdAt", is_time)) return "createdAt 无效";
  if (!optional("finishedAt", is_time)) return "finishedAt 无效";
  if (!has("params", [](const json& v) { return v.is_object(); })) return "缺少 params";
  if (!has("outputImages", is_id_list)) return "outputImages 无效";
  for (const char* key : {"inputImageIds", "rawOutputImages"}) {
    if (!optional(key, is_id_list)) return std::string(key) + " 无效";
  }
  for (const char* key : {"maskImageId", "maskTargetImageId"}) {
    if (!optional(key, is_text)) return std::string(key) + " 无效";
  }
  return std::nullopt;
}

struct HistoryContents {
  std::unordered_map<std::string, ImageRecord> images;
  std::uint64_t tasks = 0;
};

// Reads history.json as a stream; each task is handed to `on_task` and then dropped, so the
// whole list never sits in memory. Checks everything the archive's text says.
template <class OnTask>
Result<HistoryContents, TransferError> read_history(zip_t* archive, const Entry& entry, const TransferProgress& progress,
                                                    OnTask&& on_task) {
  zip_file_t* file = zip_fopen_index(archive, entry.index, 0);
  if (!file) return Unexpected{refused("无法读取 history.json：" + zip_text(archive))};
  struct Closer {
    zip_file_t* file;
    ~Closer() { zip_fclose(file); }
  } closer{file};
  EntryStreamBuffer buffer(file, entry.size, progress);
  std::istream stream(&buffer);

  HistoryContents contents;
  std::optional<std::string> problem;  // the first one found
  std::optional<TransferError> stop;   // from `on_task`
  std::string section;
  bool too_deep = false;
  std::unordered_set<std::string> task_ids;
  const auto note = [&](std::string text) {
    if (!problem) problem = std::move(text);
  };
  const auto element = [&](json& value) {
    if (section == "tasks") {
      ++contents.tasks;
      if (too_deep) {
        note("第 " + std::to_string(contents.tasks) + " 个任务嵌套过深");
      } else if (auto why = task_problem(value)) {
        note("第 " + std::to_string(contents.tasks) + " 个任务无效：" + *why);
      } else if (!task_ids.insert(value["id"].get<std::string>()).second) {
        note("任务 " + value["id"].get<std::string>() + " 出现了两次");
      } else if (!problem && !stop) {
        if (auto taken = on_task(value); !taken) stop = taken.error();
      }
    } else if (section == "images") {
      auto record = read_image_record(value);
      if (!record) note("图片记录无效：" + record.error());
      else if (!contents.images.emplace(record->id, *record).second) note("图片 " + record->id + " 记录了两次");
    }
    too_deep = false;
  };
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    if (depth == 1 && event == json::parse_event_t::key) {
      section = parsed.is_string() ? parsed.get<std::string>() : std::string();
      return true;
    }
    if (depth > kMaxTaskNesting && (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
      too_deep = true;
      return false;
    }
    if (section != "tasks" && section != "images") return true;
    if (depth == 2 && (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end ||
                       event == json::parse_event_t::value)) {
      element(parsed);
      return false;  // each element is dropped once looked at
    }
    return true;
  };
  json root = json::parse(stream, callback, /*allow_exceptions=*/false);
  if (buffer.cancelled()) return Unexpected{cancelled()};
  if (buffer.failure()) return Unexpected{refused("history.json 已损坏：" + *buffer.failure())};
  if (root.is_discarded() || !root.is_object()) return Unexpected{refused("history.json 不是有效的 JSON")};
  if (!buffer.at_declared_end()) return Unexpected{refused("history.json 已损坏：" + file_error_text(file))};
  auto version = root.find("formatVersion");
  if (version == root.end() || !version->is_number_integer()) return Unexpected{refused("history.json 没有格式版本")};
  if (*version != kHistoryArchiveFormatVersion) {
    return Unexpected{refused("不支持的归档格式版本 " + version->dump() + "（支持 " +
                              std::to_string(kHistoryArchiveFormatVersion) + "）")};
  }
  for (const char* key : {"tasks", "images"}) {
    auto it = root.find(key);
    if (it == root.end() || !it->is_array()) return Unexpected{refused(std::string("history.json 缺少 ") + key)};
  }
  if (problem) return Unexpected{refused(*problem)};
  if (stop) return Unexpected{*stop};
  return contents;
}

// ---- the store -------------------------------------------------------------------------------------

// The new file of one picture, written beside its final name under a hidden partial name (which
// the start-up sweep removes if the app dies meanwhile).
class PictureWriter {
 public:
  PictureWriter(const PictureWriter&) = delete;
  PictureWriter& operator=(const PictureWriter&) = delete;
  ~PictureWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!partial_.empty()) ::unlink(partial_.c_str());
  }

  static Result<std::unique_ptr<PictureWriter>, int> create(const fs::path& folder) {
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0;; ++attempt) {
      fs::path path = folder / partial_file_name("image", 1'000'000 + serial.fetch_add(1));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return std::unique_ptr<PictureWriter>(new PictureWriter(std::move(path), fd));
      if (errno != EEXIST || attempt >= 100) return Unexpected{errno};
    }
  }

  int write(const char* data, std::size_t size) {
    while (size) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      data += n, size -= static_cast<std::size_t>(n);
    }
    return 0;
  }

  // Moves the file to `target`, which must not exist yet; answers errno or 0.
  int place(const fs::path& target) {
    if (::close(std::exchange(fd_, -1)) != 0) return errno;
    if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return errno;
      // A file system without the no-replace rename: a hard link fails the same way on a taken name.
      if (::link(partial_.c_str(), target.c_str()) != 0) return errno;
      ::unlink(partial_.c_str());
    }
    partial_.clear();
    return 0;
  }

 private:
  PictureWriter(fs::path partial, int fd) : partial_(std::move(partial)), fd_(fd) {}
  fs::path partial_;
  int fd_;
};

// Files this import moved into place; removed again unless the import is kept.
class PlacedFiles {
 public:
  PlacedFiles() = default;
  PlacedFiles(const PlacedFiles&) = delete;
  PlacedFiles& operator=(const PlacedFiles&) = delete;
  ~PlacedFiles() {
    if (kept_) return;
    for (const fs::path& file : files_) ::unlink(file.c_str());
  }
  void add(fs::path file) { files_.push_back(std::move(file)); }
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> files_;
  bool kept_ = false;
};

class Transaction {
 public:
  explicit Transaction(Db& db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Result<Ok, StorageError> begin() {
    auto begun = db_.exec("BEGIN IMMEDIATE");
    open_ = begun.ok();
    return begun;
  }
  Result<Ok, StorageError> commit() {
    auto done = db_.exec("COMMIT");
    if (done) open_ = false;
    return done;
  }

 private:
  Db& db_;
  bool open_ = false;
};

// Whether the store already keeps this picture: a row with a file of the archived size. Its
// content was hashed when it was stored; it is not read again.
Result<std::optional<std::string>, StorageError> stored_file_of(Db& db, const std::string& id, std::uint64_t size) {
  auto image = get_image_with_conn(db, id);
  if (!image) return Unexpected{image.error()};
  if (!*image) return std::optional<std::string>{};
  struct stat info {};
  const std::string& path = (*image)->file_path;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{path};
}

struct PictureToWrite {
  const Entry* entry;
  const ImageRecord* record;
  bool write;  // false: the store keeps it already
};

}  // namespace

Result<HistoryImportSummary, TransferError> import_history(const AppPaths& paths, const fs::path& archive_path,
                                                           TransferProgress& progress) {
  progress.set_phase("checking", 0);
  struct stat archive_info {};
  if (::stat(archive_path.c_str(), &archive_info) != 0 || !S_ISREG(archive_info.st_mode)) {
    return Unexpected{refused("找不到归档文件 " + lossy_utf8(archive_path.native()))};
  }
  ZipArchive archive;
  int open_error = 0;
  archive.slot() = zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &open_error);
  if (!archive.get()) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    std::string text = lossy_utf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return Unexpected{refused("这不是完整的历史归档（" + text + "）")};
  }
  auto layout = read_layout(archive.get(), static_cast<std::uint64_t>(archive_info.st_size));
  if (!layout) return Unexpected{layout.error()};

  // ---- before anything is written: the names, sizes and links above, and the whole text ----
  progress.set_phase("checking", 1);
  auto contents = read_history(archive.get(), *layout->history, progress, [](const json&) -> Result<Ok, TransferError> {
    return Ok{};
  });
  if (!contents) return Unexpected{contents.error()};
  if (contents->images.size() != layout->pictures.size()) {
    return Unexpected{refused("图片记录（" + std::to_string(contents->images.size()) + "）与图片文件（" +
                              std::to_string(layout->pictures.size()) + "）不一致")};
  }
  for (const Entry& entry : layout->pictures) {
    auto record = contents->images.find(entry.picture->id);
    if (record == contents->images.end()) return Unexpected{refused("“" + entry.name + "” 没有图片记录")};
    if (archive_extension_of(record->second.mime_type) != entry.picture->extension) {
      return Unexpected{refused("“" + entry.name + "” 与记录的类型 " + record->second.mime_type + " 不符")};
    }
  }
  // ---- what is new ----
  auto db = open_db(paths);
  if (!db) return Unexpected{failed(db.error().text())};
  std::vector<PictureToWrite> pictures;
  HistoryImportSummary summary;
  std::uint64_t bytes_to_write = 0;
  for (const Entry& entry : layout->pictures) {
    auto stored = stored_file_of(*db, entry.picture->id, entry.size);
    if (!stored) return Unexpected{failed(stored.error().text())};
    pictures.push_back({&entry, &contents->images.at(entry.picture->id), !*stored});
    if (*stored) ++summary.images_present;
    else bytes_to_write += entry.size;
  }
  auto folder = configured_image_folder(paths);
  if (!folder) return Unexpected{failed(folder.error().text())};
  if (bytes_to_write > 0) {
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return Unexpected{failed("无法创建图片文件夹 " + lossy_utf8(folder->native()) + "：" + ec.message())};
    struct statvfs space {};
    if (::statvfs(folder->c_str(), &space) == 0) {
      const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
      if (free_bytes < bytes_to_write) {
        return Unexpected{failed("磁盘空间不足：需要 " + bytes_text(bytes_to_write) + "，可用 " + bytes_text(free_bytes))};
      }
    }
  }

  // ---- the pictures: each read once and hashed; a new one written beside its final name as it
  // is read and moved into place once its hash is its id. A bad one found late removes those
  // placed before it. ----
  progress.set_phase("writing", pictures.size() + 1);
  std::vector<char> buffer(kReadChunk);
  PlacedFiles placed;
  std::vector<std::pair<const PictureToWrite*, std::string>> rows;  // with the file each row names
  std::uint64_t pictures_done = 0;
  for (const PictureToWrite& picture : pictures) {
    std::unique_ptr<PictureWriter> writer;
    if (picture.write) {
      auto created = PictureWriter::create(*folder);
      if (!created) return Unexpected{failed(lossy_utf8(folder->native()) + "：" + std::generic_category().message(created.error()))};
      writer = std::move(*created);
    }
    Sha256 sha;
    auto read = read_entry(archive.get(), *picture.entry, buffer, progress, [&](const char* data, std::size_t size) -> Result<Ok, TransferError> {
      sha.update(data, size);
      if (!writer) return Ok{};
      if (const int error = writer->write(data, size)) return Unexpected{failed(std::generic_category().message(error))};
      return Ok{};
    });
    if (!read) return Unexpected{read.error()};
    if (sha.hex() != picture.entry->picture->id) return Unexpected{refused("“" + picture.entry->name + "” 的内容与其 ID 不符")};
    if (writer) {
      const std::string stem =
          std::to_string(picture.record->created_at) + "_import_01_" + picture.entry->picture->id.substr(0, 12);
      int placed_error = EEXIST;
      fs::path target;
      for (int attempt = 0; placed_error == EEXIST && attempt < 100; ++attempt) {
        target = *folder / (stem + (attempt ? "-" + std::to_string(attempt) : std::string()) + "." +
                            picture.entry->picture->extension);
        placed_error = writer->place(target);
      }
      if (placed_error) return Unexpected{failed(lossy_utf8(target.native()) + "：" + std::generic_category().message(placed_error))};
      placed.add(target);
      rows.emplace_back(&picture, lossy_utf8(target.native()));
    }
    progress.set_done(++pictures_done);
  }

  Transaction transaction(*db);
  if (auto begun = transaction.begin(); !begun) return Unexpected{failed(begun.error().text())};
  for (const auto& [picture, file_path] : rows) {
    const ImageRecord& record = *picture->record;
    // A row whose file was gone keeps its other columns and names the new file.
    auto stmt = Statement::prepare(*db,
        "INSERT INTO images (id, file_path, source, width, height, mime_type, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT(id) DO UPDATE SET file_path = excluded.file_path");
    if (!stmt) return Unexpected{failed(stmt.error().text())};
    stmt->bind_text(1, record.id);
    stmt->bind_text(2, file_path);
    stmt->bind_text(3, record.source);
    stmt->bind_optional_int64(4, record.width);
    stmt->bind_optional_int64(5, record.height);
    stmt->bind_text(6, record.mime_type);
    stmt->bind_int64(7, record.created_at);
    if (auto done = stmt->step(); !done) return Unexpected{failed(done.error().text())};
  }
  summary.images_added = rows.size();

  sqlite3_stmt* raw_insert = nullptr;
  if (sqlite3_prepare_v2(db->get(),
                         "INSERT INTO tasks (id, task_json, created_at, finished_at, status) VALUES (?1, ?2, ?3, ?4, ?5) "
                         "ON CONFLICT(id) DO NOTHING",
                         -1, &raw_insert, nullptr) != SQLITE_OK) {
    return Unexpected{failed(db->last_error().text())};
  }
  struct Finalizer {
    sqlite3_stmt* stmt;
    ~Finalizer() { sqlite3_finalize(stmt); }
  } finalizer{raw_insert};
  // The documents are read a second time, straight into the transaction.
  auto again = read_history(archive.get(), *layout->history, progress, [&](const json& task) -> Result<Ok, TransferError> {
    const std::string document = to_compact_json(task);
    const std::string& id = task["id"].get_ref<const std::string&>();
    const auto finished = task.find("finishedAt");
    sqlite3_reset(raw_insert);
    sqlite3_bind_text(raw_insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text64(raw_insert, 2, document.data(), document.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_bind_int64(raw_insert, 3, *json_int64(task["createdAt"]));
    if (finished != task.end() && !finished->is_null()) sqlite3_bind_int64(raw_insert, 4, *json_int64(*finished));
    else sqlite3_bind_null(raw_insert, 4);
    const std::string& status = task["status"].get_ref<const std::string&>();
    sqlite3_bind_text(raw_insert, 5, status.data(), static_cast<int>(status.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw_insert) != SQLITE_DONE) return Unexpected{failed(db->last_error().text())};
    if (sqlite3_changes(db->get()) > 0) {
      ++summary.tasks_added;
      summary.added_task_ids.push_back(id);
    } else {
      ++summary.tasks_skipped;
    }
    return Ok{};
  });
  if (!again) return Unexpected{again.error()};
  if (again->tasks != contents->tasks) return Unexpected{refused("history.json 在导入中途被改动")};
  if (progress.cancel_requested()) return Unexpected{cancelled()};
  if (auto committed = transaction.commit(); !committed) return Unexpected{failed(committed.error().text())};
  placed.keep();
  progress.set_done(pictures.size() + 1);
  return summary;
}

}  // namespace brushloom
