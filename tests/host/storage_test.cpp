/*
 * Tests the SQLite store for tasks and settings in a temporary data folder that the first open
 * creates. The helpers open their own connection on each call, so they see only what the store has
 * committed, and `exec` plants rows the public functions would not write. Many checks compare
 * exact text, because the JSON coming out is expected to be normalised: keys sorted, numbers in
 * one form, no spaces. Failures are checked by kind and by text prefix, from an unknown folder to
 * a file that is not a database.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "store/storage.hpp"
#include "test_support.hpp"

using brushloom::AppPaths;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class StorageTest : public ::testing::Test {
 protected:
  brushloom::testing::TempAppPaths temp;
  const AppPaths& paths() const { return temp.paths; }
  fs::path db_file() const { return *temp.paths.data_dir / "data.sqlite"; }

  // Reads one row of the tasks table straight from SQLite.
  struct TaskRow {
    std::string task_json;
    std::optional<std::int64_t> created_at, finished_at;
    std::string status;
  };
  // Uses EXPECT because ASSERT needs a void function, so a missing row is reported but does not
  // stop the helper. The text columns are copied into strings since the statement owning them ends
  // here.
  TaskRow row(const std::string& id) {
    auto db = brushloom::open_db(paths());
    EXPECT_TRUE(db.ok());
    auto stmt = brushloom::Statement::prepare(*db, "SELECT task_json, created_at, finished_at, status FROM tasks WHERE id = ?1");
    EXPECT_TRUE(stmt.ok());
    stmt->bind_text(1, id);
    auto step = stmt->step();
    EXPECT_TRUE(step.ok() && *step) << "no row for " << id;
    return {std::string(stmt->column_text(0)), stmt->column_optional_int64(1), stmt->column_optional_int64(2),
            std::string(stmt->column_text(3))};
  }
  void exec(const std::string& sql) {
    auto db = brushloom::open_db(paths());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(sql.c_str()).ok());
  }
  json all_tasks() {
    auto text = brushloom::get_all_tasks(paths());
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().text());
    return text.ok() ? json::parse(*text) : json();
  }
};

TEST_F(StorageTest, FirstOpenCreatesDirectoryAndFiveEmptyTables) {
  // The fixture leaves the folder unmade, so its existence afterwards is the work of open_db.
  ASSERT_FALSE(fs::exists(*paths().data_dir));
  auto db = brushloom::open_db(paths());
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(fs::exists(db_file()));
  // Sorting by name makes the result independent of the order in which the tables are created.
  auto stmt = brushloom::Statement::prepare(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(stmt.ok());
  std::vector<std::string> tables;
  while (*stmt->step()) tables.emplace_back(stmt->column_text(0));
  EXPECT_EQ(tables, (std::vector<std::string>{"app_settings", "image_thumbnails", "images", "schema_migrations", "tasks"}));
}

// The mode bits of `path` (permissions only).
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST_F(StorageTest, TheDataFolderAndDatabaseAreTheUsersAlone) {
  // Fixes the mask so that the parent folder's mode is predictable: 0777 without 022 is 0755. The
  // data folder and database are expected tighter than this mask alone would make them.
  const mode_t previous = ::umask(022);
  ASSERT_TRUE(brushloom::put_settings(paths(), "k", 1).ok());
  ASSERT_TRUE(brushloom::put_task(paths(), {{"id", "t"}, {"status", "done"}}).ok());
  EXPECT_EQ(mode_of(*paths().data_dir), fs::perms::owner_all);
  EXPECT_EQ(mode_of(db_file()), fs::perms::owner_read | fs::perms::owner_write);
  // The parent folders the host made on the way are ordinary ones.
  EXPECT_EQ(mode_of(paths().data_dir->parent_path()), fs::perms::owner_all | fs::perms::group_read |
                                                          fs::perms::group_exec | fs::perms::others_read |
                                                          fs::perms::others_exec);

  // What an earlier version left open is closed at start (and the folder at the next open too).
  fs::permissions(*paths().data_dir, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                         fs::perms::others_exec);
  for (const char* name : {"data.sqlite", "data.sqlite-wal", "data.sqlite-journal"}) {
    // SQLite accepts an empty file as an empty database, so the get_settings call further down can
    // still open it. The value stored under "k" is gone by then, which is why only ok() is asked
    // there.
    brushloom::testing::write_file(*paths().data_dir / name, name == std::string("data.sqlite") ? "" : "x");
    fs::permissions(*paths().data_dir / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                  fs::perms::others_read);
  }
  brushloom::tighten_app_data_permissions(paths());
  EXPECT_EQ(mode_of(*paths().data_dir), fs::perms::owner_all);
  for (const char* name : {"data.sqlite", "data.sqlite-wal", "data.sqlite-journal"}) {
    EXPECT_EQ(mode_of(*paths().data_dir / name), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  // The folder is opened up again without another call to tighten_app_data_permissions, so the
  // narrowing seen below is done by the ordinary open.
  fs::permissions(*paths().data_dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(brushloom::get_settings(paths(), "k").ok());
  EXPECT_EQ(mode_of(*paths().data_dir), fs::perms::owner_all);
  ::umask(previous);
}

TEST_F(StorageTest, ReopeningKeepsDataAndForeignKeysCascade) {
  exec("INSERT INTO images VALUES ('a', '/x.png', 'upload', NULL, NULL, 'image/png', 1);"
       "INSERT INTO image_thumbnails VALUES ('a', '/t.png', 1, 1, 2, 1);");
  exec("DELETE FROM images WHERE id = 'a'");  // a fresh connection: foreign keys are on in every one
  auto db = brushloom::open_db(paths());
  // count(*) yields one row even for an empty table, so step succeeds and 0 means that the
  // thumbnail went with its image.
  auto stmt = brushloom::Statement::prepare(*db, "SELECT count(*) FROM image_thumbnails");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_optional_int64(0), 0);
}

TEST_F(StorageTest, PutTaskDerivesColumnsFromTheDocument) {
  struct Case {
    const char* document;
    std::optional<std::int64_t> created_at, finished_at;
    const char* status;
  };
  // Only a JSON integer that fits in 64 signed bits is taken. 170.0 and 1.7e2 are floating-point
  // and "170" is text, so created_at becomes 0 and finished_at null. 9223372036854775808 is one
  // above the maximum and is dropped too, not clamped. A missing or non-string status becomes
  // "running".
  const Case cases[] = {
      {R"({"id":"a","createdAt":170,"finishedAt":180,"status":"done"})", 170, 180, "done"},
      {R"({"id":"a","createdAt":170.0})", 0, std::nullopt, "running"},
      {R"({"id":"a","createdAt":1.7e2,"finishedAt":1.8e2})", 0, std::nullopt, "running"},
      {R"({"id":"a","createdAt":"170","finishedAt":null,"status":5})", 0, std::nullopt, "running"},
      {R"({"id":"a","createdAt":-5,"finishedAt":9223372036854775807})", -5, INT64_MAX, "running"},
      {R"({"id":"a","createdAt":9223372036854775808,"finishedAt":18446744073709551616})", 0, std::nullopt, "running"},
      {R"({"id":"a","createdAt":-9223372036854775808})", INT64_MIN, std::nullopt, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const json document = json::parse(c.document);
    // The documents share the id "a", so each put replaces the row of the case before it.
    ASSERT_TRUE(brushloom::put_task(paths(), document).ok());
    const TaskRow r = row("a");
    EXPECT_EQ(r.created_at, c.created_at);
    EXPECT_EQ(r.finished_at, c.finished_at);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.task_json), document);  // the document itself is never changed
  }
}

TEST_F(StorageTest, SecondPutWithSameIdReplacesEveryColumn) {
  ASSERT_TRUE(brushloom::put_task(paths(), json::parse(R"({"id":"t","createdAt":5,"finishedAt":6,"status":"done"})")).ok());
  // Leaves out finishedAt and status on purpose: 6 or "done" surviving from the first put would
  // mean the rows were merged instead of replaced.
  ASSERT_TRUE(brushloom::put_task(paths(), json::parse(R"({"id":"t","createdAt":7,"prompt":"second"})")).ok());
  const TaskRow r = row("t");
  EXPECT_EQ(r.created_at, 7);
  EXPECT_EQ(r.finished_at, std::nullopt);
  EXPECT_EQ(r.status, "running");
  const json tasks = all_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0], json::parse(R"({"createdAt":7,"id":"t","prompt":"second"})"));
  // The default "running" lives only in the column; it is not written into the document handed
  // back.
  EXPECT_FALSE(tasks[0].contains("status"));
}

TEST_F(StorageTest, PutTaskWithoutStringIdFailsBeforeOpeningTheDatabase) {
  // Covers an id of the wrong type, a missing id, and documents that are not objects, including an
  // array whose element does have an id.
  for (const char* document : {R"({"id":5})", R"("a task")", R"({"prompt":"x"})", "null", R"([{"id":"a"}])"}) {
    SCOPED_TRACE(document);
    auto result = brushloom::put_task(paths(), json::parse(document));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "path unavailable: task.id missing");
  }
  // The missing folder proves that the id is checked before the database is opened, since opening
  // would create it.
  EXPECT_FALSE(fs::exists(*paths().data_dir));
}

TEST_F(StorageTest, TasksListNewestFirstWithMembersSortedByKey) {
  EXPECT_EQ(all_tasks(), json::array());
  // Has no createdAt, so its column is 0 and it sorts after 20 and 10.
  ASSERT_TRUE(brushloom::put_task(paths(), json::parse(R"({"id":"none","z":1,"a":2})")).ok());
  ASSERT_TRUE(brushloom::put_task(paths(), json::parse(R"({"id":"old","createdAt":10})")).ok());
  ASSERT_TRUE(brushloom::put_task(paths(), json::parse(R"({"id":"new","createdAt":20,"nested":{"b":1,"a":[{"y":1,"x":2}]}})")).ok());
  auto text = brushloom::get_all_tasks(paths());
  ASSERT_TRUE(text.ok());
  // Compared as text, because comparing parsed JSON would ignore key order. The sorting reaches
  // nested objects, while arrays keep their order.
  EXPECT_EQ(*text,
            R"([{"createdAt":20,"id":"new","nested":{"a":[{"x":2,"y":1}],"b":1}},{"createdAt":10,"id":"old"},{"a":2,"id":"none","z":1}])");
}

TEST_F(StorageTest, RecentTasksAreTheHeadOfTheWholeList) {
  // Stored out of order, one of them by another writer in another form.
  for (const int created : {5, 1, 9, 3, 7}) {
    ASSERT_TRUE(brushloom::put_task(paths(), json{{"id", "t" + std::to_string(created)}, {"createdAt", created}}).ok());
  }
  // Created at 8, this row belongs between 9 and 7, and its spaces have to vanish in the output.
  exec(R"(INSERT INTO tasks VALUES ('x', '{ "id" : "x", "createdAt": 8 }', 8, NULL, 'done'))");
  const json all = all_tasks();
  ASSERT_EQ(all.size(), 6u);
  // 0 gives an empty array, 6 is exactly the number stored, and 100 asks for more than there is,
  // which returns the whole list without an error.
  for (const std::int64_t limit : {0, 1, 3, 6, 100}) {
    SCOPED_TRACE(limit);
    auto text = brushloom::get_recent_tasks(paths(), limit);
    ASSERT_TRUE(text.ok());
    const json recent = json::parse(*text);
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(limit), all.size());
    EXPECT_EQ(recent, json(std::vector<json>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count))));
  }
  // Pins the exact text too, since the comparison above works on parsed values and would not
  // notice the spacing of the hand-written row.
  EXPECT_EQ(*brushloom::get_recent_tasks(paths(), 2), R"([{"createdAt":9,"id":"t9"},{"createdAt":8,"id":"x"}])");
}

TEST_F(StorageTest, TextWrittenByAnotherWriterComesBackNormalised) {
  // The key "a" appears twice and the last value wins, so the escaped one disappears; 1.50 comes
  // back as 1.5.
  exec(R"(INSERT INTO tasks VALUES ('x', '{ "z" : 1, "a" : "\u00e9\/", "n": 1.50, "a": "last" }', 1, NULL, 'done'))");
  EXPECT_EQ(*brushloom::get_all_tasks(paths()), R"([{"a":"last","n":1.5,"z":1}])");
}

TEST_F(StorageTest, OneUnparsableRowFailsTheWholeList) {
  ASSERT_TRUE(brushloom::put_task(paths(), json::parse(R"({"id":"good","createdAt":1})")).ok());
  // The good row is not returned alone: a caller gets an error instead of a list that silently
  // lacks a task.
  exec("INSERT INTO tasks VALUES ('bad', '{\"id\":', 2, NULL, 'done')");
  auto text = brushloom::get_all_tasks(paths());
  ASSERT_FALSE(text.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the parser's own
  // wording after it is left open.
  EXPECT_EQ(text.error().text().rfind("json error: ", 0), 0u) << text.error().text();
}

TEST_F(StorageTest, DeleteAndClearTasks) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(brushloom::put_task(paths(), json{{"id", id}}).ok());
  ASSERT_TRUE(brushloom::delete_task(paths(), "b").ok());
  // Deleting an id that is not stored counts as success, so a repeated delete does no harm.
  ASSERT_TRUE(brushloom::delete_task(paths(), "never-stored").ok());
  EXPECT_EQ(all_tasks().size(), 2u);
  ASSERT_TRUE(brushloom::clear_tasks(paths()).ok());
  EXPECT_EQ(all_tasks(), json::array());
}

TEST_F(StorageTest, SettingsRoundTripNullAndClear) {
  // A key that was never stored reads as JSON null, the same as the stored null under "nothing"
  // below; get_settings does not tell the two apart.
  EXPECT_EQ(*brushloom::get_settings(paths(), "settings"), nullptr);
  ASSERT_TRUE(brushloom::put_settings(paths(), "settings", json::parse(R"({"b":[1,2],"a":"中文"})")).ok());
  ASSERT_TRUE(brushloom::put_settings(paths(), "nothing", nullptr).ok());
  EXPECT_EQ(brushloom::get_settings(paths(), "settings")->dump(), R"({"a":"中文","b":[1,2]})");
  EXPECT_EQ(*brushloom::get_settings(paths(), "nothing"), nullptr);
  // A value may be any JSON, not only an object, and a second put under the same key replaces the
  // first entirely.
  ASSERT_TRUE(brushloom::put_settings(paths(), "settings", json(3)).ok());
  EXPECT_EQ(*brushloom::get_settings(paths(), "settings"), json(3));
  ASSERT_TRUE(brushloom::clear_settings(paths()).ok());
  EXPECT_EQ(*brushloom::get_settings(paths(), "settings"), nullptr);
}

TEST_F(StorageTest, StoredSettingsThatDoNotParseFailWithJsonError) {
  // Goes in through SQL because put_settings takes a parsed value and could not store broken text.
  exec("INSERT INTO app_settings VALUES ('k', 'not json', 1)");
  auto value = brushloom::get_settings(paths(), "k");
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().kind, brushloom::StorageError::Kind::Json);
}

TEST_F(StorageTest, OpenFailuresCarryTheirKindsText) {
  AppPaths unknown = paths();
  unknown.data_dir.reset();
  EXPECT_EQ(brushloom::get_settings(unknown, "k").error().text(), "path unavailable: unknown path");

  AppPaths blocked = paths();
  brushloom::testing::write_file(temp.root.path() / "file", "x");
  // A regular file stands where a parent folder should be, so creating the data folder fails
  // before SQLite is involved.
  blocked.data_dir = temp.root.path() / "file" / "sub";
  EXPECT_EQ(brushloom::get_all_tasks(blocked).error().text(), "io error: Not a directory");

  // 4096 bytes without SQLite's file header. SQLite opens files lazily, so this error comes from
  // the first real read of the file.
  brushloom::testing::write_file(db_file(), std::string(4096, 'x'));
  EXPECT_EQ(brushloom::clear_tasks(paths()).error().text(), "database error: file is not a database");
}

TEST_F(StorageTest, ForeignTasksTableIsLeftAloneAndWritesFailWithDatabaseError) {
  fs::create_directories(*paths().data_dir);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_file().c_str(), &raw), SQLITE_OK);
  // Lacks task_json, status and the time columns that `row` reads, so a task cannot be stored in
  // it.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE tasks (id TEXT PRIMARY KEY, body TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  // The raw connection is closed first, so the failure below comes from the table's shape and not
  // from a lock.
  sqlite3_close(raw);
  auto result = brushloom::put_task(paths(), json{{"id", "a"}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text().rfind("database error: ", 0), 0u);
}

TEST(Clock, CurrentTimeIsMillisecondsSinceEpoch) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = brushloom::current_time_millis();
  EXPECT_GE(now, before);
  // Together the two bounds pin the unit: a value in seconds would fall below `before`, and one in
  // microseconds would exceed it by far more than 5000.
  EXPECT_LT(now - before, 5000);
}

}  // namespace
