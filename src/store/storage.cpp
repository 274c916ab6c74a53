/*
 * Keeps tasks and settings as JSON text in a SQLite database inside the private data folder.
 * Functions that take AppPaths open a connection of their own, run the schema on it and close it
 * on return; those that take a Db work on the caller's connection. Writes serialise to compact
 * JSON with sorted keys, so reads can usually copy a task's text straight into the answer and
 * parse only text in another form. SQLite failures come back as StorageError values, with the
 * message taken from the connection right after the failing call.
 */
#include "store/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <sqlite3.h>

#include "store/json_text.hpp"

namespace brushloom {
namespace {

constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS images (
  id TEXT PRIMARY KEY,
  file_path TEXT NOT NULL,
  source TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  mime_type TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS image_thumbnails (
  id TEXT PRIMARY KEY,
  file_path TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  thumbnail_version INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(id) REFERENCES images(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  task_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  finished_at INTEGER,
  status TEXT NOT NULL
);
)sql";

// A JSON integer (no fraction, no exponent) that fits a signed 64-bit column.
std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
  // is_number_integer() is true for unsigned values too, and the parser stores 5 as unsigned but
  // -3 as signed, so the two are told apart here. 9223372036854775807 still fits; one more gives
  // nullopt, as does 1.0, which is a float.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The result points into `object` and lives only as long as it. Null means either no such key or
// not an object at all.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Opens a connection for one call of `body` and closes it when that returns, so the result must
// own its data and not view a column. `body` has to return a Result with StorageError as its
// error, because a failed open is returned through the same type.
template <class Body>
auto with_db(const AppPaths& paths, Body&& body) -> decltype(body(std::declval<Db&>())) {
  auto db = open_db(paths);
  if (!db) return Unexpected{db.error()};
  return body(*db);
}

// For a single statement without parameters or result rows: one step runs it to its end.
Result<Ok, StorageError> run_write(const AppPaths& paths, std::string_view sql) {
  return with_db(paths, [&](Db& db) -> Result<Ok, StorageError> {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return Unexpected{stmt.error()};
    auto done = stmt->step();
    if (!done) return Unexpected{done.error()};
    return Ok{};
  });
}

Result<nlohmann::json, StorageError> parse_stored(std::string_view text) {
  // The fast parser refuses some valid input as well, so nullopt here decides nothing about the
  // text; only the full parser's verdict counts.
  if (auto fast = parse_json_fast(text)) return std::move(*fast);
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    // Parse again with exceptions on, only to obtain the parser's own message.
    try {
      const auto reparsed = nlohmann::json::parse(text);
      (void)reparsed;
    } catch (const nlohmann::json::exception& e) {
      return Unexpected{StorageError::json(e.what())};
    }
  }
  return parsed;
}

}  // namespace

// No indentation, and non-ASCII characters stay as UTF-8. Invalid UTF-8 becomes U+FFFD; the
// default handler would throw instead. Object keys come out sorted because nlohmann::json keeps
// them in a sorted map, which is the form is_canonical_json accepts on reading.
std::string to_compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- connection ----------------------------------------------------------------------------------

Db& Db::operator=(Db&& other) noexcept {
  // The old connection is closed before the new one is taken over, and `other` is left null so
  // that its destructor does not close the same handle again. The self-check keeps an assignment
  // to itself from closing the handle it is about to keep.
  if (this != &other) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Db::~Db() {
  if (handle_) sqlite3_close_v2(handle_);
}

// A null handle means SQLite could not even allocate the connection, so there is nothing to ask
// for a message.
StorageError Db::last_error() const { return StorageError::database(handle_ ? sqlite3_errmsg(handle_) : "out of memory"); }

Result<Ok, StorageError> Db::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message belongs to SQLite: it is copied first and then released with sqlite3_free, which
    // accepts null.
    std::string text = message ? message : sqlite3_errmsg(handle_);
    sqlite3_free(message);
    return Unexpected{StorageError::database(std::move(text))};
  }
  return Ok{};
}

// The length is passed along, so `sql` needs no terminating zero. Only the first statement in it
// is compiled. The Statement reads its error texts through `db`, which therefore has to outlive
// it.
Result<Statement, StorageError> Statement::prepare(Db& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return Unexpected{db.last_error()};
  }
  return Statement(db, stmt);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, which lets callers bind
  // temporaries such as the result of to_compact_json. Parameter indexes start at 1, column
  // indexes at 0.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Statement::bind_int64(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
void Statement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }
void Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
  if (value) bind_int64(index, *value);
  else bind_null(index);
}

// True means a row is ready to be read, false that the statement has finished; a write without
// result rows therefore answers false on success.
Result<bool, StorageError> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return Unexpected{db_->last_error()};
  }
}

// The view points into SQLite's own memory and ends with the next step or with the statement, so
// callers copy or parse it first. The text is fetched before its byte count because fetching may
// convert the value and change its length. SQL NULL gives an empty view.
std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

// The type is checked first because sqlite3_column_int64 returns 0 for NULL, which would look like
// a stored 0.
std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

namespace {

// Drops the group and other bits of an existing entry; a missing one is fine.
void make_private(const std::filesystem::path& path, mode_t mode) {
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link is left alone; chmod would follow it and
  // change the target.
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
  if ((info.st_mode & 07777) != mode) (void)::chmod(path.c_str(), mode);
}

}  // namespace

// Only the last folder is created with mode 0700; missing parents get the default mode. A folder
// that already exists counts as success and is tightened, for example from 0755 to 0700.
std::error_code create_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return ec;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Saved at once, since is_directory makes system calls that may overwrite errno. EEXIST with
    // something other than a directory in place is reported as ENOTDIR.
    const int error = errno;
    if (error != EEXIST || !std::filesystem::is_directory(folder, ec)) {
      return std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category());
    }
    make_private(folder, 0700);
  }
  return {};
}

void tighten_app_data_permissions(const AppPaths& paths) {
  if (!paths.data_dir) return;
  make_private(*paths.data_dir, 0700);
  // The empty suffix is the database itself; the others are the side files SQLite may keep next to
  // it, which hold database content too.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    make_private(*paths.data_dir / (std::string(kDatabaseFileName) + suffix), 0600);
  }
}

// The folder comes first, then the file, then SQLite. If the database exists, O_EXCL makes the
// creation fail and the existing file is opened as it is; any other failure there is left for
// sqlite3_open_v2 to report.
Result<Db, StorageError> open_db(const AppPaths& paths) {
  if (!paths.data_dir) return Unexpected{StorageError::path_unavailable("unknown path")};
  if (const std::error_code ec = create_private_folder(*paths.data_dir)) return Unexpected{StorageError::io(ec.message())};

  const auto file = (*paths.data_dir / kDatabaseFileName).string();
  // SQLite would create the file 0644; an empty file is a valid empty database, and SQLite gives
  // its journal files the same mode as the database.
  if (const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    ::close(fd);
  }
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails. Taking ownership before looking at
  // `rc` closes it on that path and still allows its message to be read.
  Db db(handle);
  if (rc != SQLITE_OK) return Unexpected{db.last_error()};
  // Waits up to five seconds for another connection's lock before giving up with a busy error. It
  // is set before the schema runs, as that may need the lock already.
  sqlite3_busy_timeout(handle, 5000);
  if (auto schema = db.exec(kSchema); !schema) return Unexpected{schema.error()};
  return db;
}

std::int64_t current_time_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative time.
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// ---- tasks -------------------------------------------------------------------------------------

Result<Ok, StorageError> put_task(const AppPaths& paths, const nlohmann::json& task) {
  // Checked before the database is opened, so a task without a string id leaves the disk
  // untouched.
  const auto* id = member(task, "id");
  if (!id || !id->is_string()) return Unexpected{StorageError::path_unavailable("task.id missing")};

  return with_db(paths, [&](Db& db) -> Result<Ok, StorageError> {
    std::optional<std::int64_t> created_at, finished_at;
    if (const auto* v = member(task, "createdAt")) created_at = json_int64(*v);
    if (const auto* v = member(task, "finishedAt")) finished_at = json_int64(*v);
    const auto* status = member(task, "status");

    auto stmt = Statement::prepare(db,
        "INSERT INTO tasks (id, task_json, created_at, finished_at, status) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(id) DO UPDATE SET task_json = excluded.task_json, created_at = excluded.created_at, "
        "finished_at = excluded.finished_at, status = excluded.status");
    if (!stmt) return Unexpected{stmt.error()};
    stmt->bind_text(1, id->get_ref<const std::string&>());
    stmt->bind_text(2, to_compact_json(task));
    // The columns are copies for sorting and filtering; the document itself is stored whole. A
    // missing or non-integer createdAt becomes 0, since the column is NOT NULL, and puts the task
    // at the end of the newest-first lists. finishedAt may stay NULL.
    stmt->bind_int64(3, created_at.value_or(0));
    stmt->bind_optional_int64(4, finished_at);
    stmt->bind_text(5, status && status->is_string() ? status->get_ref<const std::string&>() : std::string("running"));
    if (auto done = stmt->step(); !done) return Unexpected{done.error()};
    return Ok{};
  });
}

namespace {

// A stored document as the page gets it. Documents we wrote are already compact and sorted; those
// are copied as they are and only text that some other writer left in another form is
// re-serialised.
Result<Ok, StorageError> append_canonical(std::string& out, std::string_view text) {
  // Appends to `out` and does not clear it, which lets task_json_array build one text from many
  // rows. If parsing fails, `out` is unchanged.
  if (is_canonical_json(text)) {
    out.append(text);
    return Ok{};
  }
  auto parsed = parse_stored(text);
  if (!parsed) return Unexpected{parsed.error()};
  out += to_compact_json(*parsed);
  return Ok{};
}

// Steps a statement selecting one task_json column, handing each document over in canonical form;
// `take` answers false to stop early.
Result<Ok, StorageError> each_selected_document(Statement& stmt, const std::function<bool(std::string)>& take) {
  // A document that cannot be parsed ends the run with an error, though `take` has already
  // received the ones before it. Stopping early also returns Ok, so a caller that needs to know
  // the difference must note it in `take`.
  for (;;) {
    auto row = stmt.step();
    if (!row) return Unexpected{row.error()};
    if (!*row) return Ok{};
    std::string document;
    if (auto copied = append_canonical(document, stmt.column_text(0)); !copied) return Unexpected{copied.error()};
    if (!take(std::move(document))) return Ok{};
  }
}

// The documents a statement selects (one task_json column), as one JSON array text.
Result<std::string, StorageError> task_json_array(Statement& stmt) {
  std::string out = "[";
  // The comma goes before each document but the first; no rows at all give "[]".
  bool first = true;
  for (;;) {
    auto row = stmt.step();
    if (!row) return Unexpected{row.error()};
    if (!*row) break;
    if (!first) out += ',';
    first = false;
    if (auto copied = append_canonical(out, stmt.column_text(0)); !copied) return Unexpected{copied.error()};
  }
  out += ']';
  return out;
}

// Tasks with the same created_at come in no defined order.
constexpr const char* kAllTasksNewestFirst = "SELECT task_json FROM tasks ORDER BY created_at DESC";

}  // namespace

Result<std::string, StorageError> get_all_task_json_with_conn(Db& db) {
  auto stmt = Statement::prepare(db, kAllTasksNewestFirst);
  if (!stmt) return Unexpected{stmt.error()};
  return task_json_array(*stmt);
}

Result<Ok, StorageError> each_task_document(Db& db, const std::function<bool(std::string)>& take) {
  auto stmt = Statement::prepare(db, kAllTasksNewestFirst);
  if (!stmt) return Unexpected{stmt.error()};
  return each_selected_document(*stmt, take);
}

Result<std::vector<std::string>, StorageError> get_all_task_documents(const AppPaths& paths) {
  return with_db(paths, [](Db& db) -> Result<std::vector<std::string>, StorageError> {
    std::vector<std::string> documents;
    auto read = each_task_document(db, [&](std::string document) {
      documents.push_back(std::move(document));
      return true;
    });
    if (!read) return Unexpected{read.error()};
    return documents;
  });
}

std::string task_array_text(const std::vector<std::string>& documents) {
  // Two brackets plus one comma per document. Documents of 3 and 5 bytes reserve 2 + 4 + 6 = 12
  // for a text of 11, so the string never grows while it is filled.
  std::size_t size = 2;
  for (const std::string& document : documents) size += document.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i > 0) out += ',';
    out += documents[i];
  }
  out += ']';
  return out;
}

Result<std::string, StorageError> get_recent_tasks(const AppPaths& paths, std::int64_t limit) {
  return with_db(paths, [limit](Db& db) -> Result<std::string, StorageError> {
    auto stmt = Statement::prepare(db, "SELECT task_json FROM tasks ORDER BY created_at DESC LIMIT ?1");
    if (!stmt) return Unexpected{stmt.error()};
    // SQLite reads a negative limit as no limit; 0 gives "[]".
    stmt->bind_int64(1, limit);
    return task_json_array(*stmt);
  });
}

Result<std::string, StorageError> get_tasks_by_id(const AppPaths& paths, const std::vector<std::string>& ids) {
  return with_db(paths, [&ids](Db& db) -> Result<std::string, StorageError> {
    // The ids travel as one bound JSON array: nothing of them becomes SQL text.
    auto stmt = Statement::prepare(db,
        "SELECT task_json FROM tasks WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY created_at DESC");
    if (!stmt) return Unexpected{stmt.error()};
    // An id listed twice still yields one document and an unknown id yields none, so the answer
    // can be shorter than `ids`. Its order follows created_at, not the list.
    stmt->bind_text(1, to_compact_json(nlohmann::json(ids)));
    return task_json_array(*stmt);
  });
}

Result<std::string, StorageError> get_all_tasks(const AppPaths& paths) {
  return with_db(paths, [](Db& db) { return get_all_task_json_with_conn(db); });
}

Result<Ok, StorageError> delete_task(const AppPaths& paths, std::string_view id) {
  return with_db(paths, [&](Db& db) -> Result<Ok, StorageError> {
    auto stmt = Statement::prepare(db, "DELETE FROM tasks WHERE id = ?1");
    if (!stmt) return Unexpected{stmt.error()};
    stmt->bind_text(1, id);
    // Deleting an id that does not exist succeeds as well.
    if (auto done = stmt->step(); !done) return Unexpected{done.error()};
    return Ok{};
  });
}

Result<Ok, StorageError> clear_tasks(const AppPaths& paths) { return run_write(paths, "DELETE FROM tasks"); }

// ---- settings ----------------------------------------------------------------------------------

Result<std::optional<nlohmann::json>, StorageError> get_settings_json_with_conn(Db& db, std::string_view key) {
  auto stmt = Statement::prepare(db, "SELECT value_json FROM app_settings WHERE key = ?1");
  if (!stmt) return Unexpected{stmt.error()};
  stmt->bind_text(1, key);
  auto row = stmt->step();
  if (!row) return Unexpected{row.error()};
  // An empty optional means there is no row for the key, which stays distinct from a stored JSON
  // null.
  if (!*row) return std::optional<nlohmann::json>{};
  auto parsed = parse_stored(stmt->column_text(0));
  if (!parsed) return Unexpected{parsed.error()};
  return std::optional<nlohmann::json>{std::move(*parsed)};
}

Result<Ok, StorageError> put_settings_json_with_conn(Db& db, std::string_view key, const nlohmann::json& value) {
  auto stmt = Statement::prepare(db,
      "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at");
  if (!stmt) return Unexpected{stmt.error()};
  stmt->bind_text(1, key);
  stmt->bind_text(2, to_compact_json(value));
  stmt->bind_int64(3, current_time_millis());
  if (auto done = stmt->step(); !done) return Unexpected{done.error()};
  return Ok{};
}

Result<nlohmann::json, StorageError> get_settings(const AppPaths& paths, std::string_view key) {
  return with_db(paths, [&](Db& db) -> Result<nlohmann::json, StorageError> {
    auto value = get_settings_json_with_conn(db, key);
    if (!value) return Unexpected{value.error()};
    // Here the two cases merge: a missing key and a stored null both come back as JSON null.
    return value->value_or(nullptr);
  });
}

Result<Ok, StorageError> put_settings(const AppPaths& paths, std::string_view key, const nlohmann::json& value) {
  return with_db(paths, [&](Db& db) { return put_settings_json_with_conn(db, key, value); });
}

Result<Ok, StorageError> clear_settings(const AppPaths& paths) { return run_write(paths, "DELETE FROM app_settings"); }

}  // namespace brushloom
