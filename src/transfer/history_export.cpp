// Export: the task documents and the pictures they name, streamed into a stored zip by libzip.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <set>
#include <unordered_set>

#include <sqlite3.h>
#include <zip.h>

#include "store/images.hpp"
#include "store/json_text.hpp"
#include "store/storage.hpp"
#include "transfer/archive_names.hpp"
#include "transfer/history_archive.hpp"
#include "transfer/picture_download.hpp"

namespace brushloom {
namespace {

using nlohmann::json;

// One picture that passed plan_export's checks. history.json's image list and the picture entries
// are both made from the same vector of these, so their counts agree, and import refuses an
// archive where they differ.
struct ExportedImage {
  std::string id;
  std::string file_path;
  std::string entry_name;
  std::string record_json;  // the record as history.json lists it
};

TransferError failed(std::string text) { return {TransferError::Kind::Failed, "导出失败：" + std::move(text)}; }

// One prepared statement reused for many lookups; each lookup completes before the next, so no
// lock is held on the database between them and the app goes on writing while the export runs.
class TaskLookup {
 public:
  explicit TaskLookup(Db& db) {
    if (sqlite3_prepare_v2(db.get(), "SELECT task_json FROM tasks WHERE id = ?1", -1, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  TaskLookup(const TaskLookup&) = delete;
  TaskLookup& operator=(const TaskLookup&) = delete;
  ~TaskLookup() { sqlite3_finalize(stmt_); }
  bool ready() const { return stmt_ != nullptr; }

  // The stored document, compact with sorted members; nullopt when the task is gone; an empty
  // text on a database error.
  std::optional<std::string> find(const std::string& id) {
    // The not-found and error returns below leave the statement stepped, and SQLite refuses new
    // bindings until it is reset, so each lookup starts by clearing the last one.
    sqlite3_reset(stmt_);
    sqlite3_bind_text(stmt_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::string();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0));
    // Copied before the reset, because the column pointer dies with it. A NULL column becomes an
    // empty text, which the caller takes for an error.
    std::string document(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, 0)));
    // Ends the read as soon as the text is copied, rather than at the next lookup.
    sqlite3_reset(stmt_);
    if (is_canonical_json(document)) return document;
    // Another writer left it in another form: written out again, as the task list does.
    auto parsed = json::parse(document, nullptr, /*allow_exceptions=*/false);
    // A document that does not parse is reported like a database error, so the export fails
    // instead of quietly losing a task.
    if (parsed.is_discarded()) return std::string();
    return to_compact_json(parsed);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// history.json, made as libzip reads it: the header, the image records, then one stored task
// document after another.
class HistoryJsonSource {
 public:
  // Keeps a reference to `images` and a statement on `db`, so both must outlive this object, and
  // the vector must not change while libzip reads.
  HistoryJsonSource(Db& db, std::vector<std::string> task_ids, const std::vector<ExportedImage>& images)
      : lookup_(db), task_ids_(std::move(task_ids)), images_(images) {
    zip_error_init(&error_);
  }
  ~HistoryJsonSource() { zip_error_fini(&error_); }

  std::uint64_t tasks_written() const { return tasks_written_; }

  // libzip takes a plain function pointer and hands back the pointer it was registered with, so a
  // static function passes each command on to the object.
  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<HistoryJsonSource*>(self)->handle(data, length, command);
  }

 private:
  // The pieces in the order they are written: {"appVersion":…,"images":[ then the records, then
  // ],"tasks":[ then the documents, then ]}. refill moves to the next one when the current piece
  // is used up.
  enum class Part { Header, Images, Between, Tasks, Footer, Done };

  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      // Puts back every bit of reading state, so that another open makes a fresh document. If
      // tasks_written_ were left alone, the first task would get a leading comma and the summary
      // would count too many.
      case ZIP_SOURCE_OPEN:
        part_ = Part::Header;
        next_ = 0;
        pending_.clear();
        offset_ = 0;
        tasks_written_ = 0;
        return 0;
      case ZIP_SOURCE_READ: return read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE: return 0;
      // Only the time is filled in. The size is left unset because it is not known until the task
      // documents have been read.
      case ZIP_SOURCE_STAT: {
        zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (!stat) return -1;
        zip_stat_init(stat);
        stat->mtime = time(nullptr);
        stat->valid |= ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      // After a read answers -1, libzip asks here for the reason, which is why the failing paths
      // set error_ first.
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. Seeking is not offered, as the text is made once from front to
        // back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
      default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }

  // Copies from pending_ into libzip's buffer and carries on wherever the last call stopped, as
  // pieces and buffers seldom match in size. With 10 bytes pending and room for 4, the calls take
  // 4, 4, then the last 2 plus the start of the next piece.
  zip_int64_t read(char* out, zip_uint64_t length) {
    zip_uint64_t filled = 0;
    while (filled < length) {
      if (offset_ == pending_.size()) {
        pending_.clear();
        offset_ = 0;
        if (!refill()) return -1;
        if (pending_.empty()) break;
      }
      const std::size_t n = std::min<std::size_t>(pending_.size() - offset_, length - filled);
      std::memcpy(out + filled, pending_.data() + offset_, n);
      offset_ += n;
      filled += n;
    }
    return static_cast<zip_int64_t>(filled);
  }

  // Makes the next piece of text; false on a database error.
  bool refill() {
    // Bounds the text held at once to 256 records or documents. For 600 images next_ stops at 256,
    // 512 and 600, and the third piece closes the part.
    constexpr std::size_t kBatch = 256;
    switch (part_) {
      case Part::Header:
        pending_ = "{\"appVersion\":" + to_compact_json(std::string(transfer_app_version())) +
                   ",\"exportedAt\":" + std::to_string(current_time_millis()) +
                   ",\"formatVersion\":" + std::to_string(kHistoryArchiveFormatVersion) + ",\"images\":[";
        part_ = Part::Images;
        return true;
      case Part::Images:
        for (std::size_t end = std::min(next_ + kBatch, images_.size()); next_ < end; ++next_) {
          // Depends on the overall index, not the place in the batch, so record 256, the first of
          // the second batch, still gets its comma.
          if (next_ > 0) pending_ += ',';
          pending_ += images_[next_].record_json;
        }
        // next_ is shared with the task list, so it has to go back to 0 here.
        if (next_ == images_.size()) part_ = Part::Between, next_ = 0;
        return true;
      case Part::Between:
        pending_ = "],\"tasks\":[";
        part_ = Part::Tasks;
        return true;
      case Part::Tasks:
        // Until some text is made: a run of tasks deleted meanwhile must not read as the end.
        while (pending_.empty() && next_ < task_ids_.size()) {
          for (std::size_t end = std::min(next_ + kBatch, task_ids_.size()); next_ < end; ++next_) {
            auto document = lookup_.find(task_ids_[next_]);
            if (!document) continue;  // deleted while the export ran
            if (document->empty()) {
              zip_error_set(&error_, ZIP_ER_READ, EIO);
              return false;
            }
            // Counts documents written, not ids visited. If the first of three tasks is gone,
            // next_ is already 1 at the second, but tasks_written_ is still 0 and no stray comma
            // is put before it.
            if (tasks_written_++ > 0) pending_ += ',';
            pending_ += *document;
          }
        }
        if (next_ == task_ids_.size()) part_ = Part::Footer;
        return true;
      case Part::Footer:
        pending_ = "]}";
        part_ = Part::Done;
        return true;
      case Part::Done: return true;
    }
    return true;
  }

  TaskLookup lookup_;
  std::vector<std::string> task_ids_;
  const std::vector<ExportedImage>& images_;
  zip_error_t error_;
  Part part_ = Part::Header;
  std::size_t next_ = 0;
  std::string pending_;
  std::size_t offset_ = 0;
  std::uint64_t tasks_written_ = 0;
};

// The image ids a task document names.
void add_named_images(const json& task, std::set<std::string>& into) {
  // Anything of an unexpected shape is passed over rather than failing the export. The set keeps
  // an id once, however many lists or tasks name it.
  if (!task.is_object()) return;
  for (const char* key : {"inputImageIds", "outputImages", "rawOutputImages"}) {
    auto it = task.find(key);
    if (it == task.end() || !it->is_array()) continue;
    for (const json& id : *it) {
      if (id.is_string()) into.insert(id.get<std::string>());
    }
  }
  for (const char* key : {"maskImageId", "maskTargetImageId"}) {
    auto it = task.find(key);
    if (it != task.end() && it->is_string()) into.insert(it->get<std::string>());
  }
}

// The file path is left out, since import chooses its own file names. An unknown width or height
// is written as null, which import reads the same as a missing member.
std::string image_record_json(const StoredImage& image) {
  json record = {{"id", image.id},
                 {"source", image.source},
                 {"mimeType", image.mime_type},
                 {"createdAt", image.created_at},
                 {"width", image.width ? json(*image.width) : json(nullptr)},
                 {"height", image.height ? json(*image.height) : json(nullptr)}};
  return to_compact_json(record);
}

// Settled before the archive is created. It holds task ids, not documents; those are read one at a
// time while the archive is written.
struct ExportPlan {
  std::vector<std::string> task_ids;
  std::vector<ExportedImage> images;
  std::uint64_t skipped_images = 0;
};

Result<ExportPlan, TransferError> plan_export(Db& db, const HistoryExportRequest& request) {
  ExportPlan plan;
  std::vector<StoredImage> images;
  // Without a list, every stored picture is taken, including those no task names. A list that is
  // present but empty is a different case and selects no tasks and no pictures.
  if (!request.task_ids) {
    auto stmt = Statement::prepare(db, "SELECT id FROM tasks ORDER BY created_at DESC");
    if (!stmt) return Unexpected{failed(stmt.error().text())};
    for (;;) {
      auto row = stmt->step();
      if (!row) return Unexpected{failed(row.error().text())};
      if (!*row) break;
      plan.task_ids.emplace_back(stmt->column_text(0));
    }
    auto all = get_all_images_with_conn(db);
    if (!all) return Unexpected{failed(all.error().text())};
    images = std::move(*all);
  } else {
    std::set<std::string> named;
    std::unordered_set<std::string> seen;
    for (const std::string& id : *request.task_ids) {
      // An id asked for twice is taken once, because import refuses a history.json in which a task
      // appears twice.
      if (!seen.insert(id).second) continue;
      auto task = get_task_document(db, id);
      if (!task) return Unexpected{failed(task.error().text())};
      // An id without a stored task is dropped and does not count in skipped_images.
      if (!*task) continue;
      plan.task_ids.push_back(id);
      add_named_images(**task, named);
    }
    for (const std::string& id : named) {
      auto image = get_image_with_conn(db, id);
      if (!image) return Unexpected{failed(image.error().text())};
      if (*image) images.push_back(std::move(**image));
      else ++plan.skipped_images;
    }
  }
  for (StoredImage& image : images) {
    const std::string_view extension = archive_extension_of(image.mime_type);
    struct stat info {};
    // Keeps to what import accepts: an id of the right form, a known type and at most 512 MiB. A
    // file of exactly that size passes, and one byte more is skipped.
    if (!is_content_id(image.id) || extension.empty() || ::stat(image.file_path.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxArchivedPictureBytes) {
      ++plan.skipped_images;
      continue;
    }
    ExportedImage entry;
    entry.entry_name = picture_entry_name(image.id, extension);
    // The entry name and the record are built from image.id, so they must come before the move
    // below empties it.
    entry.record_json = image_record_json(image);
    entry.id = std::move(image.id);
    entry.file_path = std::move(image.file_path);
    plan.images.push_back(std::move(entry));
  }
  return plan;
}

struct ZipCallbacks {
  TransferProgress* progress;
  std::uint64_t entries;
};

// Turns libzip's fraction into a count of entries, rounded down: 0.5 of 201 entries shows as 100.
void on_zip_progress(zip_t*, double fraction, void* data) {
  auto* callbacks = static_cast<ZipCallbacks*>(data);
  callbacks->progress->set_done(static_cast<std::uint64_t>(fraction * static_cast<double>(callbacks->entries)));
}

// A non-zero answer makes zip_close stop with an error, which export_history then tells apart from
// a real failure.
int on_zip_cancel(zip_t*, void* data) { return static_cast<ZipCallbacks*>(data)->progress->cancel_requested() ? 1 : 0; }

std::string zip_error_text(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return lossy_utf8(text ? text : "unknown error");
}

}  // namespace

Result<HistoryExportSummary, TransferError> export_history(const AppPaths& paths, const HistoryExportRequest& request,
                                                           TransferProgress& progress) {
  // Declared first so that it is closed last, after `history` has finalized its statement on this
  // connection.
  auto db = open_db(paths);
  if (!db) return Unexpected{failed(db.error().text())};
  progress.set_phase("preparing", 0);
  auto plan = plan_export(*db, request);
  if (!plan) return Unexpected{plan.error()};
  // libzip's cancel callback runs only inside zip_close, so a cancel during planning has to be
  // looked for here.
  if (progress.cancel_requested()) return Unexpected{TransferError{TransferError::Kind::Cancelled, "已取消导出"}};

  const std::string target = request.target.native();
  int error_code = 0;
  // libzip writes into a temporary file beside the target and renames it over the target only
  // when the archive is complete; a failed or cancelled close removes that file.
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code);
  // Without an archive there is no handle to ask for the error, so the bare code is turned into
  // text, copied before the error object is released.
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string text = lossy_utf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return Unexpected{failed("无法创建 " + lossy_utf8(target) + "：" + text)};
  }
  // Covers every early return, including a failed zip_close, which leaves the archive open. It
  // refers to the variable itself, so setting `archive` to null disarms it.
  struct Discard {
    zip_t*& archive;
    ~Discard() {
      if (archive) zip_discard(archive);
    }
  } discard{archive};

  HistoryJsonSource history(*db, std::move(plan->task_ids), plan->images);
  // Once zip_file_add succeeds the archive owns the source; until then it must be freed here.
  // Storing is set explicitly because import refuses a compressed picture.
  const auto add_stored = [&](const std::string& name, zip_source_t* source) -> bool {
    if (!source) return false;
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return false;
    }
    return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) == 0;
  };
  if (!add_stored(kHistoryEntryName, zip_source_function(archive, HistoryJsonSource::callback, &history))) {
    return Unexpected{failed(zip_error_text(archive))};
  }
  // A file that vanishes after planning fails the export rather than being skipped, as
  // history.json already lists its record.
  for (const ExportedImage& image : plan->images) {
    // Opened and read only while the archive is written, one file at a time.
    if (!add_stored(image.entry_name, zip_source_file(archive, image.file_path.c_str(), 0, -1))) {
      return Unexpected{failed(lossy_utf8(image.file_path) + "：" + zip_error_text(archive))};
    }
  }

  // The extra one is history.json itself.
  ZipCallbacks callbacks{&progress, 1 + plan->images.size()};
  progress.set_phase("writing", callbacks.entries);
  zip_register_progress_callback_with_state(archive, 0.001, on_zip_progress, nullptr, &callbacks);
  zip_register_cancel_callback_with_state(archive, on_zip_cancel, nullptr, &callbacks);
  // The real work happens here: libzip calls back for the text of history.json and reads each
  // picture file. Everything handed over above must still be alive.
  if (zip_close(archive) != 0) {
    if (progress.cancel_requested()) return Unexpected{TransferError{TransferError::Kind::Cancelled, "已取消导出"}};
    return Unexpected{failed(zip_error_text(archive))};
  }
  // A successful close has already freed the archive, so Discard must not touch it.
  archive = nullptr;

  HistoryExportSummary summary;
  // Only final after zip_close, and lower than the number planned if tasks were deleted meanwhile.
  summary.tasks = history.tasks_written();
  summary.images = plan->images.size();
  summary.skipped_images = plan->skipped_images;
  struct stat info {};
  // The archive is complete by now, so a failed stat just leaves the size at 0.
  if (::stat(target.c_str(), &info) == 0) summary.bytes = static_cast<std::uint64_t>(info.st_size);
  progress.set_done(callbacks.entries);
  return summary;
}

}  // namespace brushloom
