// History archives: a round trip between two users through the commands, what an export holds,
// cancellation and failure leaving nothing behind, and a table of hostile archives that are all
// refused without a trace.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zip.h>
#include <zlib.h>

#include "commands.hpp"
#include "store/images.hpp"
#include "store/storage.hpp"
#include "test_support.hpp"
#include "transfer/history_archive.hpp"
#include "transfer/picture_download.hpp"

namespace fs = std::filesystem;
using brushloom::TransferError;
using brushloom::TransferProgress;
using nlohmann::json;

namespace {

// Answers the dialogs with set paths; worker and UI-thread work run in place.
class DialogServices final : public brushloom::HostServices {
 public:
  // Both paths stand for the user's choice in a dialog; nullopt means the dialog was closed
  // without one.
  std::optional<std::string> save_path;
  std::optional<std::string> open_path;
  std::vector<std::string> suggested_names;
  // When set, run_blocking queues its work in held instead of running it, so a test can look at a
  // transfer that has begun but not ended and then run the work itself, on a thread of its choice.
  bool hold_work = false;
  std::vector<std::function<void()>> held;

  void pick_folder(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  void run_blocking(std::function<void()> work) override {
    if (hold_work) held.push_back(std::move(work));
    else work();
  }
  // Runs at once on the calling thread, so unless work is held, a reply posted this way arrives
  // before dispatch returns, which User::call counts on.
  void post_to_ui(std::function<void()> work) override { work(); }
  bool write_image_to_clipboard(brushloom::RgbaImage) override { return false; }
  void pick_save_file(std::string suggested, std::function<void(std::optional<std::string>)> done) override {
    suggested_names.push_back(std::move(suggested));
    done(save_path);
  }
  void pick_archive_file(std::function<void(std::optional<std::string>)> done) override { done(open_path); }
};

// Distinct bytes for a picture; the store keeps any content under its media type.
std::string picture_bytes(int serial, std::size_t size = 3000) {
  // The eight signature bytes come first and count towards size, so the default gives 3000 bytes
  // in all.
  std::string bytes = "\x89PNG\r\n\x1A\n";
  // The odd multiplier maps different serials to different 32-bit seeds, and the same serial and
  // size give the same bytes on every run.
  std::uint32_t state = static_cast<std::uint32_t>(serial) * 2654435761u + 1;
  while (bytes.size() < size) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short cycles.
    bytes.push_back(static_cast<char>(state >> 24));
  }
  return bytes;
}

// Names in a folder, subfolders included, sorted because directory order is unspecified. A folder
// that does not exist yields an empty list, not an exception: the error code ends the loop.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A user of the app: their folders, the command table and a context with dialogs.
struct User {
  brushloom::testing::TempAppPaths temp;
  DialogServices services;
  brushloom::CommandTable table = brushloom::build_command_table();
  brushloom::CommandContext ctx;

  User() {
    ctx.paths = temp.paths;
    // The context keeps a pointer to this object's own services member, so a User must stay where
    // it was built; a copy's context would still point at the first object.
    ctx.services = &services;
  }

  fs::path image_folder() const { return *temp.paths.pictures_dir / "Brushloom Studio"; }

  // Puts one picture into the user's store and returns its id, or an empty string after recording
  // a test failure. width also serves as the height: 640 gives a 640 by 640 record, and nullopt
  // leaves both unset.
  std::string store(const std::string& bytes, const char* mime = "image/png", const char* source = "generated",
                    std::optional<std::int64_t> width = std::nullopt) {
    brushloom::StoreImageRequest request;
    request.source = source;
    request.width = width;
    request.height = width;
    auto stored = brushloom::store_image_bytes(temp.paths, request, mime, bytes);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text());
    return stored ? stored->id : std::string();
  }

  // ASSERT_TRUE returns from put only, so after a refused task the calling test is marked failed
  // but carries on.
  void put(const json& task) { ASSERT_TRUE(brushloom::put_task(temp.paths, task)); }

  // Runs a command and returns what it answered by the time dispatch came back, or nullopt. The
  // callback writes to a local, so this fits only commands that answer at once; tests that hold an
  // export or import call dispatch themselves with a variable that lives longer.
  std::optional<brushloom::CommandReply> call(const std::string& command, const json& args = json::object()) {
    std::optional<brushloom::CommandReply> reply;
    table.dispatch(ctx, command, args.dump(), [&](brushloom::CommandReply r) { reply = std::move(r); });
    return reply;
  }

  // Like call, but expects success and parses the reply. On a failed or absent reply it records a
  // test failure and returns JSON null; a command that succeeds with null looks the same except
  // for that failure.
  json answer(const std::string& command, const json& args = json::object()) {
    const auto reply = call(command, args);
    EXPECT_TRUE(reply && reply->ok) << (reply ? reply->json : "no answer");
    return reply && reply->ok ? json::parse(reply->json) : json();
  }

  std::string tasks_text() const {
    auto text = brushloom::get_all_tasks(temp.paths);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }

  std::vector<brushloom::StoredImage> images() const {
    auto all = brushloom::get_all_images(temp.paths);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<brushloom::StoredImage>{};
  }

  // Everything an import could change: task documents, image rows, the image folder's files.
  std::string state() const {
    // Flattened into one string so a test can compare before and after in one check and a mismatch
    // prints both. Picture files take part by name, not by content.
    std::string out = tasks_text() + "\n";
    for (const auto& image : images()) out += image.to_json_text() + "\n";
    for (const auto& name : files_in(image_folder())) out += name + "\n";
    return out;
  }
};

// Builds a finished task document. maskTargetImageId is the first input whenever there is one,
// mask or not, and null otherwise; finishedAt lies 1000 after createdAt to agree with elapsed.
// Tests overwrite or erase single members for the odd cases.
json task_document(const std::string& id, std::int64_t created_at, const std::vector<std::string>& outputs,
                   const std::vector<std::string>& inputs = {}, const json& mask = nullptr) {
  return {{"id", id},
          {"prompt", "历史 @图1 " + id},
          {"params", {{"size", "1024x1024"}, {"quality", "high"}, {"output_format", "png"}, {"n", 1}}},
          {"apiProvider", "backend"},
          {"apiProviderType", "openai"},
          {"apiProfileId", "p"},
          {"apiProfileName", "配置"},
          {"apiModel", "gpt-image-2"},
          {"inputImageIds", inputs},
          {"maskTargetImageId", inputs.empty() ? json(nullptr) : json(inputs[0])},
          {"maskImageId", mask},
          {"outputImages", outputs},
          {"status", "done"},
          {"error", nullptr},
          {"createdAt", created_at},
          {"finishedAt", created_at + 1000},
          {"elapsed", 1000}};
}

// A small history: plain tasks, a masked edit with the provider's own outputs, a shared reference,
// a failed task without outputs, and an image no task names.
void fill_history(User& user) {
  // The counts here carry over into the tests: six plain tasks, one masked and one failed make 8
  // tasks, and reference, mask, six outputs, raw, composite and the unnamed upload make 11
  // pictures.
  const std::string reference = user.store(picture_bytes(1), "image/jpeg", "upload", 640);
  const std::string mask = user.store(picture_bytes(2), "image/png", "mask");
  for (int i = 0; i < 6; ++i) {
    // Serials 10 to 15 keep these outputs apart from the other pictures, and an odd i gives webp,
    // so more than one file extension occurs in an archive.
    const std::string out = user.store(picture_bytes(10 + i), i % 2 ? "image/webp" : "image/png", "generated", 1024);
    // Only plain-3 names the reference here, and the masked edit names it as well, so one picture
    // is shared by two tasks.
    json task = task_document("plain-" + std::to_string(i), 1'700'000'000'000 + i, {out}, i == 3 ? std::vector<std::string>{reference} : std::vector<std::string>{});
    // Two tasks sent together to two profiles: members older documents lack travel as they are.
    if (i >= 4) {
      task["batchId"] = "batch-pair";
      if (i == 5) task["unsupportedParams"] = {"output_compression"};
    }
    user.put(task);
  }
  const std::string raw = user.store(picture_bytes(30));
  const std::string composite = user.store(picture_bytes(31), "image/jpeg");
  // Created 100,000 after the plain tasks' base time, so it comes before them where the newest are
  // listed first.
  json masked = task_document("masked", 1'700'000'100'000, {composite}, {reference}, mask);
  masked["rawOutputImages"] = {raw};
  masked["actualParamsByImage"] = {{composite, {{"size", "1536x1024"}}}};
  user.put(masked);
  json failed = task_document("failed", 1'700'000'200'000, {});
  failed["status"] = "error";
  failed["error"] = "余额不足";
  user.put(failed);
  user.store(picture_bytes(40), "image/gif", "upload");  // named by no task
}

// Entry names and compression methods of an archive, read back with libzip.
std::map<std::string, int> entries_of(const fs::path& archive) {
  std::map<std::string, int> entries;
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(zip, nullptr) << error;
  if (!zip) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
    // stat.name belongs to the open archive; the map takes its own copy as the key before the
    // archive is closed.
    entries[stat.name] = stat.comp_method;
  }
  // zip_discard closes the archive without writing, which is all a read-only handle needs.
  zip_discard(zip);
  return entries;
}

// Returns an entry's unpacked content, or an empty string when the archive or the entry cannot be
// opened. zip_fread gives 0 at the end and a negative number on an error, and either one stops the
// loop.
std::string entry_text(const fs::path& archive, const char* name) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) return {};
  std::string text;
  if (zip_file_t* file = zip_fopen(zip, name, 0)) {
    char buffer[65536];
    zip_int64_t n;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    zip_fclose(file);
  }
  zip_discard(zip);
  return text;
}

// Sets the path the save dialog will answer with, then runs the export to its end and returns the
// parsed reply. Null task_ids asks for the whole history, an array for just those tasks; save_path
// stays set afterwards.
json export_through_command(User& user, const fs::path& target, const json& task_ids = nullptr) {
  user.services.save_path = target.string();
  return user.answer("export_history", {{"taskIds", task_ids}});
}

// The archive's path reaches the command through the open dialog's answer, not through its
// arguments, which are empty.
json import_through_command(User& user, const fs::path& archive) {
  user.services.open_path = archive.string();
  return user.answer("import_history");
}

// ---- round trip ------------------------------------------------------------------------------

// Exported from one user and imported by a fresh one: the same task documents and the same
// pictures, byte for byte; a second import of the same archive adds nothing.
TEST(HistoryArchive, RoundTripIntoAFreshUserIsExactAndASecondImportAddsNothing) {
  // Source and target are separate users with their own folders, so whatever the target ends up
  // with can only have come through the archive.
  User source;
  fill_history(source);
  brushloom::testing::TempDir out;
  const fs::path archive = out.path() / "history.zip";
  const json exported = export_through_command(source, archive);
  EXPECT_EQ(exported["tasks"], 8);
  // The upload that no task names counts too: a full export takes all stored pictures, 11 here.
  EXPECT_EQ(exported["images"], source.images().size());
  EXPECT_EQ(exported["skippedImages"], 0);
  EXPECT_EQ(exported["bytes"], fs::file_size(archive));
  ASSERT_EQ(source.services.suggested_names.size(), 1u);
  EXPECT_TRUE(source.services.suggested_names[0].starts_with("brushloom-history-20")) << source.services.suggested_names[0];
  EXPECT_TRUE(source.services.suggested_names[0].ends_with(".zip"));

  User target;
  json imported = import_through_command(target, archive);
  // The ids of what was added, for the page to take in without reading the whole list again.
  std::vector<std::string> added = imported["taskIds"].get<std::vector<std::string>>();
  std::vector<std::string> stored;
  for (const json& task : json::parse(source.tasks_text())) stored.push_back(task["id"].get<std::string>());
  // The order of the ids in the reply is not part of the check, so both lists are sorted before
  // the comparison.
  std::sort(added.begin(), added.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(added, stored);
  // With the ids checked and removed, one comparison covers the rest of the reply, so an
  // unexpected extra member would fail it too.
  imported.erase("taskIds");
  EXPECT_EQ(imported, json({{"tasksAdded", 8}, {"tasksSkipped", 0}, {"imagesAdded", source.images().size()}, {"imagesPresent", 0}}));
  // Compares the raw text, so the order of tasks and of their members counts as well as the
  // values.
  EXPECT_EQ(target.tasks_text(), source.tasks_text());
  EXPECT_NE(target.tasks_text().find(R"("batchId":"batch-pair")"), std::string::npos);
  const auto theirs = source.images();
  const auto ours = target.images();
  ASSERT_EQ(ours.size(), theirs.size());
  // Relies on both stores listing their pictures in the same order, so that index i means the same
  // picture on both sides.
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    SCOPED_TRACE(theirs[i].id);
    EXPECT_EQ(ours[i].id, theirs[i].id);
    EXPECT_EQ(ours[i].source, theirs[i].source);
    EXPECT_EQ(ours[i].mime_type, theirs[i].mime_type);
    EXPECT_EQ(ours[i].width, theirs[i].width);
    EXPECT_EQ(ours[i].height, theirs[i].height);
    EXPECT_EQ(ours[i].created_at, theirs[i].created_at);
    // The path itself differs between the users: the file lies in the target's own folder, and
    // only its bytes equal the source's.
    EXPECT_EQ(fs::path(ours[i].file_path).parent_path(), target.image_folder());
    EXPECT_EQ(brushloom::testing::read_file(ours[i].file_path), brushloom::testing::read_file(theirs[i].file_path));
  }
  // The imported pictures are served like any other: the data URL reads the file the row names.
  EXPECT_TRUE(brushloom::read_image_data_url(target.temp.paths, ours[0].file_path));

  // The whole state is taken before the second import, so a changed row or a stray file shows up
  // even if the counts in the reply are right.
  const std::string before = target.state();
  const json again = import_through_command(target, archive);
  EXPECT_EQ(again, json({{"tasksAdded", 0},
                         {"tasksSkipped", 8},
                         {"imagesAdded", 0},
                         {"imagesPresent", theirs.size()},
                         {"taskIds", json::array()}}));
  EXPECT_EQ(target.state(), before);
  EXPECT_EQ(target.answer("get_history_transfer_progress")["active"], false);
}

// A task already stored is kept as it is, and a picture whose file went missing is written again.
TEST(HistoryArchive, ExistingTasksStayAndMissingPicturesAreRestored) {
  User source;
  fill_history(source);
  brushloom::testing::TempDir out;
  const fs::path archive = out.path() / "h.zip";
  export_through_command(source, archive);

  User target;
  // Shares its id with an archived task but has no outputs and another prompt, so the check on the
  // prompt shows which of the two was kept.
  json edited = task_document("plain-0", 1'700'000'000'000, {});
  edited["prompt"] = "本地改过的";
  target.put(edited);
  const std::string kept_id = source.images().back().id;
  const std::string kept = target.store(brushloom::testing::read_file(source.images().back().file_path));
  // Ids come from the content, so the same bytes stored by another user get the same id, and the
  // import can tell that the picture is there.
  ASSERT_EQ(kept, kept_id);
  const auto missing = source.images().front();
  ASSERT_NE(missing.id, kept_id);
  const std::string lost = target.store(brushloom::testing::read_file(missing.file_path));
  auto lost_row = brushloom::get_image(target.temp.paths, lost);
  ASSERT_TRUE(lost_row && *lost_row);
  // Removes only the file and leaves the row, which is the state of a picture lost from disk.
  fs::remove((*lost_row)->file_path);

  const json imported = import_through_command(target, archive);
  EXPECT_EQ(imported["tasksAdded"], 7);
  EXPECT_EQ(imported["taskIds"].size(), 7u);
  EXPECT_EQ(std::count(imported["taskIds"].begin(), imported["taskIds"].end(), json("plain-0")), 0);
  EXPECT_EQ(imported["tasksSkipped"], 1);
  // Only the picture with both its row and its file counts as present. The one whose file is gone
  // counts as added, so 10 of the 11 pictures are added.
  EXPECT_EQ(imported["imagesPresent"], 1);
  EXPECT_EQ(imported["imagesAdded"], source.images().size() - 1);
  EXPECT_NE(target.tasks_text().find("本地改过的"), std::string::npos);
  auto restored = brushloom::get_image(target.temp.paths, missing.id);
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ(brushloom::testing::read_file((*restored)->file_path), brushloom::testing::read_file(missing.file_path));
}

// ---- what an export holds ------------------------------------------------------------------------

// A selection takes its tasks and the pictures they name (inputs, mask, outputs, the provider's
// own outputs), every entry stored; history.json carries the format, the app version, the tasks
// as stored and the image records.
TEST(HistoryArchive, SelectionExportHoldsItsTasksAndTheirPicturesStored) {
  User source;
  fill_history(source);
  brushloom::testing::TempDir out;
  const fs::path archive = out.path() / "sel.zip";
  // The repeated id counts once and the unknown one is passed over without an error, so four
  // requested ids give two tasks.
  const json exported = export_through_command(source, archive, {"masked", "plain-1", "plain-1", "no-such-task"});
  EXPECT_EQ(exported["tasks"], 2);

  const json history = json::parse(entry_text(archive, "history.json"));
  EXPECT_EQ(history["formatVersion"], 1);
  EXPECT_EQ(history["appVersion"], std::string(brushloom::transfer_app_version()));
  // Gathers the ids the tasks refer to from the exported JSON itself, so the comparison with the
  // image records below catches both a missing record and a superfluous one.
  std::set<std::string> named;
  std::vector<std::string> ids;
  for (const json& task : history["tasks"]) {
    ids.push_back(task["id"]);
    // rawOutputImages is there only on some tasks, hence the contains check; maskImageId is a
    // single id or null, not an array.
    for (const char* key : {"inputImageIds", "outputImages", "rawOutputImages"}) {
      if (task.contains(key)) for (const json& id : task[key]) named.insert(id);
    }
    if (task["maskImageId"].is_string()) named.insert(task["maskImageId"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"masked", "plain-1"}));  // newest first
  std::set<std::string> recorded;
  for (const json& image : history["images"]) recorded.insert(image["id"]);
  EXPECT_EQ(recorded, named);
  EXPECT_EQ(named.size(), 5u);  // reference, mask, composite, raw, plain-1's output

  const auto entries = entries_of(archive);
  // One entry for history.json and one per named picture, 6 in all.
  EXPECT_EQ(entries.size(), 1 + named.size());
  for (const auto& [name, method] : entries) {
    EXPECT_EQ(method, ZIP_CM_STORE) << name;
  }
  // Each picture under its id with the store's extension, holding the stored bytes.
  for (const auto& image : source.images()) {
    if (!named.count(image.id)) continue;
    // substr(6) drops the six characters of "image/", so image/webp gives webp. image/jpeg needs
    // its own case because its files end in jpg.
    const std::string extension = image.mime_type == "image/jpeg" ? "jpg" : image.mime_type.substr(6);
    const std::string name = "images/" + image.id + "." + extension;
    EXPECT_TRUE(entries.count(name)) << name;
    EXPECT_EQ(entry_text(archive, name.c_str()), brushloom::testing::read_file(image.file_path));
  }
  // The stored documents, member for member.
  auto stored = json::parse(source.tasks_text());
  for (const json& task : history["tasks"]) {
    // Looks the task up by id because the stored text also holds the tasks that were not selected.
    auto it = std::find_if(stored.begin(), stored.end(), [&](const json& s) { return s["id"] == task["id"]; });
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(*it, task);
  }
}

// A picture gone from disk is left out and counted, not a reason to fail the export.
TEST(HistoryArchive, PicturesGoneFromDiskAreLeftOutAndCounted) {
  User source;
  fill_history(source);
  const auto gone = source.images().front();
  fs::remove(gone.file_path);
  brushloom::testing::TempDir out;
  const json exported = export_through_command(source, out.path() / "h.zip");
  EXPECT_EQ(exported["skippedImages"], 1);
  // The row outlives its file, so images() still counts 11 and the export must hold 10.
  EXPECT_EQ(exported["images"], source.images().size() - 1);
  EXPECT_EQ(entries_of(out.path() / "h.zip").count("images/" + gone.id + ".png"), 0u);
}

// ---- cancel, failure, one at a time ------------------------------------------------------------

// Cancelled midway through writing, an export leaves no file at all and an earlier file of the
// same name as it was; the answer says it was cancelled, not that it failed.
TEST(HistoryArchive, CancelledExportLeavesNoFileAndAnEarlierOneIntact) {
  User source;
  fill_history(source);
  // Thirty pictures of 200,000 bytes add about 6 MB to write, so a cancel at done 5 comes while
  // much of the archive is still missing.
  for (int i = 0; i < 30; ++i) {
    const std::string id = source.store(picture_bytes(100 + i, 200'000));
    source.put(task_document("big-" + std::to_string(i), 1'600'000'000'000 + i, {id}));
  }
  brushloom::testing::TempDir out;
  for (const bool earlier_file : {false, true}) {
    SCOPED_TRACE(earlier_file ? "replacing a file" : "new file");
    const fs::path target = out.path() / "cancel.zip";
    if (earlier_file) brushloom::testing::write_file(target, "an earlier archive");
    // The observer is told of the export's progress and asks for the cancel from within that call,
    // so the moment is fixed by the count and not by timing.
    source.ctx.transfer->observe([&](const TransferProgress::Snapshot& now) {
      if (now.phase == "writing" && now.done >= 5) source.ctx.transfer->request_cancel();
    });
    const json answer = export_through_command(source, target);
    // Takes the observer off, so nothing asks for a cancel once this export has answered.
    source.ctx.transfer->observe(nullptr);
    EXPECT_EQ(answer, json({{"cancelled", true}}));
    // Lists the whole folder, so a temporary file left beside the target would fail this as well
    // as a half-written target.
    EXPECT_EQ(files_in(out.path()), earlier_file ? std::vector<std::string>{"cancel.zip"} : std::vector<std::string>{});
    if (earlier_file) {
      EXPECT_EQ(brushloom::testing::read_file(target), "an earlier archive");
    }
    EXPECT_EQ(source.answer("get_history_transfer_progress")["active"], false);
  }
}

// A failed export (the target folder is gone) answers the reason and leaves nothing.
TEST(HistoryArchive, FailedExportAnswersTheReason) {
  User source;
  fill_history(source);
  brushloom::testing::TempDir out;
  // The parent folder is not created, neither here nor by the export: files_in below lists
  // subfolders too and must find nothing.
  source.services.save_path = (out.path() / "missing-folder" / "h.zip").string();
  const auto reply = source.call("export_history", {{"taskIds", nullptr}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_NE(reply->json.find("导出失败"), std::string::npos) << reply->json;
  EXPECT_TRUE(files_in(out.path()).empty());
}

// A dialog closed without a choice answers null; while one transfer runs no other may start; the
// progress call follows it; cancel answers whether there was something to cancel.
TEST(HistoryArchive, OneTransferAtATimeAndADismissedDialogAnswersNull) {
  User user;
  fill_history(user);
  user.services.save_path = std::nullopt;
  // Null with ok set: closing the dialog is a success without a result, and the next line shows
  // that it leaves no transfer behind to cancel.
  EXPECT_EQ(user.answer("export_history", {{"taskIds", nullptr}}), json(nullptr));
  EXPECT_EQ(user.answer("cancel_history_transfer"), false);

  brushloom::testing::TempDir out;
  user.services.save_path = (out.path() / "h.zip").string();
  user.services.hold_work = true;
  std::optional<brushloom::CommandReply> first;
  // Calls dispatch directly because the answer comes only once the held work is run, after
  // User::call would have returned; first lives long enough to take it.
  user.table.dispatch(user.ctx, "export_history", R"({"taskIds":null})", [&](brushloom::CommandReply r) { first = r; });
  EXPECT_FALSE(first);
  ASSERT_EQ(user.services.held.size(), 1u);
  const json progress = user.answer("get_history_transfer_progress");
  EXPECT_EQ(progress["active"], true);
  EXPECT_EQ(progress["kind"], "export");
  // hold_work is still set, so a reply at this point also shows that the refusal does not wait for
  // any queued work.
  for (const char* command : {"export_history", "import_history"}) {
    const auto busy = user.call(command, {{"taskIds", nullptr}});
    ASSERT_TRUE(busy);
    EXPECT_FALSE(busy->ok);
    EXPECT_EQ(json::parse(busy->json), "另一个导入或导出正在进行");
  }
  // Runs the held export to its end; the refusals in between must not have disturbed it, and no
  // transfer is active afterwards.
  user.services.held[0]();
  ASSERT_TRUE(first && first->ok) << (first ? first->json : "");
  EXPECT_EQ(json::parse(first->json)["tasks"], 8);
  EXPECT_EQ(user.answer("get_history_transfer_progress")["active"], false);

  // Ids must be strings. The refusal arrives although work is still being held, so it does not
  // depend on the work being run.
  const auto refused = user.call("export_history", {{"taskIds", {1, 2}}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
}

// The nice value the held work leaves on the thread it ran on.
int nice_after_running(const std::function<void()>& work) {
  int nice = 0;
  // On Linux the nice value belongs to the thread, and an unprivileged thread cannot lower it
  // again. A thread made just for this work keeps the change away from the test's own thread, and
  // join makes both the value and anything the work wrote visible here.
  std::thread([&] {
    work();
    errno = 0;
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  }).join();
  return nice;
}

TEST(HistoryArchive, ExportAndImportWorkBehindTheWindowsThreads) {
  // getpriority may return -1 as a real nice value, so only errno, cleared beforehand, tells an
  // error apart.
  errno = 0;
  const int window = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ASSERT_EQ(errno, 0);
  // Ten steps behind the thread that runs the test, capped at 19, the weakest nice value: 0 gives
  // 10, and 12 gives 19 instead of 22.
  const int behind = std::min(window + 10, 19);
  User source;
  fill_history(source);
  brushloom::testing::TempDir out;
  const std::string archive = (out.path() / "h.zip").string();
  source.services.save_path = archive;
  source.services.hold_work = true;
  std::optional<brushloom::CommandReply> exported;
  source.table.dispatch(source.ctx, "export_history", R"({"taskIds":null})", [&](brushloom::CommandReply r) { exported = r; });
  ASSERT_EQ(source.services.held.size(), 1u);
  // post_to_ui runs in place, so the reply is delivered on that same thread and exported is set by
  // the time this returns.
  EXPECT_EQ(nice_after_running(source.services.held[0]), behind);
  ASSERT_TRUE(exported && exported->ok) << (exported ? exported->json : "");

  User target;
  target.services.open_path = archive;
  target.services.hold_work = true;
  std::optional<brushloom::CommandReply> imported;
  target.table.dispatch(target.ctx, "import_history", "{}", [&](brushloom::CommandReply r) { imported = r; });
  ASSERT_EQ(target.services.held.size(), 1u);
  EXPECT_EQ(nice_after_running(target.services.held[0]), behind);
  ASSERT_TRUE(imported && imported->ok) << (imported ? imported->json : "");
  EXPECT_EQ(json::parse(imported->json)["tasksAdded"], 8);
}

// gtest builds a new fixture for each test: a source with the sample history exported to archive,
// and a target with one task and one picture of its own. The tests make the import break off in
// some way and then compare the target's state with what it was before.
class ImportFailureTest : public ::testing::Test {
 protected:
  User source;
  User target;
  brushloom::testing::TempDir out;
  // Initialised from out, so it must stay declared after it.
  fs::path archive = out.path() / "h.zip";

  void SetUp() override {
    fill_history(source);
    export_through_command(source, archive);
    // The target already has some history of its own, which must come out of a failure as it was.
    target.put(task_document("own", 1'500'000'000'000, {target.store(picture_bytes(77))}));
  }

  // Imports archive into target and expects a refusal whose text contains fragment, with the
  // target's state unchanged. Whatever a test does to the target, such as adding a trigger, has to
  // be done before the call, as the state is read at its start.
  void expect_refused_without_trace(const char* fragment) {
    const std::string before = target.state();
    target.services.open_path = archive.string();
    const auto reply = target.call("import_history");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    // A successful reply holds an object, not a string, so it is not parsed here; the test then
    // fails on its checks instead of throwing.
    const std::string text = reply->ok ? std::string() : json::parse(reply->json).get<std::string>();
    EXPECT_NE(text.find(fragment), std::string::npos) << text;
    EXPECT_EQ(target.state(), before);
  }
};

// A failure after the pictures were moved into place (here a task row the database refuses)
// removes those pictures again and writes no row.
TEST_F(ImportFailureTest, AFailureInTheTransactionRemovesThePicturesItAdded) {
  auto db = brushloom::open_db(target.temp.paths);
  ASSERT_TRUE(db);
  // Only the insert of masked fails, so the other tasks are acceptable to the database and would
  // stay behind if the import did not undo them. The trigger is part of the target's database, so
  // the import meets it whichever connection it uses.
  ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON tasks WHEN NEW.id = 'masked' "
                       "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  expect_refused_without_trace("导入失败");
}

// A disk that fills up while the pictures are written: nothing stays.
TEST_F(ImportFailureTest, ADiskFullMidwayLeavesNothing) {
  // 1,500,000 bytes lies above the limit of 1,048,576 set below, while the sample pictures of 3000
  // bytes fit under it.
  for (int i = 0; i < 2; ++i) {
    source.put(task_document("large-" + std::to_string(i), 1'650'000'000'000 + i, {source.store(picture_bytes(500 + i, 1'500'000))}));
  }
  // Replaces the archive made in SetUp. This has to happen before the limit is set, because the
  // archive itself is larger than 1 MiB.
  export_through_command(source, archive);
  // No file of this process may grow past 1 MiB: the large pictures cannot be written.
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Going past the limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write fails with EFBIG and the import can report it.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered: a lowered hard limit could not be raised again without
  // privileges.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string before = target.state();
  target.services.open_path = archive.string();
  const auto reply = target.call("import_history");
  // The limit covers the whole process, so limit and signal handler go back before a check below
  // can leave the test.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_NE(reply->json.find("导入失败"), std::string::npos) << reply->json;
  EXPECT_EQ(target.state(), before);
}

// Cancelled while the pictures are written: nothing stays.
TEST_F(ImportFailureTest, CancelledMidwayLeavesNothing) {
  target.ctx.transfer->observe([&](const TransferProgress::Snapshot& now) {
    // done must reach 2 in the writing phase, so the import has begun to write when it is told to
    // stop.
    if (now.phase == "writing" && now.done >= 2) target.ctx.transfer->request_cancel();
  });
  const std::string before = target.state();
  EXPECT_EQ(import_through_command(target, archive), json({{"cancelled", true}}));
  EXPECT_EQ(target.state(), before);
}

// ---- hostile archives ---------------------------------------------------------------------------

// Writes zip files entry by entry with whatever the test claims: names, sizes, methods, file
// types, and data shared between entries.
class ZipWriter {
 public:
  // One archive entry. The defaults give a stored regular file whose sizes and CRC are true; the
  // further fields let a test make a single claim false or unusual.
  struct Entry {
    std::string name;
    std::string data;  // as stored in the archive (already deflated when method is 8)
    std::uint16_t method = 0;
    std::optional<std::uint64_t> declared_size;  // the uncompressed size claimed; default data.size()
    // Written only when crc_of_data is false. The format wants the CRC of the unpacked bytes, so a
    // deflated entry, whose data is packed, must bring its own.
    std::uint32_t crc = 0;
    bool crc_of_data = true;
    // File type and permission bits in Unix form: 0100644 is a regular file, 040755 a folder,
    // 0120777 a symbolic link.
    std::uint32_t unix_mode = 0100644;
    // Index into the entries in the order of adding. It must refer to an earlier one, and it wins
    // over local_at when both are set.
    std::optional<std::size_t> share_data_of;  // point at an earlier entry's local header and data
    std::optional<std::uint64_t> local_at;     // point at this offset instead of writing a local header
  };

  void add(Entry entry) { entries_.push_back(std::move(entry)); }

  // Builds the archive in one pass: out collects the local headers with their data, central the
  // matching directory records, which go after the last entry and are followed by the end record.
  // entries_ is left alone, so repeated calls give the same bytes.
  std::string bytes() const {
    std::string out;
    std::string central;
    std::vector<std::uint64_t> offsets;
    for (const Entry& e : entries_) {
      const std::uint64_t size = e.declared_size.value_or(e.data.size());
      // The 32-bit size fields end at 0xFFFFFFFF, and that value itself means that the size stands
      // in the zip64 field, so sizes from there on move to the extra field. 10 GiB, or
      // 10,737,418,240, goes this way.
      const bool zip64 = size >= 0xFFFFFFFFu;
      const std::uint32_t crc = e.crc_of_data ? static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))) : e.crc;
      std::string extra;
      if (zip64) {
        // Zip64 extra field: header id 1, then a length of 16 for two 8-byte numbers, the unpacked
        // size before the packed one.
        put16(extra, 1);
        put16(extra, 16);
        put64(extra, size);
        put64(extra, e.data.size());
      }
      std::uint64_t offset = out.size();
      // Nothing is added to out here; only a directory record is written, so two entries come to
      // name one local header.
      if (e.share_data_of) {
        offset = offsets[*e.share_data_of];
      } else if (e.local_at) {
        // The offset is taken as given; the caller must have placed a matching local header there,
        // inside another entry's data.
        offset = *e.local_at;
      } else {
        // Local header with 30 fixed bytes, then name, extra field and data. The case of an entry
        // inside another's data counts on that 30.
        put32(out, 0x04034b50);
        put16(out, zip64 ? 45 : 20);
        // Flag bit 11 marks the name as UTF-8.
        put16(out, 0x0800);
        put16(out, e.method);
        put16(out, 0);
        // Date in DOS form: 0x21 is month 1 shifted left by 5 plus day 1, with year 0 standing for
        // 1980.
        put16(out, 0x21);
        put32(out, crc);
        put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.data.size()));
        put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
        put16(out, static_cast<std::uint16_t>(e.name.size()));
        put16(out, static_cast<std::uint16_t>(extra.size()));
        out += e.name + extra + e.data;
      }
      offsets.push_back(offset);
      put32(central, 0x02014b50);
      // The upper byte 3 says the entry was made on Unix, which is what gives the mode in the
      // upper half of the external attributes its meaning.
      put16(central, (3 << 8) | (zip64 ? 45 : 20));
      put16(central, zip64 ? 45 : 20);
      put16(central, 0x0800);
      put16(central, e.method);
      put16(central, 0);
      put16(central, 0x21);
      put32(central, crc);
      put32(central, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.data.size()));
      put32(central, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
      put16(central, static_cast<std::uint16_t>(e.name.size()));
      put16(central, static_cast<std::uint16_t>(extra.size()));
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      // The mode goes into the upper 16 bits: 0100644 is 0x81A4 and becomes 0x81A40000.
      put32(central, e.unix_mode << 16);
      put32(central, static_cast<std::uint32_t>(offset));
      central += e.name + extra;
    }
    const std::uint64_t central_offset = out.size();
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Entries on this disk, then entries in total; the archive has a single part, so both are the
    // same.
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, static_cast<std::uint32_t>(central_offset));
    put16(out, 0);
    return out;
  }

 private:
  // Low byte first, as zip wants it, whatever the byte order of the machine: 0x0800 is written as
  // 00 08. The wider forms build on this one, low half first.
  static void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
  }
  static void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    put32(out, static_cast<std::uint32_t>(v >> 32));
  }
  std::vector<Entry> entries_;
};

// An entry with nothing falsified: stored, a regular file, true size and CRC. Cases start from it
// and change single fields.
ZipWriter::Entry plain(std::string name, std::string data) {
  ZipWriter::Entry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

std::string deflate_raw(const std::string& data) {
  z_stream stream{};
  // Negative window bits ask for a bare deflate stream without zlib's header and checksum, the
  // form zip entries use.
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH completes
  // the stream; total_out then trims the unused rest.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A valid history.json naming one picture, and that picture's entry.
struct GoodParts {
  std::string picture = picture_bytes(900);
  // Members are initialised in the order of declaration and build on each other: id is the hash of
  // picture, and history carries id. Reordering them would read values not yet built.
  std::string id = brushloom::hash_bytes(picture);
  json history = {{"formatVersion", 1},
                  {"appVersion", "0.4.13"},
                  {"exportedAt", 1'700'000'000'000},
                  {"images", {{{"id", id}, {"mimeType", "image/png"}, {"source", "generated"}, {"createdAt", 1}, {"width", nullptr}, {"height", nullptr}}}},
                  {"tasks", {task_document("t1", 1'700'000'000'000, {id})}}};
  // Returns a new entry on each call, so a case can falsify its copy and leave the parts as they
  // were for the next.
  ZipWriter::Entry history_entry() const { return plain("history.json", history.dump()); }
  ZipWriter::Entry picture_entry() const { return plain("images/" + id + ".png", picture); }
};

// Every archive below is refused with a text naming what is wrong, and the store (task rows, image
// rows, the image folder) is exactly as before. The control case shows the parts are good.
TEST(HistoryArchive, HostileArchivesAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    // Builds the archive's bytes only when the case is run, so the large buffers of one case need
    // not exist alongside the others.
    std::function<std::string()> archive;
    const char* fragment;  // nullptr: accepted
  };
  const GoodParts good;
  const auto zip_of = [](std::vector<ZipWriter::Entry> entries) {
    ZipWriter writer;
    for (auto& entry : entries) writer.add(std::move(entry));
    return writer.bytes();
  };
  // Pairs a changed history.json with the unchanged picture, so a refusal can only come from what
  // was changed in the JSON.
  const auto with_history = [&](json history) {
    return zip_of({plain("history.json", history.dump()), good.picture_entry()});
  };
  // A real export, for the cases that damage a genuine archive instead of building one.
  User source;
  fill_history(source);
  brushloom::testing::TempDir out;
  const fs::path exported = out.path() / "exported.zip";
  export_through_command(source, exported);
  const std::string exported_bytes = brushloom::testing::read_file(exported);

  const std::vector<Case> cases = {
      {"control: the good parts", [&] { return zip_of({good.history_entry(), good.picture_entry()}); }, nullptr},
      {"path traversal", [&] {
         // The good parts are complete here, so the extra entry's name is the only cause for a
         // refusal.
         return zip_of({good.history_entry(), good.picture_entry(), plain("images/../../escape.png", good.picture)});
       }, "不允许的条目"},
      {"path traversal at the top", [&] { return zip_of({good.history_entry(), plain("../escape.png", good.picture)}); }, "不允许的条目"},
      {"absolute name", [&] { return zip_of({good.history_entry(), plain("/tmp/escape.png", good.picture)}); }, "不允许的条目"},
      {"another folder", [&] { return zip_of({good.history_entry(), plain("images/sub/" + good.id + ".png", good.picture)}); }, "不允许的条目"},
      {"folder entry", [&] {
         ZipWriter::Entry folder = plain("images/", "");
         // The type bits mark a folder, in line with the trailing slash in its name.
         folder.unix_mode = 040755;
         return zip_of({good.history_entry(), good.picture_entry(), folder});
       }, "不允许的条目"},
      {"symbolic link", [&] {
         // The name is that of the good picture; what sets the entry apart is the link type in the
         // mode, with the link's target as its data.
         ZipWriter::Entry link = good.picture_entry();
         link.data = "/etc/passwd";
         link.unix_mode = 0120777;
         return zip_of({good.history_entry(), link});
       }, "不是普通文件"},
      {"10 GB declared size", [&] {
         ZipWriter::Entry huge = good.picture_entry();
         // The data stays at 3000 bytes and only the claim is 10 GiB, which takes the zip64 fields
         // to write down.
         huge.declared_size = std::uint64_t{10} << 30;
         return zip_of({good.history_entry(), huge});
       }, "过大"},
      {"zip bomb: a deflated picture", [&] {
         // 64 MiB of zeros pack to a tiny fraction of that size. Id, declared size and CRC are all
         // true for the unpacked bytes, so the deflate method and the ratio of the sizes are what
         // is left to object to.
         const std::string zeros(64 << 20, '\0');
         ZipWriter::Entry bomb = plain("images/" + brushloom::hash_bytes(zeros) + ".png", deflate_raw(zeros));
         bomb.method = 8;
         bomb.declared_size = zeros.size();
         bomb.crc_of_data = false;
         bomb.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size())));
         json history = good.history;
         history["images"][0]["id"] = brushloom::hash_bytes(zeros);
         history["tasks"][0]["outputImages"] = {brushloom::hash_bytes(zeros)};
         return zip_of({plain("history.json", history.dump()), bomb});
       }, "压缩方式或大小不可信"},
      {"zip bomb: entries sharing their data", [&] {
         // Entry 1 is the picture, and the 40 copies point at its local header under names of
         // their own, so the archive claims 41 pictures of 3000 bytes while holding the data of
         // one.
         std::vector<ZipWriter::Entry> entries = {good.history_entry(), good.picture_entry()};
         for (int i = 0; i < 40; ++i) {
           ZipWriter::Entry copy = good.picture_entry();
           // Two hex digits and the ending zero; i stops at 39, which gives "27". With 62 letters
           // in front the name has 64 hex characters.
           char suffix[3];
           std::snprintf(suffix, sizeof suffix, "%02x", i);
           copy.name = "images/" + std::string(62, 'a') + suffix + ".png";
           copy.share_data_of = 1;
           entries.push_back(copy);
         }
         return zip_of(entries);
       }, "不是完整的历史归档"},  // libzip's consistency check finds them first
      {"zip bomb: an entry inside another's data", [&] {
         // Each entry's local header matches its central record, but the second lies within the
         // first one's data: together they claim more bytes than the file has.
         const std::string inner_data = picture_bytes(902, 8000);
         const std::string inner_name = "images/" + brushloom::hash_bytes(inner_data) + ".png";
         ZipWriter single;
         single.add(plain(inner_name, inner_data));
         // The first 30 + name + data bytes of a one-entry archive are its complete local part;
         // the directory behind it is cut off. This becomes the outer picture's data, and the
         // outer id is the hash of it, so the outer entry is true in itself.
         const std::string inner_local = single.bytes().substr(0, 30 + inner_name.size() + inner_data.size());
         ZipWriter::Entry outer = plain("images/" + brushloom::hash_bytes(inner_local) + ".png", inner_local);
         ZipWriter::Entry inner = plain(inner_name, inner_data);
         // Outer is the first entry, at offset 0, so its data begins after 30 header bytes and its
         // name, and that is where inner's header lies. Placing another entry before outer would
         // make this offset wrong.
         inner.local_at = 30 + outer.name.size();
         return zip_of({outer, inner, good.history_entry()});
       }, "互相重叠"},
      {"picture bytes that do not match their id", [&] {
         ZipWriter::Entry wrong = good.picture_entry();
         // The CRC is worked out from the replaced data and so still matches; only hashing the
         // content against the id in the name finds this.
         wrong.data = picture_bytes(901);
         return zip_of({good.history_entry(), wrong});
       }, "内容与其 ID 不符"},
      {"truncated archive", [&] { return exported_bytes.substr(0, exported_bytes.size() / 2); }, "不是完整的历史归档"},
      {"damage in the last picture's data", [&] {
         // The central directory stays whole: the damage is only in the bytes just before it, the
         // last picture's, which its CRC gives away as it is read.
         std::string cut = exported_bytes;
         // The end record closes the archive, so the search runs from the back and is not misled
         // by the same four bytes in a picture.
         const std::size_t end = cut.rfind(std::string("PK\x05\x06", 4));
         std::size_t central = 0;
         // The directory's offset stands 16 bytes into the end record, low byte first, so the loop
         // goes from the last byte down: 10 27 00 00 gives 0x2710, or 10000.
         for (int i = 3; i >= 0; --i) central = (central << 8) | static_cast<unsigned char>(cut[end + 16 + i]);
         // These are 100 of the picture's 3000 bytes; XOR with a value other than zero is certain
         // to change each of them.
         for (std::size_t i = central - 100; i < central; ++i) cut[i] = static_cast<char>(cut[i] ^ 0x5A);
         return cut;
       }, "已损坏"},
      {"unknown version", [&] {
         json history = good.history;
         history["formatVersion"] = 2;
         return with_history(history);
       }, "不支持的归档格式版本 2"},
      {"no version", [&] {
         json history = good.history;
         history.erase("formatVersion");
         return with_history(history);
       }, "没有格式版本"},
      {"malformed JSON", [&] { return zip_of({plain("history.json", good.history.dump().substr(0, 60)), good.picture_entry()}); }, "不是有效的 JSON"},
      {"a task without an id", [&] {
         json history = good.history;
         // Adds a complete second task, and the next line takes just its id away. The message
         // counts from one, so index 1 is reported as the second.
         history["tasks"].push_back(task_document("t2", 5, {}));
         history["tasks"][1].erase("id");
         return with_history(history);
       }, "第 2 个任务无效：缺少 id"},
      {"a task with text for a time", [&] {
         json history = good.history;
         history["tasks"][0]["createdAt"] = "yesterday";
         return with_history(history);
       }, "createdAt 无效"},
      {"a task that is not an object", [&] {
         json history = good.history;
         history["tasks"].push_back(42);
         return with_history(history);
       }, "第 2 个任务无效"},
      {"a task nested too deep", [&] {
         json history = good.history;
         json deep = json::array();
         // Each round wraps the value in one more array, 200 times over. The text stays valid
         // JSON; only its depth is out of the ordinary.
         for (int i = 0; i < 200; ++i) deep = json::array({deep});
         history["tasks"][0]["rawResponse"] = deep;
         return with_history(history);
       }, "嵌套过深"},
      {"the same task twice", [&] {
         json history = good.history;
         // An exact copy: even a duplicate with the same content is refused.
         history["tasks"].push_back(history["tasks"][0]);
         return with_history(history);
       }, "出现了两次"},
      {"a picture without a record", [&] {
         json history = good.history;
         // The entry and the task still name the picture, but no record describes it.
         history["images"] = json::array();
         return with_history(history);
       }, "不一致"},
      {"a record of another type", [&] {
         json history = good.history;
         // The entry's name still ends in .png, so record and entry disagree on the type.
         history["images"][0]["mimeType"] = "image/webp";
         return with_history(history);
       }, "不符"},
      {"an entry of another name", [&] { return zip_of({good.history_entry(), good.picture_entry(), plain("readme.txt", "hi")}); }, "不允许的条目"},
      {"two entries of one name", [&] { return zip_of({good.history_entry(), good.picture_entry(), good.picture_entry()}); }, "不是完整的历史归档"},
      {"no history.json", [&] { return zip_of({good.picture_entry()}); }, "没有 history.json"},
      {"not a zip at all", [&] { return std::string("just some text, not an archive"); }, "不是完整的历史归档"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each case, so what the control case takes in cannot blur the comparison for
    // the cases after it.
    User target;
    target.put(task_document("own", 1'500'000'000'000, {target.store(picture_bytes(77))}));
    const fs::path file = out.path() / "hostile.zip";
    brushloom::testing::write_file(file, c.archive());
    const std::string before = target.state();
    target.services.open_path = file.string();
    const auto reply = target.call("import_history");
    ASSERT_TRUE(reply);
    // Only the control case has no fragment; everything below is about refusals, so it stops here.
    if (!c.fragment) {
      EXPECT_TRUE(reply->ok) << reply->json;
      continue;
    }
    // ASSERT rather than EXPECT: a successful import answers with an object, and reading that as a
    // string would throw.
    ASSERT_FALSE(reply->ok) << reply->json;
    const std::string text = json::parse(reply->json).get<std::string>();
    // The refusals in this table share this opening, unlike the failures during writing in the
    // tests above, which are reported as 导入失败.
    EXPECT_TRUE(text.starts_with("无法导入")) << text;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    EXPECT_EQ(target.state(), before);
    // out must hold just the two archives: nothing unpacked beside them and no temporary file left
    // behind.
    EXPECT_EQ(files_in(out.path()), (std::vector<std::string>{"exported.zip", "hostile.zip"}));
  }
}

}  // namespace
