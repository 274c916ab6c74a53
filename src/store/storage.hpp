#pragma once
// The host's SQLite database: connection, schema, task and settings documents.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/app_paths.hpp"
#include "store/models.hpp"
#include "store/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brushloom {

inline constexpr const char* kDatabaseFileName = "data.sqlite";

// One open connection; closed when the owner goes away.
class Db {
 public:
  explicit Db(sqlite3* handle) : handle_(handle) {}
  Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  sqlite3* get() const { return handle_; }
  // Runs one or more statements that produce no rows.
  Result<Ok, StorageError> exec(const char* sql);
  StorageError last_error() const;

 private:
  sqlite3* handle_;
};

// A prepared statement with positional parameters (1-based).
class Statement {
 public:
  static Result<Statement, StorageError> prepare(Db& db, std::string_view sql);
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  void bind_text(int index, std::string_view text);
  void bind_int64(int index, std::int64_t value);
  void bind_null(int index);
  void bind_optional_int64(int index, std::optional<std::int64_t> value);
  // true while a row is available, false when done.
  Result<bool, StorageError> step();
  std::string_view column_text(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;

 private:
  Statement(Db& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  Db* db_;
  sqlite3_stmt* stmt_;
};

// Creates `folder` and its missing parents; the folder itself is made (or tightened to) 0700,
// since what the application keeps there is the user's alone.
std::error_code create_private_folder(const std::filesystem::path& folder);
// Tightens the application data folder to 0700 and the database files to 0600 where an earlier
// version left them readable by others. Run once at start; missing files are fine.
void tighten_app_data_permissions(const AppPaths& paths);

// Opens the database, creating the data folder (0700) and the file (0600) when missing.
Result<Db, StorageError> open_db(const AppPaths& paths);
std::int64_t current_time_millis();

// Task documents.
Result<Ok, StorageError> put_task(const AppPaths& paths, const nlohmann::json& task);
// The stored documents, newest first, as one JSON array text (members sorted by key).
Result<std::string, StorageError> get_all_tasks(const AppPaths& paths);
// The newest `limit` documents in the same order and form, so the page can show the first screen
// of a long history before the whole list has been read.
Result<std::string, StorageError> get_recent_tasks(const AppPaths& paths, std::int64_t limit);
// The same documents one by one, for a list handed over in pieces.
Result<std::vector<std::string>, StorageError> get_all_task_documents(const AppPaths& paths);
// `documents` as one JSON array text, the form get_all_tasks answers.
std::string task_array_text(const std::vector<std::string>& documents);
// The stored documents among `ids`, newest first, in the same form; ids without a row are left out.
Result<std::string, StorageError> get_tasks_by_id(const AppPaths& paths, const std::vector<std::string>& ids);
Result<Ok, StorageError> delete_task(const AppPaths& paths, std::string_view id);
Result<Ok, StorageError> clear_tasks(const AppPaths& paths);

// Settings documents; a key without a row reads as JSON null.
Result<nlohmann::json, StorageError> get_settings(const AppPaths& paths, std::string_view key);
Result<Ok, StorageError> put_settings(const AppPaths& paths, std::string_view key, const nlohmann::json& value);
Result<Ok, StorageError> clear_settings(const AppPaths& paths);

// Operations on an open connection, shared with the image store.
Result<std::optional<nlohmann::json>, StorageError> get_settings_json_with_conn(Db& db, std::string_view key);
Result<Ok, StorageError> put_settings_json_with_conn(Db& db, std::string_view key, const nlohmann::json& value);
// The stored task documents, newest first, as one JSON array text.
Result<std::string, StorageError> get_all_task_json_with_conn(Db& db);
// Each stored task document, newest first, in the form above, all read inside the one statement
// (one consistent snapshot); `take` answers false to stop early.
Result<Ok, StorageError> each_task_document(Db& db, const std::function<bool(std::string)>& take);

// Compact JSON text with members sorted by key; invalid UTF-8 (never produced by the parser)
// is replaced rather than thrown on.
std::string to_compact_json(const nlohmann::json& value);

}  // namespace brushloom
