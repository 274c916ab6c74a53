/*
 * Exercises the image commands, and the functions behind them, against real files and an SQLite
 * database under temporary paths. Most tests use a fixture that sends JSON text through the
 * command table, lets fake host services run blocking work at once and queue UI work, drains that
 * queue and parses the reply. They then look at the files, the rows and the fake clipboard to see
 * what the command left behind. The plain tests call the data URL, token, hash and image size
 * functions directly with hand-built bytes.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <random>

#include "commands.hpp"
#include "store/base64.hpp"
#include "store/images.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using brushloom::CommandReply;
using nlohmann::json;

namespace {

// The SHA-256 of the three bytes "abc", which is the id content gets when a request gives none.
// The payload "YWJj" below decodes to those bytes; they are not a real PNG, so no size can be read
// from them and tests can see what the request's own width and height do.
constexpr const char* kAbcId = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcPng = "data:image/png;base64,YWJj";

// The desktop shell as command bodies see it: work posted to the UI thread is queued and run by
// the test, the folder chooser answers what the test tells it to.
class FakeServices final : public brushloom::HostServices {
 public:
  // Empty stands for a dialog closed without a choice, which the command answers with null.
  std::optional<std::string> folder_choice;
  int folder_dialogs = 0;
  std::deque<std::function<void()>> ui_queue;
  std::vector<brushloom::RgbaImage> clipboard;
  bool clipboard_accepts = true;

  // Calls back before returning, so the answer is there as soon as the queued UI work that opened
  // the dialog has run.
  void pick_folder(std::function<void(std::optional<std::string>)> done) override {
    ++folder_dialogs;
    done(folder_choice);
  }
  // Runs the work inside the call, on the caller's thread, so tests need no waiting or locking.
  void run_blocking(std::function<void()> work) override { work(); }
  void post_to_ui(std::function<void()> work) override { ui_queue.push_back(std::move(work)); }
  // A refused image is dropped and not recorded, so the clipboard vector holds just the accepted
  // ones, in order.
  bool write_image_to_clipboard(brushloom::RgbaImage image) override {
    if (clipboard_accepts) clipboard.push_back(std::move(image));
    return clipboard_accepts;
  }
  // Takes an item off the queue before running it, so work that posts more work finds the queue in
  // a consistent state. The loop goes on until the newly posted work has run too.
  void run_ui() {
    while (!ui_queue.empty()) {
      auto work = std::move(ui_queue.front());
      ui_queue.pop_front();
      work();
    }
  }
};

using brushloom::testing::files_in;

// gtest builds a new fixture object for each test, so a path reset in the context or a changed
// service setting does not reach the next test.
class ImageCommandsTest : public ::testing::Test {
 protected:
  // The order of these members matters: they are initialised from top to bottom, and the context
  // takes the paths and the address of the services declared before it.
  brushloom::testing::TempAppPaths temp;
  FakeServices services;
  brushloom::CommandTable table = brushloom::build_command_table();
  brushloom::CommandContext context{temp.paths, &services, nullptr};

  fs::path default_folder() const { return *temp.paths.pictures_dir / "Brushloom Studio"; }

  // Sends the arguments as text, as a caller outside the process would, then drains the UI queue,
  // because some commands answer from there. With no answer the test is marked as failed and a
  // failing reply comes back whose text is still valid JSON, so the helpers that parse it do not
  // throw.
  CommandReply call(std::string_view command, const json& args) {
    std::optional<CommandReply> reply;
    table.dispatch(context, command, args.dump(), [&](CommandReply r) { reply = std::move(r); });
    services.run_ui();
    EXPECT_TRUE(reply.has_value()) << "no answer from " << command;
    return reply.value_or(CommandReply{false, "\"no answer\""});
  }
  // Expects success and answers the parsed reply; a command with nothing to tell answers JSON
  // null, which tests compare with nullptr.
  json answer(std::string_view command, const json& args = json::object()) {
    const CommandReply reply = call(command, args);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.json;
    return json::parse(reply.json);
  }
  // Expects failure, where the reply is a JSON string holding the message. Another kind of value
  // fails the test and gives an empty text instead of an exception from get.
  std::string error_of(std::string_view command, const json& args) {
    const CommandReply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << reply.json;
    const json value = json::parse(reply.json);
    EXPECT_TRUE(value.is_string()) << reply.json;
    return value.is_string() ? value.get<std::string>() : "";
  }
  json store(json request) { return answer("store_image_from_data_url", {{"request", std::move(request)}}); }

  // Runs one statement on the database directly, as another process could.
  void sql(const std::string& statement) {
    // Opening through the store first makes sure that the database file and its tables exist
    // before the raw connection uses them. A failed ASSERT here leaves this helper but not the
    // calling test.
    ASSERT_TRUE(brushloom::open_db(temp.paths).ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((*temp.paths.data_dir / "data.sqlite").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
    // SQLite leaves the message null on success, hence the guard when printing. It allocates the
    // text itself, so the text goes back through sqlite3_free, which accepts null.
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }
  // An `images` row naming `path`, as the store would have written it.
  void add_row(const std::string& id, const std::string& path) {
    // The id goes in as JSON text in double quotes, which relies on SQLite reading a double-quoted
    // word that names no column as a string. The path goes in single quotes, so it needs the
    // doubling below.
    sql("INSERT INTO images (id, file_path, source, mime_type, created_at) VALUES (" + json(id).dump() + ", '" +
        [&] {
          std::string quoted;
          // Doubles a single quote so that it does not end the SQL string: it's becomes it''s.
          for (char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
          return quoted;
        }() +
        "', 'upload', 'image/png', 1)");
  }
};

// Goes through a table of URLs in which the type may be in either case, while "data:" and
// ";base64" must match exactly. Accepted rows share the payload "YWJj" and so the bytes "abc";
// they differ in the recorded type and the extension, where image/jpeg and image/jpg both give jpg
// but keep their own type.
TEST(DataUrl, ParsesOnlyTheFiveTypesUnderAnExactHeader) {
  struct Case {
    std::string url;
    const char* mime_type;  // nullptr: rejected as unsupported
    const char* extension;
  };
  const Case cases[] = {
      {"data:image/png;base64,YWJj", "image/png", "png"},
      {"data:IMAGE/PNG;base64,YWJj", "image/png", "png"},
      {"data:image/jpeg;base64,YWJj", "image/jpeg", "jpg"},
      {"data:image/jpg;base64,YWJj", "image/jpg", "jpg"},
      {"data:Image/Gif;base64,YWJj", "image/gif", "gif"},
      {"data:image/webp;base64,YWJj", "image/webp", "webp"},
      {"data:image/png;base64,YW,Jj", nullptr, nullptr},  // split at the first comma: "YW,Jj" is not Base64
      {"DATA:image/png;base64,YWJj", nullptr, nullptr},
      {"data:image/png;BASE64,YWJj", nullptr, nullptr},
      {"Data:image/png;base64,YWJj", nullptr, nullptr},
      {"data:image/png;base64YWJj", nullptr, nullptr},
      {"data:;base64,YWJj", nullptr, nullptr},
      {"data:;base64,", nullptr, nullptr},
      {"data:image/svg+xml;base64,YWJj", nullptr, nullptr},
      {"data:image/x-png;base64,YWJj", nullptr, nullptr},
      {"data:image/png;charset=utf-8;base64,YWJj", nullptr, nullptr},
      {"data: image/png;base64,YWJj", nullptr, nullptr},
      {"data:image/png ;base64,YWJj", nullptr, nullptr},
      {"data:image/png,YWJj", nullptr, nullptr},
      {"image/png;base64,YWJj", nullptr, nullptr},
      {"data:base64,YWJj", nullptr, nullptr},
      {"data;base64,YWJj", nullptr, nullptr},
      {"", nullptr, nullptr},
      {",", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = brushloom::parse_image_data_url(c.url);
    if (!c.mime_type) {
      ASSERT_FALSE(parsed.ok()) << c.url;
      // One refused URL has a good header and fails later, in its payload: 44 is the code of the
      // second comma, found at offset 2 of "YW,Jj". The others fail on the header and share one
      // message.
      EXPECT_EQ(parsed.error().text(), c.url == "data:image/png;base64,YW,Jj" ? "base64 error: Invalid symbol 44, offset 2."
                                                                              : "unsupported image data URL")
          << c.url;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error().text();
    EXPECT_EQ(parsed->mime_type, c.mime_type);
    EXPECT_EQ(parsed->extension, c.extension);
    EXPECT_EQ(parsed->bytes, "abc");
  }
}

TEST(DataUrl, PayloadWhiteSpaceIsIgnoredAndPaddingIsRequired) {
  // Covers line breaks, blanks on both sides and between characters, and the ideographic space
  // U+3000, so more than ASCII white space is skipped. An empty payload is valid and gives no
  // bytes.
  const std::pair<std::string, std::string> accepted[] = {
      {"data:image/png;base64,YW\r\nJj", "abc"},
      {"data:image/png;base64, Y W J j ", "abc"},
      {"data:image/png;base64,\tYWJj\xE3\x80\x80", "abc"},
      {"data:image/png;base64,YWI=", "ab"},
      {"data:image/png;base64,", ""},
  };
  for (const auto& [url, bytes] : accepted) {
    auto parsed = brushloom::parse_image_data_url(url);
    ASSERT_TRUE(parsed.ok()) << url << ": " << parsed.error().text();
    EXPECT_EQ(parsed->bytes, bytes);
  }
  // Symbols are reported by byte value and offset. In "YWJ=" the J (74) stands for 001001, and its
  // last two bits belong to no output byte, so they must be zero; I (001000) would be accepted.
  // The zero-width space is not white space, so its first byte 0xE2 is reported as 226 at offset
  // 4.
  const std::pair<std::string, std::string> refused[] = {
      {"data:image/png;base64,YWI", "base64 error: Invalid padding"},
      {"data:image/png;base64,YWJ=", "base64 error: Invalid last symbol 74, offset 2."},
      {"data:image/png;base64,YW_j", "base64 error: Invalid symbol 95, offset 2."},
      {"data:image/png;base64,YWJj\xE2\x80\x8B", "base64 error: Invalid symbol 226, offset 4."},
  };
  for (const auto& [url, text] : refused) {
    auto parsed = brushloom::parse_image_data_url(url);
    ASSERT_FALSE(parsed.ok()) << url;
    EXPECT_EQ(parsed.error().text(), text);
  }
}

// Besides the short input this covers no input at all and a million bytes, which span many hash
// blocks.
TEST(ImageId, HashIsLowerCaseSha256) {
  EXPECT_EQ(brushloom::hash_bytes("abc"), kAbcId);
  EXPECT_EQ(brushloom::hash_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(brushloom::hash_bytes(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(SafeToken, KeepsOnlyLettersDigitsUnderscoreAndInnerHyphens) {
  struct Case {
    std::optional<std::string> text;
    std::size_t max;
    std::string expected;
  };
  // The rows pin down the order of steps: other characters become hyphens, hyphens at both ends
  // are stripped, and then the text is cut. "../../etc/passwd" turns into "------etc-passwd", then
  // "etc-passwd"; cutting to 12 before stripping would have left "etc-pa". "  spaced out  "
  // becomes "spaced-out" and is cut to "spaced-o". Where nothing is left, the fallback is used.
  const Case cases[] = {
      {"Job #7", 8, "Job--7"},
      {"abc", 12, "abc"},
      {kAbcId, 12, "ba7816bf8f01"},
      {std::nullopt, 8, "task"},
      {"", 8, "task"},
      {"----", 8, "task"},
      {"\xC3\xA9", 12, "image"},                // one non-ASCII letter
      {"\xE5\x9B\xBE\xE7\x89\x87x", 8, "x"},    // each non-ASCII character is one "-"
      {"a\xF0\x9F\x96\xBC" "b", 8, "a-b"},
      {"a\xFF\xFE" "b", 8, "a--b"},             // ill-formed bytes count one each
      {"../../etc/passwd", 12, "etc-passwd"},
      {"..", 8, "task"},
      {".hidden", 8, "hidden"},
      {"a/b\\c:d", 8, "a-b-c-d"},
      {"C:\\Windows", 12, "C--Windows"},
      {std::string("x\0y", 3), 8, "x-y"},
      {"ab--cd", 3, "ab-"},                     // cut after stripping, so a cut may end in "-"
      {"_a_", 8, "_a_"},
      {"  spaced out  ", 8, "spaced-o"},
      {"abcdefghijkl", 0, "task"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    // The limit picks the fallback as file names do: ids take 12 characters and fall back to
    // "image", task ids take 8 and fall back to "task".
    EXPECT_EQ(brushloom::safe_token(text, c.max == 12 ? "image" : "task", c.max), c.expected)
        << (c.text ? *c.text : "(none)");
  }
}

TEST_F(ImageCommandsTest, StoresTheBytesUnderTheHashedIdAndAnswersTheRecordInOrder) {
  const CommandReply reply =
      call("store_image_from_data_url", {{"request", {{"dataUrl", kAbcPng}, {"source", "upload"}, {"createdAt", 1000}}}});
  ASSERT_TRUE(reply.ok) << reply.json;
  // The name is made of the creation time, the task, the position counted from one, the first 12
  // characters of the id and the extension. Here the request gives no task, index or id, so
  // "task", 01 and the content hash stand in.
  const fs::path file = default_folder() / "1000_task_01_ba7816bf8f01.png";
  // Compares the raw text because parsing would lose the order of the members. The path goes
  // through dump so that it is escaped the way the reply escapes it.
  EXPECT_EQ(reply.json, std::string(R"({"id":")") + kAbcId + R"(","filePath":)" + json(file.string()).dump() +
                            R"(,"source":"upload","width":null,"height":null,"mimeType":"image/png","createdAt":1000})");
  EXPECT_EQ(brushloom::testing::read_file(file), "abc");
  // One file in the whole pictures folder also shows that no partial file stayed behind.
  EXPECT_EQ(files_in(*temp.paths.pictures_dir), std::vector<fs::path>{file});
  EXPECT_EQ(answer("get_image", {{"id", kAbcId}}), json::parse(reply.json));
  // An unknown id is answered with null and is not an error.
  EXPECT_EQ(answer("get_image", {{"id", "nope"}}), nullptr);
}

TEST_F(ImageCommandsTest, FileNamesFollowTimeTaskPositionIdAndType) {
  struct Case {
    json request;
    std::string name;
  };
  // The index counts from zero and the name from one, with at least two digits: 0 gives 01, 9
  // gives 10 and 99 gives 100. The largest u32 gives 4294967296, so the addition must not be done
  // in 32 bits, where it would wrap to 0. Task ids are cut to 8 characters, as in "task-123", and
  // a negative time keeps its sign.
  const Case cases[] = {
      {{{"taskId", "Job #7"}, {"index", 0}, {"imageId", "abc"}}, "1000_Job--7_01_abc.png"},
      {{{"taskId", "task-1234567890"}, {"index", 9}}, "1000_task-123_10_ba7816bf8f01.png"},
      {{{"taskId", "---"}, {"index", 99}}, "1000_task_100_ba7816bf8f01.png"},
      {{{"taskId", nullptr}, {"index", nullptr}, {"imageId", "\xC3\xA9"}}, "1000_task_01_image.png"},
      {{{"index", 4294967295u}, {"imageId", "../../x/y"}}, "1000_task_4294967296_x-y.png"},
      {{{"imageId", "   "}}, "1000_task_01_ba7816bf8f01.png"},  // blank: derived from the content
      {{{"createdAt", -5}}, "-5_task_01_ba7816bf8f01.png"},
  };
  for (const Case& c : cases) {
    json request = {{"dataUrl", kAbcPng}, {"source", "upload"}, {"createdAt", 1000}};
    // Lays the case over the defaults: members the case names replace theirs, as createdAt does in
    // the last row, and the others stay.
    request.update(c.request);
    const json record = store(request);
    EXPECT_EQ(fs::path(record["filePath"].get<std::string>()), default_folder() / c.name) << c.request.dump();
    EXPECT_TRUE(fs::exists(default_folder() / c.name)) << c.name;
    answer("delete_image", {{"id", record["id"]}});  // the next case stores the same content anew
  }
  // A given id is stored as it is, untrimmed, even where the file name cannot carry it.
  EXPECT_EQ(store({{"dataUrl", kAbcPng}, {"source", "s"}, {"imageId", " ../id "}})["id"], " ../id ");
  EXPECT_EQ(answer("get_image", {{"id", " ../id "}})["id"], " ../id ");
  // Extensions follow the declared type; the record keeps the declared form in lower case.
  const std::tuple<std::string, std::string, std::string> types[] = {{"image/JPG", "jpg", "image/jpg"},
                                                                     {"image/jpeg", "jpg", "image/jpeg"},
                                                                     {"Image/GIF", "gif", "image/gif"},
                                                                     {"image/webp", "webp", "image/webp"}};
  for (const auto& [type, extension, recorded] : types) {
    // Using the type as the id as well gives each turn a row of its own, so none meets the file of
    // an earlier one.
    const json record = store({{"dataUrl", "data:" + type + ";base64,YWJj"}, {"source", "s"}, {"imageId", type}});
    EXPECT_EQ(fs::path(record["filePath"].get<std::string>()).extension(), "." + extension);
    EXPECT_EQ(record["mimeType"], recorded);
  }
  // Several ids above hold slashes or dots; had one reached the path as it was, its file would lie
  // in another folder.
  for (const fs::path& file : files_in(default_folder())) EXPECT_EQ(file.parent_path(), default_folder());
}

// Takes one store after another through the order of choice: the directory in the request, then
// the stored setting, then the default below the pictures folder. The steps build on each other,
// since a setting made in one line holds for the stores after it until it is blanked or cleared.
TEST_F(ImageCommandsTest, FolderIsTheRequestsThenTheSettingThenPicturesAndBlankMeansAbsent) {
  const fs::path chosen = temp.root.path() / "chosen";
  const fs::path setting = temp.root.path() / "from setting";
  const fs::path untrimmed = temp.root.path() / " spaced ";
  // Stores with the given members and answers the folder the file went to. The deletion keeps the
  // calls apart: content still known under the same id would stay in its earlier file and hide the
  // folder being tested.
  const auto folder_of = [&](json request) {
    request["dataUrl"] = kAbcPng;
    request["source"] = "upload";
    const json record = store(request);
    answer("delete_image", {{"id", record["id"]}});  // the next store writes the content anew
    return fs::path(record["filePath"].get<std::string>()).parent_path();
  };
  EXPECT_EQ(folder_of(json::object()), default_folder());
  EXPECT_EQ(folder_of({{"directory", chosen.string()}}), chosen);
  // A directory with blanks around a real name is used exactly as given; trimming it would write
  // to a different folder.
  EXPECT_EQ(folder_of({{"directory", untrimmed.string()}}), untrimmed);
  EXPECT_TRUE(fs::is_directory(untrimmed));

  EXPECT_EQ(answer("set_image_directory", {{"directory", setting.string()}}), nullptr);
  EXPECT_EQ(answer("get_settings", {{"key", "imageDirectory"}}), setting.string());
  EXPECT_FALSE(fs::exists(setting));  // not created until an image goes there
  EXPECT_EQ(folder_of(json::object()), setting);
  EXPECT_EQ(folder_of({{"directory", nullptr}}), setting);
  // A space, a tab and U+3000 together count as blank, so the setting applies, just as it does for
  // null.
  EXPECT_EQ(folder_of({{"directory", " \t\xE3\x80\x80"}}), setting);
  EXPECT_EQ(folder_of({{"directory", chosen.string()}}), chosen);

  // A blank setting is accepted but counts as none, which brings the default back.
  EXPECT_EQ(answer("set_image_directory", {{"directory", "  "}}), nullptr);
  EXPECT_EQ(folder_of(json::object()), default_folder());
  // The setting now holds an object instead of a string. It is treated as absent and does not make
  // the store fail.
  EXPECT_EQ(answer("put_settings", {{"key", "imageDirectory"}, {"value", {{"path", setting.string()}}}}), nullptr);
  EXPECT_EQ(folder_of(json::object()), default_folder());
  EXPECT_EQ(answer("set_image_directory", {{"directory", setting.string()}}), nullptr);
  EXPECT_EQ(answer("clear_settings"), nullptr);
  EXPECT_EQ(folder_of(json::object()), default_folder());

  EXPECT_EQ(answer("get_default_image_directory"), default_folder().string());
}

TEST_F(ImageCommandsTest, WithoutAPicturesFolderOnlyTheDefaultIsUnavailable) {
  // Removes the base of the default folder alone. Commands that need the default fail, while a
  // store that brings its own directory still works.
  context.paths.pictures_dir.reset();
  EXPECT_EQ(error_of("get_default_image_directory", json::object()), "path unavailable: unknown path");
  EXPECT_EQ(error_of("store_image_from_data_url", {{"request", {{"dataUrl", kAbcPng}, {"source", "s"}}}}),
            "path unavailable: unknown path");
  const fs::path chosen = temp.root.path() / "chosen";
  EXPECT_EQ(store({{"dataUrl", kAbcPng}, {"source", "s"}, {"directory", chosen.string()}})["id"], kAbcId);
  EXPECT_EQ(answer("get_all_image_ids"), json::array({kAbcId}));
}

// Follows one id through repeated stores. Content that is still intact on disk is not written
// twice, so the file named by the first store is kept whatever time or task later requests carry.
TEST_F(ImageCommandsTest, StoringKnownContentAgainKeepsItsOneFileAndTheFirstTimeAndKnownSize) {
  const json first = store({{"dataUrl", kAbcPng}, {"source", "upload"}, {"createdAt", 1000}, {"width", 3}, {"height", 1}});
  const json second =
      store({{"dataUrl", kAbcPng}, {"source", "generated"}, {"createdAt", 2000}, {"taskId", "t2"}, {"height", 7}});
  // The answer is the record as built, in the file the content already has; the row keeps what
  // the upsert keeps.
  EXPECT_EQ(second["createdAt"], 2000);
  // The second request gives no width, and the answer shows just that, although the row still
  // knows 3.
  EXPECT_EQ(second["width"], nullptr);
  EXPECT_EQ(second["filePath"], first["filePath"]);
  const json row = answer("get_image", {{"id", kAbcId}});
  // The row mixes both requests: the creation time 1000 and the width 3 stay from the first, while
  // the source and the height 7 come from the second. A missing size must not wipe out a known
  // one.
  EXPECT_EQ(row, json({{"id", kAbcId}, {"filePath", first["filePath"]}, {"source", "generated"}, {"width", 3},
                       {"height", 7}, {"mimeType", "image/png"}, {"createdAt", 1000}}));
  EXPECT_EQ(files_in(default_folder()), std::vector<fs::path>{first["filePath"].get<std::string>()});
  for (int again = 0; again < 5; ++again) store({{"dataUrl", kAbcPng}, {"source", "upload"}, {"createdAt", 3000 + again}});
  EXPECT_EQ(files_in(default_folder()), std::vector<fs::path>{first["filePath"].get<std::string>()});
  EXPECT_EQ(answer("get_all_image_ids"), json::array({kAbcId}));

  // A file that no longer holds the content is not trusted: the content is written afresh and
  // the file the row named before goes, so there is still one.
  brushloom::testing::write_file(first["filePath"].get<std::string>(), "abd");
  const json third = store({{"dataUrl", kAbcPng}, {"source", "upload"}, {"createdAt", 4000}});
  // The new time 4000 is part of the name, so the fresh copy does not land on the damaged file.
  EXPECT_NE(third["filePath"], first["filePath"]);
  EXPECT_EQ(files_in(default_folder()), std::vector<fs::path>{third["filePath"].get<std::string>()});
  EXPECT_EQ(brushloom::testing::read_file(third["filePath"].get<std::string>()), "abc");

  // Other content under a given id replaces the earlier file, wherever it was.
  const json named = store({{"dataUrl", kAbcPng}, {"source", "s"}, {"imageId", "mine"}, {"createdAt", 1}});
  // "eHl6" decodes to "xyz". The request changes the content and the folder at once, so the
  // earlier file has to be found through the row and not by looking in the new folder.
  const json renamed = store({{"dataUrl", "data:image/png;base64,eHl6"}, {"source", "s"}, {"imageId", "mine"},
                              {"createdAt", 2}, {"directory", (temp.root.path() / "elsewhere").string()}});
  EXPECT_FALSE(fs::exists(named["filePath"].get<std::string>()));
  EXPECT_EQ(brushloom::testing::read_file(renamed["filePath"].get<std::string>()), "xyz");
  EXPECT_EQ(answer("get_image", {{"id", "mine"}})["filePath"], renamed["filePath"]);

  // Deleting removes the one file.
  EXPECT_EQ(answer("delete_image", {{"id", kAbcId}}), nullptr);
  // The folder is empty by now, because the file of "mine" has moved elsewhere and the hashed id
  // had just this one left.
  EXPECT_EQ(files_in(default_folder()), std::vector<fs::path>{});
  EXPECT_EQ(answer("get_image", {{"id", kAbcId}}), nullptr);
}

TEST_F(ImageCommandsTest, AFileTwoRowsNameStaysUntilTheLastRowGoes) {
  const json record = store({{"dataUrl", kAbcPng}, {"source", "s"}});
  const std::string file = record["filePath"];
  // Storing under a second id would give that id a file of its own, so the shared path is set up
  // through SQL. Deletion then has to see whether another row still names the file before removing
  // it.
  add_row("twin", file);
  EXPECT_EQ(answer("delete_image", {{"id", kAbcId}}), nullptr);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(answer("delete_image", {{"id", "twin"}}), nullptr);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ImageCommandsTest, StoringOverAnExistingFileOfTheSameNameReplacesIt) {
  // With time and id fixed, both stores arrive at the same file name. The old path and the new one
  // are then equal, so clearing away the earlier file must not take the one just written.
  const json request = {{"dataUrl", kAbcPng}, {"source", "s"}, {"createdAt", 5}, {"imageId", "same"}};
  const fs::path file = store(request)["filePath"].get<std::string>();
  json changed = request;
  changed["dataUrl"] = "data:image/png;base64,eHl6";
  EXPECT_EQ(store(changed)["filePath"], file.string());
  EXPECT_EQ(brushloom::testing::read_file(file), "xyz");
  EXPECT_EQ(files_in(default_folder()).size(), 1u);  // nothing left over beside it
}

// Runs the same request through both commands and compares the reply, the rows and the files. The
// fixed time keeps names and records equal between the runs, and clearing in between gives the
// second run an empty table, so it cannot just find the first run's content.
TEST_F(ImageCommandsTest, PutIsTheSameOperationAsStore) {
  const json request = {{"dataUrl", "data:image/webp;base64,AAEC"}, {"source", "mask"}, {"taskId", "t"},
                        {"index", 2}, {"createdAt", 77}, {"width", 1}, {"height", 2}};
  const CommandReply stored = call("store_image_from_data_url", {{"request", request}});
  const json after_store = answer("get_all_images");
  const auto files_after_store = files_in(*temp.paths.pictures_dir);
  ASSERT_EQ(answer("clear_images"), nullptr);
  const CommandReply put = call("put_image_from_data_url", {{"request", request}});
  EXPECT_EQ(put.ok, stored.ok);
  EXPECT_EQ(put.json, stored.json);
  EXPECT_EQ(answer("get_all_images"), after_store);
  EXPECT_EQ(files_in(*temp.paths.pictures_dir), files_after_store);
  // The failing side is compared as well: "x" has no comma, and both commands must word that
  // refusal alike.
  EXPECT_EQ(error_of("put_image_from_data_url", {{"request", {{"dataUrl", "x"}, {"source", "s"}}}}),
            error_of("store_image_from_data_url", {{"request", {{"dataUrl", "x"}, {"source", "s"}}}}));
}

// Half of the distinct refusals come from the header and half from the payload. The payload ones
// matter most here, since the fault shows up at the end of the text: "YWJ" lacks a character and
// "YWJj=" has one too many.
TEST_F(ImageCommandsTest, ABadDataUrlAnswersItsErrorAndWritesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"no comma", "unsupported image data URL"},
      {"DATA:image/png;base64,YWJj", "unsupported image data URL"},
      {"data:image/svg+xml;base64,YWJj", "unsupported image data URL"},
      {"data:;base64,YWJj", "unsupported image data URL"},
      {"data:image/png;base64,YWJ", "base64 error: Invalid padding"},
      {"data:image/png;base64,YWJj=", "base64 error: Invalid padding"},
  };
  for (const auto& [url, text] : cases) {
    EXPECT_EQ(error_of("store_image_from_data_url", {{"request", {{"dataUrl", url}, {"source", "upload"}}}}), text);
  }
  // Not even the folder is there afterwards, so a refused URL leaves no trace among the pictures.
  EXPECT_FALSE(fs::exists(default_folder()));
  EXPECT_EQ(answer("get_all_images"), json::array());
}

TEST_F(ImageCommandsTest, AFailedUpsertMayLeaveTheFileButNeverARow) {
  // The trigger fails the insert inside SQLite, and its text comes back after the "database error:
  // " prefix.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON images BEGIN SELECT RAISE(ABORT, 'images are read-only'); END;");
  EXPECT_EQ(error_of("store_image_from_data_url", {{"request", {{"dataUrl", kAbcPng}, {"source", "s"}, {"createdAt", 1}}}}),
            "database error: images are read-only");
  // The file is written before its row. A refused row therefore leaves a file that nothing names,
  // whereas the other order could leave a row that points at nothing.
  EXPECT_TRUE(fs::exists(default_folder() / "1_task_01_ba7816bf8f01.png"));
  EXPECT_EQ(answer("get_all_images"), json::array());
}

TEST_F(ImageCommandsTest, AFileThatCannotBeWrittenLeavesNoRowAndNoPartialFile) {
  const fs::path blocked = temp.root.path() / "blocked";
  // An ordinary file takes the place of the parent folder, so creating "sub" below it cannot
  // succeed.
  brushloom::testing::write_file(blocked, "a file where the folder should be");
  // rfind with position 0 tests for a prefix and yields 0 on a match. The rest of the message
  // comes from the system and is not compared.
  EXPECT_EQ(error_of("store_image_from_data_url",
                     {{"request", {{"dataUrl", kAbcPng}, {"source", "s"}, {"directory", (blocked / "sub").string()}}}})
                .rfind("io error: ", 0),
            0u);
  // A folder standing where the file goes: the write fails and the stray partial file is gone.
  fs::create_directories(default_folder() / "1_task_01_ba7816bf8f01.png");
  EXPECT_EQ(error_of("store_image_from_data_url", {{"request", {{"dataUrl", kAbcPng}, {"source", "s"}, {"createdAt", 1}}}})
                .rfind("io error: ", 0),
            0u);
  EXPECT_EQ(files_in(default_folder()), std::vector<fs::path>{});
  // A NUL in the folder would name a shorter path at the system call.
  const std::string cut = (temp.root.path() / "cut").string();
  // The length 6 is given so that the text after the NUL is kept. The store must look at the whole
  // string, because a C path would end at "cut".
  EXPECT_EQ(error_of("store_image_from_data_url",
                     {{"request", {{"dataUrl", kAbcPng}, {"source", "s"}, {"directory", cut + std::string("\0/more", 6)}}}}),
            "io error: file name contained an unexpected NUL byte");
  // A store that let the system shorten the path would have created this folder.
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(answer("get_all_images"), json::array());
}

TEST_F(ImageCommandsTest, WithoutADatabaseEveryDatabaseCommandAnswersTheStorageText) {
  // Takes away the data folder so that the database cannot be opened, then sends each command that
  // needs it. Setting the image directory is among them, since the setting is kept in the
  // database.
  context.paths.data_dir.reset();
  const std::pair<const char*, json> commands[] = {
      {"store_image_from_data_url", {{"request", {{"dataUrl", kAbcPng}, {"source", "s"}}}}},
      {"get_image", {{"id", "x"}}},
      {"get_all_images", json::object()},
      {"get_all_image_ids", json::object()},
      {"delete_image", {{"id", "x"}}},
      {"clear_images", json::object()},
      {"set_image_directory", {{"directory", "/x"}}},
  };
  for (const auto& [command, args] : commands) EXPECT_EQ(error_of(command, args), "path unavailable: unknown path") << command;
  // The store must fail before it touches the pictures folder, or the file would be left without a
  // row.
  EXPECT_FALSE(fs::exists(default_folder()));
}

TEST_F(ImageCommandsTest, ListsNewestFirstAndIdsInTableOrder) {
  // The three ids are stored in an order that is neither alphabetical nor by time, so the two
  // listings can be told apart: by time 30, 20, 10 gives a, b, c, and the ids come back as stored:
  // b, a, c.
  for (const auto& [id, time] : std::vector<std::pair<std::string, int>>{{"b", 20}, {"a", 30}, {"c", 10}}) {
    store({{"dataUrl", kAbcPng}, {"source", "s"}, {"imageId", id}, {"createdAt", time}});
  }
  std::vector<std::string> listed;
  for (const json& image : answer("get_all_images")) listed.push_back(image["id"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(answer("get_all_image_ids"), json::array({"b", "a", "c"}));
}

// Every field a task names images in keeps them off the list; a mask that is absent (null) or a
// document that does not parse must not hide any other image.
TEST_F(ImageCommandsTest, UnreferencedImagesAreThoseNoStoredTaskNames) {
  // The times give every image its own place in a newest-first list; "shared" lies between the two
  // loose ones and will be named by both tasks.
  for (const auto& [id, time] : std::vector<std::pair<std::string, int>>{
           {"input", 1}, {"mask", 2}, {"output", 3}, {"raw", 4}, {"loose-old", 5}, {"loose-new", 7}, {"shared", 6}}) {
    store({{"dataUrl", kAbcPng}, {"source", "s"}, {"imageId", id}, {"createdAt", time}});
  }
  EXPECT_EQ(answer("get_unreferenced_images").size(), 7u);
  answer("put_task", {{"task", {{"id", "a"}, {"inputImageIds", {"input", "shared"}}, {"maskImageId", "mask"},
                                {"outputImages", {"output"}}, {"createdAt", 1}}}});
  // In SQL, NOT IN against a list that holds a NULL is not true for any row, so one null mask
  // taken into such a list would empty the whole answer.
  answer("put_task", {{"task", {{"id", "b"}, {"inputImageIds", json::array()}, {"maskImageId", nullptr},
                                {"outputImages", {"shared"}}, {"rawOutputImages", {"raw"}}, {"createdAt", 2}}}});
  // The JSON breaks off before its closing brackets, so it is inserted directly. "loose-old"
  // appears in it, but a document that cannot be parsed does not count as naming anything.
  sql("INSERT INTO tasks (id, task_json, created_at, status) VALUES ('broken', '{\"outputImages\": [\"loose-old\"', 3, 'done')");
  std::vector<std::string> listed;
  for (const json& image : answer("get_unreferenced_images")) {
    listed.push_back(image["id"]);
    // An entry of this list has the same form as the record get_image answers for that id.
    EXPECT_EQ(image, answer("get_image", {{"id", image["id"]}}));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"loose-new", "loose-old"}));
  // With task a gone, its input, mask and output become loose. "shared" stays off the list because
  // task b still names it, and so does "raw".
  answer("delete_task", {{"id", "a"}});
  listed.clear();
  for (const json& image : answer("get_unreferenced_images")) listed.push_back(image["id"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"loose-new", "loose-old", "output", "mask", "input"}));
}

TEST_F(ImageCommandsTest, DeleteIgnoresMissingFilesAndUnknownIds) {
  const json record = store({{"dataUrl", kAbcPng}, {"source", "s"}});
  // The file disappears behind the store's back. The row must still be deletable, or it could not
  // be got rid of.
  fs::remove(record["filePath"].get<std::string>());
  EXPECT_EQ(answer("delete_image", {{"id", kAbcId}}), nullptr);
  EXPECT_EQ(answer("get_all_images"), json::array());
  EXPECT_EQ(answer("delete_image", {{"id", "never stored"}}), nullptr);
}

// Uses a trigger to refuse deletions and checks that the files are still there, then drops the
// trigger and checks that they go. If files went first, a refusal would leave rows whose pictures
// are lost for good.
TEST_F(ImageCommandsTest, RowsGoBeforeFilesSoAFailureNeverLeavesARowWithoutItsFile) {
  std::vector<std::string> paths;
  for (const char* id : {"one", "two", "three"}) {
    paths.push_back(store({{"dataUrl", kAbcPng}, {"source", "s"}, {"imageId", id}})["filePath"]);
  }
  // One file is missing from the start, so clearing the table later also has to get past a row
  // whose file is gone.
  fs::remove(paths[1]);
  // A database that refuses the deletion (read-only, full, locked): every row keeps its file.
  sql("CREATE TRIGGER keep BEFORE DELETE ON images BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END;");
  EXPECT_EQ(error_of("clear_images", json::object()), "database error: attempt to write a readonly database");
  EXPECT_EQ(error_of("delete_image", {{"id", "one"}}), "database error: attempt to write a readonly database");
  EXPECT_EQ(answer("get_all_image_ids").size(), 3u);
  EXPECT_TRUE(fs::exists(paths[0]));
  EXPECT_TRUE(fs::exists(paths[2]));
  sql("DROP TRIGGER keep;");
  EXPECT_EQ(answer("delete_image", {{"id", "one"}}), nullptr);
  EXPECT_FALSE(fs::exists(paths[0]));
  // Two rows are left, one of them without a file; the missing file must not stop the removal of
  // the other.
  EXPECT_EQ(answer("clear_images"), nullptr);
  EXPECT_EQ(answer("get_all_image_ids"), json::array());
  EXPECT_FALSE(fs::exists(paths[2]));
  EXPECT_TRUE(fs::is_directory(default_folder()));  // the folder itself stays
}

TEST_F(ImageCommandsTest, ReadsFilesRowsNameBackAsDataUrlsTypedByTheirExtension) {
  // The type follows the last extension in either case: "a.tar.svg" counts as svg and "a.JPG" as
  // jpeg. No extension, an empty one, an unknown one and a name that just starts with a dot all
  // fall back to image/png.
  const fs::path folder = temp.root.path() / "files";
  const std::pair<const char*, const char*> cases[] = {
      {"a.webp", "image/webp"}, {"a.png", "image/png"},   {"a.JPG", "image/jpeg"},  {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},   {"noext", "image/png"},   {"a.unknownext", "image/png"}, {".hidden", "image/png"},
      {"a.", "image/png"},      {"a.tar.svg", "image/svg+xml"},
  };
  std::mt19937 rng(9);
  for (const auto& [name, type] : cases) {
    // Lengths from 1 to 5000 bytes, with arbitrary values, bring up payloads with and without
    // padding.
    std::string content(1 + rng() % 5000, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    brushloom::testing::write_file(folder / name, content);
    // The read is refused for files that no row names, so the row has to come first.
    add_row(name, (folder / name).string());
    EXPECT_EQ(answer("read_image_data_url", {{"filePath", (folder / name).string()}}),
              std::string("data:") + type + ";base64," + brushloom::base64::encode(content))
        << name;
  }
  EXPECT_EQ(brushloom::mime_type_for_path("a.\xFF"), "image/png");
  // A dot in a folder name is not an extension; what counts is the last part of the path.
  EXPECT_EQ(brushloom::mime_type_for_path("/x.png/a"), "image/png");
  EXPECT_EQ(brushloom::mime_type_for_path("/x/a.Jpe"), "image/jpeg");
  brushloom::testing::write_file(folder / "empty.gif", "");
  add_row("empty", (folder / "empty.gif").string());
  EXPECT_EQ(answer("read_image_data_url", {{"filePath", (folder / "empty.gif").string()}}), "data:image/gif;base64,");
  // A stored image reads back as the data URL it was stored from.
  const json record = store({{"dataUrl", kAbcPng}, {"source", "s"}});
  EXPECT_EQ(answer("read_image_data_url", {{"filePath", record["filePath"]}}), kAbcPng);
}

// The path is checked as text against the rows, so a file is readable under exactly the spelling
// its row holds. The refused list therefore has other spellings of the stored file next to files
// that no row knows.
TEST_F(ImageCommandsTest, OnlyFilesThatRowsNameCanBeRead) {
  const json record = store({{"dataUrl", kAbcPng}, {"source", "s"}});
  const std::string stored = record["filePath"];
  const fs::path secret = temp.root.path() / "secret.png";
  brushloom::testing::write_file(secret, "key");
  brushloom::testing::write_file(default_folder() / "loose.png", "no row");
  const std::string refused[] = {
      secret.string(),
      (*temp.paths.data_dir / "data.sqlite").string(),
      "/proc/self/environ",
      (default_folder() / "loose.png").string(),            // in the image folder, but no row names it
      (default_folder() / "." / fs::path(stored).filename()).string(),  // the same file, not the row's text
      (default_folder() / "sub" / ".." / fs::path(stored).filename()).string(),
  };
  for (const std::string& path : refused) {
    // The message repeats the path as it was asked for and does not tell whether such a file
    // exists.
    EXPECT_EQ(error_of("read_image_data_url", {{"filePath", path}}), "image not found: " + path);
  }
  EXPECT_EQ(answer("read_image_data_url", {{"filePath", stored}}), kAbcPng);
}

// Without a database there are no rows to ask, so the place of the file decides: it has to lie
// inside the default folder, at whatever depth, once links and ".." are resolved.
TEST_F(ImageCommandsTest, WithoutADatabaseOnlyFilesInsideTheDefaultFolderCanBeRead) {
  brushloom::testing::write_file(default_folder() / "1_task_01_abc.png", "abc");
  brushloom::testing::write_file(default_folder() / "nested" / "deeper.png", "abc");
  const fs::path outside = temp.root.path() / "outside.png";
  brushloom::testing::write_file(outside, "abc");
  fs::create_symlink(outside, default_folder() / "link.png");
  fs::create_directories(temp.root.path() / "Brushloom Studio evil");
  // The name begins with the full name of the default folder, so comparing path texts by prefix
  // without a separator would take this neighbour for a file inside it.
  brushloom::testing::write_file(temp.root.path() / "Pictures" / "Brushloom Studio evil.png", "abc");
  context.paths.data_dir.reset();  // open_db fails

  EXPECT_EQ(answer("read_image_data_url", {{"filePath", (default_folder() / "1_task_01_abc.png").string()}}), kAbcPng);
  EXPECT_EQ(answer("read_image_data_url", {{"filePath", (default_folder() / "nested" / "deeper.png").string()}}), kAbcPng);
  // These are a file elsewhere, a link whose target is elsewhere, the neighbour reached through
  // ".." and directly, and the folder itself, which is no file.
  const std::string refused[] = {
      outside.string(),
      (default_folder() / "link.png").string(),  // a link that leads out of the folder
      (default_folder() / ".." / "Brushloom Studio evil.png").string(),
      (*temp.paths.pictures_dir / "Brushloom Studio evil.png").string(),
      default_folder().string(),
  };
  for (const std::string& path : refused) {
    EXPECT_EQ(error_of("read_image_data_url", {{"filePath", path}}), "image not found: " + path);
  }
}

TEST_F(ImageCommandsTest, AnswersTheWebViewCannotCarryAreRefusedBeforeAnythingIsRead) {
  // Sparse: no disk space, and nothing is read.
  const fs::path big = default_folder() / "big.png";
  fs::create_directories(default_folder());
  {
    // The stream is a temporary and closes at the end of the statement, so the file exists and is
    // closed before it is resized.
    std::ofstream(big).put('x');
  }
  // Base64 turns three bytes into four characters, so 385 MiB becomes a little over 513 MiB. At
  // 384 MiB the payload alone would come to exactly 512 MiB.
  fs::resize_file(big, 385u << 20);
  add_row("big", big.string());
  const std::string expected = "image too large: " + big.string() + " (a data URL of over 512 MiB)";
  EXPECT_EQ(error_of("read_image_data_url", {{"filePath", big.string()}}), expected);
  // Calling the function without the dispatcher shows that the limit belongs to the read itself
  // and not to the command around it.
  auto direct = brushloom::read_image_data_url(temp.paths, big.string());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), expected);
}

// Adds one bad member at a time to a valid request and compares the full message. The expected
// texts also fix how a value is described: integers out of range are an "invalid value", while
// another kind of value is an "invalid type".
TEST_F(ImageCommandsTest, RequestMembersOfTheWrongTypeOrRangeRejectTheWholeCommandBeforeItRuns) {
  const std::string prefix = "invalid args `request` for command `store_image_from_data_url`: ";
  const json valid = {{"dataUrl", kAbcPng}, {"source", "upload"}};
  struct Case {
    std::string member;
    std::string raw_value;  // JSON text, so that numbers keep the form they were written in
    std::string reason;
  };
  // The kind depends on how a number is written: 1.0 and 1e2 count as floating point although they
  // are whole. 4294967296 is the first value past u32 and 9223372036854775808 the first past i64.
  // The thirty-digit number fits no integer type and is therefore reported as floating point,
  // rounded.
  const Case cases[] = {
      {"index", "1.5", "invalid type: floating point `1.5`, expected u32"},
      {"index", "1.0", "invalid type: floating point `1.0`, expected u32"},
      {"index", "1e2", "invalid type: floating point `100.0`, expected u32"},
      {"index", "-1", "invalid value: integer `-1`, expected u32"},
      {"index", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"index", "\"3\"", "invalid type: string \"3\", expected u32"},
      {"createdAt", "1.7e12", "invalid type: floating point `1700000000000.0`, expected i64"},
      {"createdAt", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"createdAt", "123456789012345678901234567890", "invalid type: floating point `1.2345678901234568e+29`, expected i64"},
      {"width", "10.5", "invalid type: floating point `10.5`, expected i64"},
      {"height", "true", "invalid type: boolean `true`, expected i64"},
      {"directory", "5", "invalid type: integer `5`, expected a string"},
      {"imageId", "[]", "invalid type: sequence, expected a string"},
      {"taskId", "{}", "invalid type: map, expected a string"},
      {"source", "null", "invalid type: null, expected a string"},
      {"dataUrl", "7", "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) {
    std::string request = valid.dump();
    // Inserts the member as text before the closing brace. For "source" and "dataUrl" the request
    // then has the member twice, and the later one is the one that counts.
    request.insert(request.size() - 1, ",\"" + c.member + "\":" + c.raw_value);
    const std::string args = R"({"request":)" + request + "}";
    std::optional<CommandReply> reply;
    // Goes past the call helper, since the argument text is built by hand. The UI queue is not
    // drained either, so the refusal has to arrive during dispatch.
    table.dispatch(context, "store_image_from_data_url", args, [&](CommandReply r) { reply = std::move(r); });
    ASSERT_TRUE(reply && !reply->ok) << args;
    EXPECT_EQ(json::parse(reply->json), prefix + c.reason) << args;
  }
  EXPECT_EQ(error_of("store_image_from_data_url", {{"request", {{"source", "upload"}}}}), prefix + "missing field `dataUrl`");
  EXPECT_EQ(error_of("store_image_from_data_url", {{"request", {{"dataUrl", kAbcPng}}}}), prefix + "missing field `source`");
  EXPECT_EQ(error_of("store_image_from_data_url", {{"request", "data:image/png;base64,YWJj"}}),
            prefix + "invalid type: string \"data:image/png;base64,YWJj\", expected struct StoreImageRequest");
  EXPECT_EQ(error_of("put_image_from_data_url", json::object()),
            "invalid args `request` for command `put_image_from_data_url`: command put_image_from_data_url missing "
            "required key request");
  EXPECT_FALSE(fs::exists(*temp.paths.data_dir));  // nothing ran, not even the database open

  // Integers in range, nulls and members the request does not name are fine.
  json accepted = valid;
  // The smallest i64 is written as a subtraction because 9223372036854775808 does not fit in a
  // long long literal.
  accepted.update({{"index", 4294967295u}, {"createdAt", -9223372036854775807LL - 1}, {"width", nullptr},
                   {"height", 0}, {"taskId", nullptr}, {"directory", nullptr}, {"imageId", nullptr}, {"extra", 1.5}});
  EXPECT_EQ(store(accepted)["createdAt"], -9223372036854775807LL - 1);
}

TEST_F(ImageCommandsTest, PickImageDirectoryAnswersTheChoiceOrNullAndStoresNothing) {
  services.folder_choice = "/home/someone/Pictures/picked";
  std::optional<CommandReply> reply;
  // Dispatches without the helper so that the test can look in between: there must be no reply
  // until the UI queue has run.
  table.dispatch(context, "pick_image_directory", "{}", [&](CommandReply r) { reply = std::move(r); });
  EXPECT_FALSE(reply) << "the dialog must not be shown before the caller has returned";
  services.run_ui();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json, R"("/home/someone/Pictures/picked")");

  services.folder_choice.reset();
  EXPECT_EQ(answer("pick_image_directory"), nullptr);
  EXPECT_EQ(services.folder_dialogs, 2);
  // The chosen path is just handed back. Neither a database nor the folder comes into being;
  // storing the choice is left to set_image_directory.
  EXPECT_FALSE(fs::exists(*temp.paths.data_dir));  // no setting written
  EXPECT_FALSE(fs::exists("/home/someone/Pictures/picked"));
}

// A PNG signature and header chunk declaring `width` x `height`; nothing after it.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  // The text holds NULs, so its length is given: 8 bytes of signature, 4 of chunk length and 4 for
  // "IHDR" make 16.
  std::string bytes("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  for (std::uint32_t value : {width, height}) {
    // PNG stores numbers with the highest byte first, so 45000 (0xAFC8) becomes 00 00 AF C8.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  }
  // Five more header bytes and four zero bytes in place of the checksum. The size is read without
  // that checksum being right.
  bytes.append("\x08\x02\0\0\0\0\0\0\0", 9);
  return bytes;
}

// Takes a good image first, then a table of refusals, then a clipboard that says no. A pixel takes
// four bytes, so the two pixels below are 8 bytes and fit 2 x 1 as well as 1 x 2.
TEST_F(ImageCommandsTest, ClipboardWriteImageTakesRgbaPixelsOfTheGivenSize) {
  // Two pixels: opaque red, half-transparent blue.
  const std::string pixels("\xff\x00\x00\xff\x00\x00\xff\x80", 8);
  const std::string encoded = brushloom::base64::encode(pixels);
  EXPECT_EQ(answer("plugin:clipboard|write_image", {{"rgba", encoded}, {"width", 2}, {"height", 1}}), nullptr);
  ASSERT_EQ(services.clipboard.size(), 1u);
  EXPECT_EQ(services.clipboard[0].width, 2);
  EXPECT_EQ(services.clipboard[0].height, 1);
  EXPECT_EQ(services.clipboard[0].pixels, pixels);

  struct Case {
    json args;
    std::string error;
  };
  // The size is checked before the payload: 1 x 1 needs 4 bytes and not 8, and 4294967296 must not
  // be cut down to 0. The unpadded payload has 11 characters instead of 12 and is reported as a
  // mismatch, while the one with the right length gets as far as decoding and fails on the "?"
  // (63) at offset 10.
  const std::vector<Case> refused = {
      {{{"rgba", encoded}, {"width", 1}, {"height", 1}}, "the image pixels do not match its size"},
      {{{"rgba", encoded}, {"width", 1}, {"height", 2}}, ""},  // same count, other shape: accepted below
      {{{"rgba", encoded}, {"width", 4294967296ull}, {"height", 1}},
       "invalid args `width` for command `plugin:clipboard|write_image`: invalid value: integer `4294967296`, "
       "expected a positive pixel count"},
      {{{"rgba", encoded}, {"width", 0}, {"height", 1}},
       "invalid args `width` for command `plugin:clipboard|write_image`: invalid value: integer `0`, expected a "
       "positive pixel count"},
      {{{"rgba", encoded}, {"width", 2}, {"height", -1}},
       "invalid args `height` for command `plugin:clipboard|write_image`: invalid value: integer `-1`, expected a "
       "positive pixel count"},
      {{{"rgba", encoded}, {"width", 2.5}, {"height", 1}},
       "invalid args `width` for command `plugin:clipboard|write_image`: invalid value: floating point `2.5`, "
       "expected a positive pixel count"},
      // A huge size with a tiny payload is refused before anything is allocated.
      {{{"rgba", encoded}, {"width", 536870911}, {"height", 536870911}},
       "image too large for the clipboard: 536870911x536870911 pixels (at most 16384 a side and 134217728 in all)"},
      {{{"rgba", "/wAA/wAA/4A"}, {"width", 2}, {"height", 1}}, "the image pixels do not match its size"},
      {{{"rgba", "/wAA/wAA/4?="}, {"width", 2}, {"height", 1}}, "base64 error: Invalid symbol 63, offset 10."},
      {{{"dataUrl", kAbcPng}},
       "invalid args `rgba` for command `plugin:clipboard|write_image`: command plugin:clipboard|write_image "
       "missing required key rgba"},
  };
  for (const auto& c : refused) {
    if (c.error.empty()) {
      EXPECT_EQ(answer("plugin:clipboard|write_image", c.args), nullptr) << c.args.dump();
    } else {
      EXPECT_EQ(error_of("plugin:clipboard|write_image", c.args), c.error) << c.args.dump();
    }
  }
  // The first image and the 1 x 2 case were taken; none of the refused ones reached the clipboard.
  EXPECT_EQ(services.clipboard.size(), 2u);

  services.clipboard_accepts = false;
  EXPECT_EQ(error_of("plugin:clipboard|write_image", {{"rgba", encoded}, {"width", 2}, {"height", 1}}),
            "the clipboard did not take the image");
}

TEST_F(ImageCommandsTest, ClipboardRefusesHugeImagesFromTheirSizeAlone) {
  const std::string tiny = brushloom::base64::encode(std::string(4, '\0'));
  // Each row meets one limit. 16385 is one past the longest side. 12000 x 12000 has sides within
  // the limit but 144000000 pixels, more than 134217728. 16384 x 8192 is exactly 134217728, so it
  // passes the limits and fails because four bytes cannot fill it.
  const std::tuple<std::uint64_t, std::uint64_t, std::string> cases[] = {
      {45000, 45000, "image too large for the clipboard: 45000x45000 pixels (at most 16384 a side and 134217728 in all)"},
      {16385, 1, "image too large for the clipboard: 16385x1 pixels (at most 16384 a side and 134217728 in all)"},
      {12000, 12000, "image too large for the clipboard: 12000x12000 pixels (at most 16384 a side and 134217728 in all)"},
      // Within the limits, the payload must still hold every pixel.
      {16384, 8192, "the image pixels do not match its size"},
  };
  for (const auto& [width, height, text] : cases) {
    EXPECT_EQ(error_of("plugin:clipboard|write_image", {{"rgba", tiny}, {"width", width}, {"height", height}}), text);
  }
  EXPECT_TRUE(services.clipboard.empty());
}

TEST(ImagePixelSize, ReadsTheDeclaredSizeOfTheFourFormats) {
  using brushloom::PixelSize;
  // Builds binary text from plain integers, so values above 127 and zeros need no casts or
  // explicit lengths.
  const auto bytes = [](std::initializer_list<int> values) {
    std::string text;
    for (int v : values) text.push_back(static_cast<char>(v));
    return text;
  };
  // JPEG: SOI, an APP0 segment, a fill byte, then SOF2 (progressive) with height 0x0102, width 0x0304.
  const std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xFF, 0xC2, 0, 11, 8, 1, 2, 3, 4, 3});
  // GIF: a 10 x 20 screen, one extension, and a frame at (5, 6) of 100 x 7 that reaches past it.
  const std::string gif = std::string("GIF89a") + bytes({10, 0, 20, 0, 0, 0, 0}) +
                          bytes({0x21, 0xF9, 4, 0, 0, 0, 0, 0}) +
                          bytes({0x2C, 5, 0, 6, 0, 100, 0, 7, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B});
  // The extended form stores each side less one in three bytes, lowest first: 3F 1F 00 is 7999 and
  // gives 8000, FF 0F 00 is 4095 and gives 4096.
  const std::string vp8x = std::string("RIFF\0\0\0\0WEBPVP8X", 16) + bytes({10, 0, 0, 0, 0, 0, 0, 0}) +
                           bytes({0x3F, 0x1F, 0, 0xFF, 0x0F, 0}) + std::string(4, '\0');
  // The lossless form packs both sides, less one, into 14 bits each. The four bytes read as
  // 0x0018C063: the low 14 bits are 99 and the next 14 are 99 again.
  const std::string vp8l = std::string("RIFF\0\0\0\0WEBPVP8L", 16) + bytes({5, 0, 0, 0, 0x2F}) +
                           bytes({0x63, 0xC0, 0x18, 0}) + std::string(8, '\0');  // 100 x 100
  // After the three-byte start code come two little-endian numbers: 80 02 is 0x0280 = 640 and E0
  // 01 is 0x01E0 = 480.
  const std::string vp8 = std::string("RIFF\0\0\0\0WEBPVP8 ", 16) + bytes({10, 0, 0, 0, 0, 0, 0}) +
                          bytes({0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0, 0x01}) + std::string(4, '\0');  // 640 x 480
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  };
  // The GIF's size covers the screen and its frame: the frame reaches 5 + 100 = 105 across, past
  // the 10 of the screen, but just 6 + 7 = 13 down, so the height stays 20. The cut PNG ends after
  // the width, and a size that is half known counts as none.
  const Case cases[] = {
      {"png", png_header(45000, 3), std::pair{45000, 3}},
      {"jpeg", jpeg, std::pair{0x0304, 0x0102}},
      {"gif", gif, std::pair{105, 20}},
      {"webp extended", vp8x, std::pair{8000, 4096}},
      {"webp lossless", vp8l, std::pair{100, 100}},
      {"webp lossy", vp8, std::pair{640, 480}},
      {"truncated png", png_header(1, 1).substr(0, 20), std::nullopt},
      {"jpeg without a frame", bytes({0xFF, 0xD8, 0xFF, 0xD9}), std::nullopt},
      {"jpeg with a bad segment", bytes({0xFF, 0xD8, 0x00, 0x00, 0, 0}), std::nullopt},
      {"text", "abc", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = brushloom::image_pixel_size(c.data);
    ASSERT_EQ(size.has_value(), c.size.has_value());
    if (size) {
      EXPECT_EQ(std::pair(size->width, size->height), *c.size);
    }
  }
}

// A JPEG of `width` x `height` whose APP1 segment carries EXIF orientation `orientation` in the
// given byte order, padded by `padding` bytes of other metadata before the frame header.
std::string exif_jpeg(std::uint16_t width, std::uint16_t height, std::uint16_t orientation, bool little_endian,
                      std::size_t padding = 0) {
  // A TIFF header: the byte order mark, the number 42 in that order, and 8 as the offset of the
  // directory that follows directly.
  std::string tiff = little_endian ? std::string("II*\0\x08\0\0\0", 8) : std::string("MM\0*\0\0\0\x08", 8);
  const auto put16 = [&](std::uint16_t v) {
    if (little_endian) tiff += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    else tiff += {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  };
  // Writes a 32-bit number as two halves, the low half first in little-endian order and the high
  // half first otherwise; put16 then orders the bytes within each half.
  const auto put32 = [&](std::uint32_t v) { little_endian ? (put16(v & 0xFFFF), put16(v >> 16)) : (put16(v >> 16), put16(v & 0xFFFF)); };
  put16(2);                                     // two entries
  // A directory entry takes 12 bytes: tag, type, count and a four-byte value. This one comes first
  // so that a reader has to step over it.
  put16(0x010F), put16(2), put32(4), put32(0);  // make: beside the point
  // A single 16-bit value sits in the first two bytes of the value field in either byte order, so
  // two zero bytes fill up the rest.
  put16(0x0112), put16(3), put32(1), put16(orientation), put16(0);
  put32(0);
  const std::string exif = std::string("Exif\0\0", 6) + tiff;
  std::string jpeg("\xFF\xD8", 2);
  const auto segment = [&](unsigned char marker, const std::string& body) {
    // The length of a JPEG segment counts its own two bytes but not the marker, hence the + 2.
    jpeg += {'\xFF', static_cast<char>(marker), static_cast<char>((body.size() + 2) >> 8), static_cast<char>((body.size() + 2) & 0xFF)};
    jpeg += body;
  };
  segment(0xE1, exif);
  for (std::size_t left = padding; left > 0;) {
    // The length field has 16 bits, so long padding is split: 300000 bytes become five segments of
    // 60000.
    const std::size_t part = std::min<std::size_t>(left, 60000);
    segment(0xE2, std::string(part, 'p'));  // an ICC profile in pieces, say
    left -= part;
  }
  // The frame header has the precision first, then the height before the width, then the number of
  // components.
  segment(0xC0, std::string{8, static_cast<char>(height >> 8), static_cast<char>(height & 0xFF),
                            static_cast<char>(width >> 8), static_cast<char>(width & 0xFF), 3});
  jpeg += std::string("\xFF\xD9", 2);
  return jpeg;
}

TEST(ImageDisplaySize, SwapsTheSidesOfQuarterTurnedJpegs) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  };
  // Orientations 5, 6 and 8 swap the sides here, while 1 and 2 keep them and the out-of-range 9 is
  // ignored. The case with 300 KB of metadata fails for a reader that looks for the frame just
  // near the start of the file. A side of zero counts as no size.
  const Case cases[] = {
      {"upright, Intel order", exif_jpeg(4000, 3000, 1, true), std::pair{4000, 3000}},
      {"mirrored only", exif_jpeg(4000, 3000, 2, false), std::pair{4000, 3000}},
      {"turned right, Motorola order", exif_jpeg(4000, 3000, 6, false), std::pair{3000, 4000}},
      {"turned left, Intel order", exif_jpeg(4000, 3000, 8, true), std::pair{3000, 4000}},
      {"transposed", exif_jpeg(4000, 3000, 5, true), std::pair{3000, 4000}},
      {"out-of-range orientation", exif_jpeg(4000, 3000, 9, true), std::pair{4000, 3000}},
      {"frame after 300 KB of metadata", exif_jpeg(4000, 3000, 6, true, 300000), std::pair{3000, 4000}},
      {"png", png_header(1536, 1024), std::pair{1536, 1024}},
      {"png of width 0", png_header(0, 1024), std::nullopt},
      {"text", "abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = brushloom::image_display_size(c.data);
    ASSERT_EQ(size.has_value(), c.size.has_value());
    if (size) {
      EXPECT_EQ(std::pair(size->width, size->height), *c.size);
    }
  }
}

// Stores pictures with and without a readable header and compares the size in the answer with the
// size in the row. A size read from the content wins, then the one in the request, and with
// neither both members are null.
TEST_F(ImageCommandsTest, StoringRecordsThePicturesOwnSizeAtOnce) {
  const auto data_url = [](std::string_view type, const std::string& bytes) {
    return "data:" + std::string(type) + ";base64," + brushloom::base64::encode(bytes);
  };
  struct Case {
    const char* name;
    std::string data_url;
    json given;  // width and height the request brings
    json width, height;
  };
  // The contents differ, so each case gets its own derived id and no row inherits a size from an
  // earlier case; "YWJk" is "abd", which keeps it apart from the "abc" above it.
  const Case cases[] = {
      {"png", data_url("image/png", png_header(1536, 1024)), json::object(), 1536, 1024},
      {"jpeg turned right", data_url("image/jpeg", exif_jpeg(4000, 3000, 6, true)), json::object(), 3000, 4000},
      {"the header wins over the request", data_url("image/png", png_header(20, 10)), {{"width", 5}, {"height", 5}}, 20, 10},
      {"unreadable: the request's", kAbcPng, {{"width", 3}, {"height", 1}}, 3, 1},
      {"unreadable, none given", "data:image/gif;base64,YWJk", json::object(), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json request = {{"dataUrl", c.data_url}, {"source", "generated"}};
    request.update(c.given);
    const json stored = store(request);
    EXPECT_EQ(stored["width"], c.width);
    EXPECT_EQ(stored["height"], c.height);
    // The row has it too, with no thumbnail made.
    const json row = answer("get_image", {{"id", stored["id"]}});
    EXPECT_EQ(row["width"], c.width);
    EXPECT_EQ(row["height"], c.height);
  }
  // The thumbnail folder does not exist, so the sizes cannot have come from making thumbnails.
  EXPECT_FALSE(fs::exists(*brushloom::thumbnail_folder(temp.paths)));

  // Content the host makes itself is measured the same way.
  brushloom::StoreImageRequest request;
  request.source = "generated";
  // Here the bytes are passed directly and the request needs no data URL.
  const auto made = brushloom::store_image_bytes(temp.paths, request, "image/png", png_header(640, 480));
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->width, 640);
  EXPECT_EQ(made->height, 480);
}


// A partial file carries the id of the process that was writing it, followed by a counter.
// Clean-up may remove it when that process is gone, but has to leave the file of a running one,
// which may belong to another instance in the middle of a store.
TEST_F(ImageCommandsTest, StalePartialFilesOfEndedStoresAreRemovedAtStart) {
  const fs::path chosen = temp.root.path() / "chosen";
  EXPECT_EQ(answer("set_image_directory", {{"directory", chosen.string()}}), nullptr);
  const fs::path stale_default = default_folder() / ".image-999999999-3.partial";  // no such process
  const fs::path stale_chosen = chosen / ".image-999999998-0.partial";
  const fs::path thumbnails = *brushloom::thumbnail_folder(temp.paths);
  const fs::path stale_thumbnail = thumbnails / ".thumbnail-999999997-12.partial";
  const fs::path live = default_folder() / ".image-1-7.partial";  // its writer still runs
  const fs::path live_thumbnail = thumbnails / ".thumbnail-1-2.partial";
  // Each of these misses the pattern in one respect: no process number, a prefix that is merely
  // similar, a finished picture, or a right name in the wrong folder. They may be the user's own
  // files and must stay.
  const fs::path others[] = {default_folder() / "notes.partial", default_folder() / ".image-x-1.partial",
                             default_folder() / "1_task_01_abc.png", default_folder() / ".imagery-999999999-1.partial",
                             default_folder() / ".thumbnail-999999999-1.partial",  // not a name made there
                             thumbnails / ".image-999999999-1.partial", thumbnails / "abc.webp"};
  for (const fs::path& file : {stale_default, stale_chosen, stale_thumbnail, live, live_thumbnail}) {
    brushloom::testing::write_file(file, "half");
  }
  for (const fs::path& file : others) brushloom::testing::write_file(file, "mine");
  // The three come from three places: the default folder, the folder in the setting and the
  // thumbnail folder. The default is searched even while a setting points elsewhere.
  EXPECT_EQ(brushloom::remove_stale_partial_files(temp.paths), 3u);
  EXPECT_FALSE(fs::exists(stale_default));
  EXPECT_FALSE(fs::exists(stale_chosen));
  EXPECT_FALSE(fs::exists(stale_thumbnail));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(live_thumbnail));
  for (const fs::path& file : others) EXPECT_TRUE(fs::exists(file)) << file;
}

// Peak resident memory of this process since the last reset_peak_resident(), in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this value in kB, hence the factor 1024. If the line is missing, the
    // function answers 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
bool reset_peak_resident() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  // On Linux, writing 5 here sets the peak back to the memory in use now. Closing the stream
  // before testing it matters, since a buffered write may not fail until then.
  clear_refs << "5";
  clear_refs.close();
  return clear_refs.good();
}

// Measures the growth of peak memory during two stores of 192 MiB, whose data URL is 256 MiB long.
// Everything big that the test itself needs has to be built before the peak is reset, or it would
// count against the store.
TEST_F(ImageCommandsTest, AHugePayloadIsStoredWithoutCopiesOfTheDataUrl) {
  constexpr std::size_t kBytes = 192u << 20;
  // Random blocks, each repeated a few times: cheap to make, and no two neighbours alike.
  std::string bytes(kBytes, '\0');
  std::mt19937_64 rng(1);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < kBytes; i += block.size()) {
    // A fresh block is drawn at every fourth step, so 48 random blocks fill the 192 places.
    if (i % (4 * block.size()) == 0) {
      for (std::size_t j = 0; j < block.size(); j += 8) {
        const auto word = rng();
        std::memcpy(block.data() + j, &word, 8);
      }
    }
    std::memcpy(bytes.data() + i, block.data(), block.size());
    // Writes the number of the block, 0 to 191, into its first byte, which makes repeated blocks
    // differ.
    bytes[i] = static_cast<char>(i >> 20);
  }
  std::string data_url = "data:image/png;base64," + brushloom::base64::encode(bytes);
  const std::string expected_id = brushloom::hash_bytes(bytes);

  // The store decodes straight into the file: it holds nothing of the payload's size.
  ASSERT_TRUE(reset_peak_resident());
  const std::size_t before = peak_resident_bytes();
  brushloom::StoreImageRequest request;
  // This assignment is inside the measured stretch, so even a single copy of the URL would break
  // the limit of 16 MiB.
  request.data_url = data_url;
  request.source = "upload";
  auto record = brushloom::store_image_from_data_url(temp.paths, request);
  ASSERT_TRUE(record.ok()) << record.error().text();
  EXPECT_LE(peak_resident_bytes(), before + (16u << 20))
      << "peak grew by " << (peak_resident_bytes() - before) / (1 << 20) << " MiB for a "
      << data_url.size() / (1 << 20) << " MiB data URL";
  EXPECT_EQ(record->id, expected_id);
  EXPECT_EQ(fs::file_size(record->file_path), kBytes);
  // The row stays but its file is gone, so the next store of the same content cannot reuse it and
  // has to write again, under the name checked at the end.
  fs::remove(record->file_path);

  // Through the dispatcher as well, with line breaks in the payload.
  bytes = {};
  // This view looks into data_url, so it may be used just until data_url is emptied below.
  const std::string_view payload = std::string_view(data_url).substr(data_url.find(',') + 1);
  std::string args = R"({"request":{"source":"generated","createdAt":3,"dataUrl":"data:image/png;base64,)";
  // The payload is cut into 54 pieces, each followed by four characters for the line break. The
  // 4096 spare characters hold those and the JSON around them, so the text does not have to grow
  // and be copied.
  args.reserve(data_url.size() + 4096);
  // A piece has 76 << 16 = 4980736 characters. The break is written as JSON escapes and turns into
  // a real CR LF once parsed, which the store has to skip as white space.
  for (std::size_t at = 0; at < payload.size(); at += 76 << 16) args.append(payload.substr(at, 76 << 16)).append("\\r\\n");
  args.append(R"("}})");
  data_url = {};
  ASSERT_TRUE(reset_peak_resident());
  const std::size_t before_dispatch = peak_resident_bytes();
  std::optional<CommandReply> reply;
  table.dispatch(context, "store_image_from_data_url", args, [&](CommandReply r) { reply = std::move(r); });
  // Parsing the argument text costs up to three times its size (the parser's growing token
  // buffer, then the value); the store adds nothing of that size.
  EXPECT_LE(peak_resident_bytes(), before_dispatch + 4 * args.size())
      << "peak grew by " << (peak_resident_bytes() - before_dispatch) / (1 << 20) << " MiB for "
      << args.size() / (1 << 20) << " MiB of arguments";
  // Shows at most 200 characters of a failed reply, in case the message is very long.
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->json.substr(0, 200) : "no answer");
  EXPECT_EQ(json::parse(reply->json)["id"], expected_id);
  EXPECT_EQ(fs::file_size(default_folder() / ("3_task_01_" + expected_id.substr(0, 12) + ".png")), kBytes);
}

}  // namespace
