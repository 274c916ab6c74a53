/*
 * Drives the command table the way the page does, with a command name and JSON text going in and a
 * JSON reply coming out through a callback. Most tests use a fixture whose context has no host
 * services, so a call is answered before dispatch returns and the reply can be checked directly.
 * The worker test passes host services that hold queued work back, which makes visible on which
 * thread each step runs. The last tests set the context's prefetch and image hook to see when
 * commands use them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "test_support.hpp"

using brushloom::CommandReply;
using nlohmann::json;

namespace {

// gtest builds a new fixture for each test, so the table, the context and the paths are not
// carried over from one test to the next.
class DispatchTest : public ::testing::Test {
 protected:
  // Must stay above context, which is initialised from temp.paths: members are built in
  // declaration order and destroyed in reverse.
  brushloom::testing::TempAppPaths temp;
  brushloom::CommandTable table = brushloom::build_command_table();
  brushloom::CommandContext context{temp.paths, nullptr, nullptr};

  CommandReply call(std::string_view command, std::string_view args) {
    std::optional<CommandReply> reply;
    table.dispatch(context, command, std::string(args), [&](CommandReply r) { reply = std::move(r); });
    EXPECT_TRUE(reply.has_value()) << "no answer from " << command;
    return reply.value_or(CommandReply{false, "\"no answer\""});
  }
  // The error text a rejected call hands the page: always one JSON string.
  std::string error_of(std::string_view command, std::string_view args) {
    // A reply that is not JSON makes parse throw, which gtest reports as a failure. A reply of
    // another JSON type gives an empty string, so the caller's comparison fails too instead of get
    // throwing.
    const CommandReply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << reply.json;
    const json value = json::parse(reply.json);
    EXPECT_TRUE(value.is_string()) << reply.json;
    return value.is_string() ? value.get<std::string>() : "";
  }
};

// Objects come back with their keys sorted, whatever order they were sent in, so the expected
// texts list createdAt before id and a before b. The unknown argument extra is ignored, and a
// missing setting reads as null rather than as an error.
TEST_F(DispatchTest, RoundTripThroughTheTable) {
  EXPECT_EQ(call("put_task", R"({"task":{"id":"t1","createdAt":3,"status":"done"},"extra":[1]})").json, "null");
  EXPECT_EQ(call("get_all_tasks", "{}").json, R"([{"createdAt":3,"id":"t1","status":"done"}])");
  EXPECT_EQ(call("put_settings", R"({"key":"settings","value":{"b":1,"a":2}})").json, "null");
  EXPECT_EQ(call("get_settings", R"({"key":"settings"})").json, R"({"a":2,"b":1})");
  EXPECT_EQ(call("get_settings", R"({"key":"missing"})").json, "null");
  EXPECT_EQ(call("delete_task", R"({"id":"t1"})").json, "null");
  // Empty argument text counts as an empty object here.
  EXPECT_EQ(call("get_all_tasks", "").json, "[]");
}

TEST_F(DispatchTest, RecentTasksTakeACount) {
  // The number is spliced between raw string pieces: for i = 1 the argument is
  // {"task":{"id":"t1","createdAt":1}}.
  for (int i = 1; i <= 3; ++i) {
    call("put_task", R"({"task":{"id":"t)" + std::to_string(i) + R"(","createdAt":)" + std::to_string(i) + "}}");
  }
  EXPECT_EQ(call("get_recent_tasks", R"({"limit":2})").json, R"([{"createdAt":3,"id":"t3"},{"createdAt":2,"id":"t2"}])");
  EXPECT_EQ(call("get_recent_tasks", R"({"limit":0})").json, "[]");
  // A limit above the number of rows gives the whole list, in the same order as get_all_tasks.
  // 2147483647 is the largest count accepted; the table below tries the next integer and -1, just
  // outside either end.
  EXPECT_EQ(call("get_recent_tasks", R"({"limit":2147483647})").json, call("get_all_tasks", "{}").json);
  const std::pair<const char*, const char*> refused[] = {
      {"{}", "command get_recent_tasks missing required key limit"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected a count from 0 to 2147483647"},
      {R"({"limit":2147483648})", "invalid value: integer `2147483648`, expected a count from 0 to 2147483647"},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected a count from 0 to 2147483647"},
      {R"({"limit":"5"})", "invalid type: string \"5\", expected a count from 0 to 2147483647"},
      {R"({"limit":null})", "invalid type: null, expected a count from 0 to 2147483647"},
  };
  for (const auto& [args, reason] : refused) {
    SCOPED_TRACE(args);
    EXPECT_EQ(error_of("get_recent_tasks", args), std::string("invalid args `limit` for command `get_recent_tasks`: ") + reason);
  }
}

// A known set of tasks, newest first; ids without a row (or that would be SQL) select nothing.
TEST_F(DispatchTest, TasksByIdAnswerTheStoredOnesAmongThem) {
  for (int i = 1; i <= 3; ++i) {
    call("put_task", R"({"task":{"id":"t)" + std::to_string(i) + R"(","createdAt":)" + std::to_string(i) + "}}");
  }
  // The order follows createdAt and not the request: t1 is asked for first but t3 comes first. Ids
  // that match nothing leave no gap or null in the answer.
  EXPECT_EQ(call("get_tasks", R"({"ids":["t1","t3","gone","') OR 1=1 --"]})").json,
            R"([{"createdAt":3,"id":"t3"},{"createdAt":1,"id":"t1"}])");
  EXPECT_EQ(call("get_tasks", R"({"ids":[]})").json, "[]");
  // One element of the wrong type refuses the whole call, even though t1 exists or could be looked
  // up, and the message shows that element rather than the array.
  EXPECT_EQ(error_of("get_tasks", R"({"ids":["t1",2]})"),
            "invalid args `ids` for command `get_tasks`: invalid type: integer `2`, expected a string");
  EXPECT_EQ(error_of("get_tasks", R"({"ids":"t1"})"),
            "invalid args `ids` for command `get_tasks`: invalid type: string \"t1\", expected a sequence of strings");
}

TEST_F(DispatchTest, ArgumentErrorsNameTheKeyAndTheCommandAndRunNothing) {
  EXPECT_EQ(error_of("delete_task", "{}"),
            "invalid args `id` for command `delete_task`: command delete_task missing required key id");
  EXPECT_EQ(error_of("delete_task", R"({"id":5})"),
            "invalid args `id` for command `delete_task`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of("put_settings", R"({"key":"k"})"),
            "invalid args `value` for command `put_settings`: command put_settings missing required key value");
  // A task whose id is not a string is treated as having none. This check reports its own text,
  // without the prefix that names an argument and a command.
  EXPECT_EQ(error_of("put_task", R"({"task":{"id":7}})"), "path unavailable: task.id missing");
  // Names have to match exactly, in letter case too; a near miss is reported as not found.
  EXPECT_EQ(error_of("get_all_task", "{}"), "command get_all_task not found");
  EXPECT_EQ(error_of("GET_ALL_TASKS", "{}"), "command GET_ALL_TASKS not found");
  // The absent data directory is the evidence that no refused call got as far as storing anything,
  // so the check has to come after all of them.
  EXPECT_FALSE(std::filesystem::exists(*temp.paths.data_dir));
}

TEST_F(DispatchTest, MalformedArgumentObjectsAreRejectedWithoutCrashing) {
  // Code that walks nested values by recursion could exhaust the stack at 200000 levels, so this
  // depth has to end in an ordinary error reply.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string cases[] = {
      "[]", "null", "5", "\"text\"", "{", "{\"id\":}", "not json",
      R"({"id":1.5})", R"({"id":1e400})", R"({"id":123456789012345678901234567890})", R"({"id":-0.0})",
      R"({"id":[1,{"x":[null]}]})", R"({"id":{"nested":{"junk":true}}})", R"({"id":null})", R"({"id":true})",
      "{\"id\":\"\xFF\xFE\"}", "{\"id\":\"\xC3\"}", "{\"key\":\"\xED\xA0\x80\"}",
      "{\"id\":" + deep + "}", "{\"task\":" + deep + "}",
  };
  // Each text goes to each command, so some pairs fail on the value and others on a missing key:
  // {"id":1.5} has the wrong type for delete_task, but lacks task for put_task. The return value
  // is dropped because error_of already checks that the call was refused with a JSON string.
  for (const std::string& args : cases) {
    for (const char* command : {"delete_task", "get_settings", "put_task", "put_settings"}) {
      // Cut to 60 characters because the nested cases are over 400000 long and would flood the
      // failure output.
      SCOPED_TRACE(std::string(command) + " " + args.substr(0, 60));
      error_of(command, args);
    }
  }
  EXPECT_EQ(error_of("delete_task", R"({"id":1.5})"),
            "invalid args `id` for command `delete_task`: invalid type: floating point `1.5`, expected a string");
  // Refused although this command needs no key: the arguments still have to form an object.
  EXPECT_EQ(call("get_all_tasks", "[]").ok, false);
}

// Arguments that are not an object at all are refused by every command, before its body runs.
TEST_F(DispatchTest, EveryCommandRefusesArgumentsThatAreNotAnObject) {
  const std::string names[] = {"get_all_tasks", "get_recent_tasks", "get_tasks", "put_task", "delete_task", "clear_tasks", "get_settings", "put_settings",
                               "clear_settings", "store_image_from_data_url", "put_image_from_data_url", "get_image",
                               "get_all_images", "get_unreferenced_images", "get_all_image_ids", "read_image_data_url", "delete_image",
                               "clear_images", "get_default_image_directory", "set_image_directory",
                               "pick_image_directory", "ensure_backend_service", "plugin:clipboard|write_image",
                               "composite_masked_output", "store_service_output",
                               "save_image_download", "export_history", "import_history",
                               "get_history_transfer_progress", "cancel_history_transfer"};
  // With the size check below, this ties the list to the table: every name listed must exist, and
  // a command added to the table fails the test until it is listed here. ASSERT_NE stops before a
  // missing command is called.
  for (const std::string& name : names) ASSERT_NE(table.find(name), nullptr) << name;
  EXPECT_EQ(table.size(), std::size(names));
  for (const std::string& name : names) {
    for (const char* args : {"[]", "null", "7", "\"x\"", "{", "[{\"id\":\"a\"}]", "\xFF"}) {
      SCOPED_TRACE(name + " " + args);
      const std::string text = error_of(name, args);
      // rfind with position 0 can match only at the start, so this tests for a prefix. The prefix
      // names no key, since the argument text failed as a whole.
      EXPECT_EQ(text.rfind("invalid args for command `" + name + "`", 0), 0u) << text;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(*temp.paths.data_dir));
}

// Holds blocking work until the test runs it on a thread of its own, and work for the UI thread
// until the test runs it on its own thread.
class HeldWorkServices final : public brushloom::HostServices {
 public:
  // No lock guards these lists. The worker may append to for_ui, and the test looks at it only
  // after joining that thread.
  std::vector<std::function<void()>> held;
  std::vector<std::function<void()>> for_ui;
  std::vector<std::thread::id> clipboard_writers;
  // Answers at once with no folder, as if the user had closed the dialog.
  void pick_folder(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  void run_blocking(std::function<void()> work) override { held.push_back(std::move(work)); }
  void post_to_ui(std::function<void()> work) override { for_ui.push_back(std::move(work)); }
  bool write_image_to_clipboard(brushloom::RgbaImage image) override {
    clipboard_writers.push_back(std::this_thread::get_id());
    // Eight bytes are the 2 by 1 picture at four bytes per RGBA pixel, so a picture that arrives
    // with another size reports failure.
    return image.pixels.size() == 8;
  }
};

// Calls that carry a picture, or read one back, run on a worker, never on the thread the call
// arrives on: the answer, a good one or an argument error, comes from the worker, and nothing has
// run before. The clipboard is written back on the UI thread.
TEST_F(DispatchTest, CallsCarryingPicturesAreReadOnAWorker) {
  HeldWorkServices services;
  // Shares temp.paths with the fixture's context, so call() further down reads the store that
  // these calls wrote to.
  brushloom::CommandContext shell_context{temp.paths, &services, nullptr};
  // Refused also means an answer from the worker, but with ok false.
  enum class Answer { FromWorker, FromUiThread, Refused };
  struct Case {
    const char* command;
    std::string args;
    Answer answer;
  };
  // Order matters: the read_image_data_url row with empty args needs the file stored by the first
  // row. For the clipboard, width 2 and height 1 need 2 * 1 * 4 = 8 bytes; AQIDBAUGBwg= decodes to
  // exactly 8, while AQIDBA== gives 4 and is refused.
  const Case cases[] = {
      {"store_image_from_data_url", R"({"request":{"dataUrl":"data:image/png;base64,YWJj","source":"upload"}})",
       Answer::FromWorker},
      {"put_image_from_data_url", R"({"request":{"dataUrl":"data:image/png;base64,YWJk","source":"generated"}})",
       Answer::FromWorker},
      {"store_image_from_data_url", R"({"request":{"source":"upload"}})", Answer::Refused},
      {"store_image_from_data_url", "[", Answer::Refused},
      {"plugin:clipboard|write_image", R"({"rgba":"AQIDBAUGBwg=","width":2,"height":1})", Answer::FromUiThread},
      {"plugin:clipboard|write_image", R"({"rgba":"AQIDBA==","width":2,"height":1})", Answer::Refused},
      // Reading a stored picture back (the file the first call stored), a file that is not one
      // of the store's, and an argument of the wrong type.
      {"read_image_data_url", "", Answer::FromWorker},
      {"read_image_data_url", json({{"filePath", (temp.root.path() / "elsewhere.png").string()}}).dump(), Answer::Refused},
      {"read_image_data_url", R"({"filePath":5})", Answer::Refused},
  };
  std::string stored_file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Empty args stand for the stored file's path, which is known only once the first row has run.
    const std::string args = c.args.empty() ? json({{"filePath", stored_file}}).dump() : c.args;
    std::optional<CommandReply> reply;
    std::thread::id answered_on;
    table.dispatch(shell_context, c.command, args, [&](CommandReply r) {
      answered_on = std::this_thread::get_id();
      reply = std::move(r);
    });
    // Dispatch has returned with one piece of work queued and no answer, so not even an argument
    // error is reported from the calling thread.
    EXPECT_FALSE(reply.has_value());
    ASSERT_EQ(services.held.size(), 1u);
    std::thread worker(std::move(services.held.front()));
    // Read before join, because a joined std::thread reports the id of no thread and the
    // comparison below would fail.
    const std::thread::id worker_id = worker.get_id();
    worker.join();
    services.held.clear();
    if (c.answer == Answer::FromUiThread) {
      // For a good clipboard picture the worker only queues the write. The reply appears once the
      // test runs that work on its own thread, which plays the UI thread.
      EXPECT_FALSE(reply.has_value());
      ASSERT_EQ(services.for_ui.size(), 1u);
      services.for_ui.front()();
      services.for_ui.clear();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(answered_on, std::this_thread::get_id());
      EXPECT_EQ(services.clipboard_writers, std::vector{std::this_thread::get_id()});
      EXPECT_TRUE(reply->ok) << reply->json;
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(answered_on, worker_id);
    EXPECT_EQ(reply->ok, c.answer == Answer::FromWorker) << reply->json;
    if (reply->ok && std::string_view(c.command) == "read_image_data_url") {
      // The URL equals the one the first row stored, media type and bytes alike.
      EXPECT_EQ(json::parse(reply->json), "data:image/png;base64,YWJj");
    } else if (reply->ok) {
      const json record = json::parse(reply->json);
      // Looks the record up through the fixture's own context, so the picture must really be in
      // the store and not just in the reply.
      EXPECT_NE(call("get_image", json({{"id", record.at("id")}}).dump()).json, "null");
      // Only the first stored file is kept; the second row holds other bytes, and the read-back
      // expects YWJj.
      if (stored_file.empty()) stored_file = record.at("filePath");
    }
  }
  EXPECT_TRUE(services.for_ui.empty());
  // The one write belongs to the good picture, so the refused one never reached the clipboard.
  EXPECT_EQ(services.clipboard_writers.size(), 1u);
  // Without a shell (no worker to hand it to) the call runs in place, as every other one.
  EXPECT_TRUE(call("store_image_from_data_url", cases[0].args).ok);
}

TEST_F(DispatchTest, ErrorTextsWithInvalidUtf8StillReachThePageAsJsonStrings) {
  // The bytes FF and FE never occur in valid UTF-8, and nlohmann's dump throws on such text by
  // default, so error() must cope with them for the page to get a reply at all.
  const CommandReply reply = CommandReply::error("io error: /tmp/\xFF\xFE");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(json::parse(reply.json).is_string());
}

}  // namespace

// The task list read ahead at start-up is served once, and never after a task write.
TEST_F(DispatchTest, PrefetchedTaskListIsServedOnlyWhileNoTaskWasWritten) {
  call("put_task", R"({"task":{"id":"t1","createdAt":1}})");
  // The reference answer for a real read. The rows before clear_tasks leave the table as it is,
  // since the put_task that succeeds writes the same task again, so one copy serves them all.
  const std::string stored = call("get_all_tasks", "{}").json;
  // A sentinel instead of a real read shows which answer came from the prefetch.
  const auto prefetched = [] {
    // The documents hold the JSON string "ahead" without brackets, and the reply wraps it as
    // ["ahead"], which no stored task could produce.
    return brushloom::Result<brushloom::TaskDocuments, brushloom::StorageError>(brushloom::TaskDocuments{R"("ahead")"});
  };
  struct Case {
    const char* name;
    const char* command;  // run between the read-ahead and get_all_tasks; empty: none
    const char* args;
    bool served;
  };
  // What counts is that a task command ran, not that a row changed: a failed put_task and a
  // delete_task of an unknown id also drop the list read ahead. clear_tasks has to stay last,
  // because it removes the row that the others compare with.
  const Case cases[] = {
      {"no write", "", "", true},
      {"a settings write does not touch tasks", "put_settings", R"({"key":"k","value":1})", true},
      {"put_task", "put_task", R"({"task":{"id":"t1","createdAt":1}})", false},
      {"a put_task that fails", "put_task", R"({"task":{"createdAt":1}})", false},
      {"delete_task of an unknown id", "delete_task", R"({"id":"nothing"})", false},
      {"clear_tasks", "clear_tasks", "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new prefetch, since the one before has been used up or dropped.
    context.task_list = std::make_shared<brushloom::TaskListPrefetch>();
    context.task_list->fill(prefetched);
    if (*c.command) call(c.command, c.args);
    const std::string fresh = call("get_all_tasks", "{}").json;
    if (c.served) EXPECT_EQ(fresh, R"(["ahead"])");
    else EXPECT_NE(fresh, R"(["ahead"])");
    // Served once: the next call reads the table.
    EXPECT_EQ(call("get_all_tasks", "{}").json, std::string(c.command) == "clear_tasks" ? "[]" : stored);
  }
}

TEST_F(DispatchTest, EveryStoredPictureIsHandedOnForItsThumbnail) {
  std::vector<std::string> told;
  // Filled by reference while call() runs. This context has no worker, so the list is complete
  // when the call returns.
  context.image_stored = [&](std::string id) { told.push_back(std::move(id)); };
  const CommandReply stored =
      call("store_image_from_data_url", R"({"request":{"dataUrl":"data:image/png;base64,YWJj","source":"upload"}})");
  ASSERT_TRUE(stored.ok) << stored.json;
  // Comparing whole vectors checks both that the hook ran exactly once and that it got the id the
  // page receives in the reply.
  EXPECT_EQ(told, std::vector<std::string>{json::parse(stored.json).at("id").get<std::string>()});
  // Refused stores and failed composites store nothing, so nothing is handed on.
  EXPECT_FALSE(call("store_image_from_data_url", R"({"request":{"dataUrl":"data:,","source":"upload"}})").ok);
  EXPECT_FALSE(call("composite_masked_output",
                    R"({"targetImageId":"none","maskImageId":"none","outputImageId":"none","format":"png"})")
                   .ok);
  // Still the one id from the successful store above.
  EXPECT_EQ(told.size(), 1u);
}
