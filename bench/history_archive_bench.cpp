// History export and import against the archive tools on the same files, printed as figures.
//   history_archive_bench [--tasks N] [--pictures N] [--picture-kib N] [--runs N] [--dir PATH]
// Makes a history of N tasks and N pictures (random bytes of about the given size, named by their
// SHA-256 as the store names them), then times, each --runs times (the median is printed):
//   export_history of everything             vs  zip -0 -r of history.json and images/ (the same files)
//   import_history into a fresh user          vs  unzip of that archive, then sha256sum of the pictures
// All runs are warm: the files are in the page cache, as right after the history was made.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/images.hpp"
#include "store/storage.hpp"
#include "transfer/history_archive.hpp"

namespace fs = std::filesystem;
using brushloom::AppPaths;

namespace {

// With the defaults each task gets two output pictures (50,000 / 25,000), and the pictures come to
// roughly 1.2 GiB on disk. An empty dir tells main to make a temporary folder.
struct Options {
  int tasks = 25'000;
  int pictures = 50'000;
  int picture_kib = 24;
  int runs = 3;
  fs::path dir;
};

// Everything one user owns sits under a single root, so the source user and the import target
// share no path, and removing the root resets that user.
AppPaths user_paths(const fs::path& root) {
  AppPaths paths;
  paths.data_dir = root / "data";
  paths.pictures_dir = root / "Pictures";
  paths.resource_dir = root / "resources";
  paths.executable_dir = root / "bin";
  return paths;
}

// The steady clock is used because it does not jump when the system time is adjusted. Work that
// fails ends the process, so no partial run is recorded.
double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's list in run order for the printout at the end.
// Needs at least one value: 3, 1, 2 gives 2, and 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A nonzero status from the shell ends the benchmark, since a tool that stopped early would give a
// time that means nothing.
void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The single quotes keep spaces and dollar signs in a path from being read by the shell.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Does not return, which is why callers use the result right after the check without an else
// branch. std::exit also skips the clean-up at the end of main, so the working folder stays.
void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// Pictures as files in the store's folder, their rows and the task documents, in one transaction.
void make_history(const AppPaths& paths, const Options& options) {
  // main adds up the file sizes in this same folder, so the name must match the one there.
  const fs::path folder = *paths.pictures_dir / "Brushloom Studio";
  fs::create_directories(folder);
  auto db = brushloom::open_db(paths);
  if (!db) fail(db.error().text());
  // Outside a transaction SQLite would commit each insert on its own, 75,000 of them with the
  // defaults.
  if (!db->exec("BEGIN")) fail("begin");
  std::vector<std::string> ids;
  // Must not be zero, because the shifts and xors below would then yield zero for ever. Being
  // fixed, it gives the same pictures and ids for the same options.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::string bytes;
  const char* extensions[] = {"png", "jpg", "webp"};
  const char* types[] = {"image/png", "image/jpeg", "image/webp"};
  for (int i = 0; i < options.pictures; ++i) {
    // Sizes spread around the given one, as real pictures differ.
    const std::size_t size = static_cast<std::size_t>(options.picture_kib) * 1024 / 2 +
                             static_cast<std::size_t>(i % 97) * static_cast<std::size_t>(options.picture_kib) * 1024 / 96;
    // For 24 KiB the size runs from 12,288 bytes (i % 97 = 0) through 24,576 (48) to 36,864 (96),
    // so the average stays near the requested size.
    bytes.resize(size);
    // Fills whole 8-byte words only; if the size is not a multiple of 8, the last few bytes keep
    // what resize left there.
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
      // A xorshift step. The state carries on from one picture to the next, so contents, and with
      // them the hashes used as ids, do not repeat.
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(bytes.data() + at, &state, 8);
    }
    const std::string id = brushloom::hash_bytes(bytes);
    const int kind = i % 3;
    const fs::path file = folder / ("1700000000000_task_01_" + id.substr(0, 12) + "." + extensions[kind]);
    // The temporary stream closes at the end of this statement, so the file is written out before
    // its row is inserted.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto stmt = brushloom::Statement::prepare(*db,
        "INSERT INTO images (id, file_path, source, width, height, mime_type, created_at) VALUES (?1, ?2, 'generated', 1024, 1024, ?3, ?4)");
    if (!stmt) fail(stmt.error().text());
    stmt->bind_text(1, id);
    stmt->bind_text(2, file.string());
    stmt->bind_text(3, types[kind]);
    stmt->bind_int64(4, 1'700'000'000'000 + i);
    if (!stmt->step()) fail("insert image");
    ids.push_back(id);
  }
  // Rounds down but never below one: 7 pictures for 3 tasks gives 2 each and leaves the last
  // picture without a task. The inner max avoids dividing by zero tasks.
  const int per_task = std::max(1, options.pictures / std::max(1, options.tasks));
  for (int t = 0; t < options.tasks; ++t) {
    nlohmann::json outputs = nlohmann::json::array();
    // Task 3 with two pictures per task gets ids 6 and 7. The modulo lets tasks share pictures
    // when there are too few: with 3 pictures and 10 tasks, task 4 gets id 1.
    for (int k = 0; k < per_task; ++k) outputs.push_back(ids[static_cast<std::size_t>(t * per_task + k) % ids.size()]);
    // The times here repeat the values bound to the columns below, and elapsed is their difference
    // of 30,000 ms; change them together.
    const nlohmann::json task = {
        {"id", "task-" + std::to_string(t)},
        {"prompt", "第 " + std::to_string(t) + " 张：黄昏时分海边的灯塔，@图1 的配色，胶片质感，柔和的逆光，远处有归航的渔船"},
        {"params", {{"size", "1024x1024"}, {"quality", "high"}, {"output_format", "png"}, {"output_compression", nullptr},
                    {"moderation", "auto"}, {"n", per_task}, {"geminiVariant", "flash"}, {"geminiAspectRatio", "1:1"},
                    {"geminiResolution", "2k"}}},
        {"apiProvider", "backend"}, {"apiProviderType", "openai"}, {"apiProfileId", "default-backend"},
        {"apiProfileName", "默认配置"}, {"apiModel", "gpt-image-2"}, {"inputImageIds", nlohmann::json::array()},
        {"maskTargetImageId", nullptr}, {"maskImageId", nullptr}, {"outputImages", outputs}, {"status", "done"},
        {"error", nullptr}, {"createdAt", 1'700'000'000'000 + t}, {"finishedAt", 1'700'000'030'000 + t}, {"elapsed", 30000}};
    auto stmt = brushloom::Statement::prepare(*db,
        "INSERT INTO tasks (id, task_json, created_at, finished_at, status) VALUES (?1, ?2, ?3, ?4, 'done')");
    if (!stmt) fail(stmt.error().text());
    stmt->bind_text(1, task["id"].get<std::string>());
    stmt->bind_text(2, brushloom::to_compact_json(task));
    stmt->bind_int64(3, 1'700'000'000'000 + t);
    stmt->bind_int64(4, 1'700'000'030'000 + t);
    if (!stmt->step()) fail("insert task");
  }
  if (!db->exec("COMMIT")) fail("commit");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Arguments are read as pairs, so a last key without a value is ignored, and an unknown key is
  // skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--tasks") options.tasks = std::atoi(argv[i + 1]);
    else if (key == "--pictures") options.pictures = std::atoi(argv[i + 1]);
    else if (key == "--picture-kib") options.picture_kib = std::atoi(argv[i + 1]);
    else if (key == "--runs") options.runs = std::atoi(argv[i + 1]);
    else if (key == "--dir") options.dir = argv[i + 1];
  }
  // Checked first, so that a missing tool shows up before the long work of making the history.
  for (const char* tool : {"zip", "unzip", "sha256sum"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0) fail(std::string(tool) + " is needed");
  }
  if (options.dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "brushloom-archive-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) fail("mkdtemp");
    options.dir = pattern;
  }
  const fs::path root = options.dir;
  const AppPaths source = user_paths(root / "source");
  std::fprintf(stderr, "making %d tasks and %d pictures of about %d KiB in %s\n", options.tasks, options.pictures,
               options.picture_kib, root.c_str());
  const double made = seconds_of([&] { make_history(source, options); });
  std::uintmax_t picture_bytes = 0;
  for (const auto& entry : fs::directory_iterator(*source.pictures_dir / "Brushloom Studio")) picture_bytes += entry.file_size();

  brushloom::TransferProgress progress;
  const fs::path archive = root / "history.zip";
  std::vector<double> exports, zips, imports, unzips;
  brushloom::HistoryExportSummary exported;
  for (int run = 0; run < options.runs; ++run) {
    // Done outside the timed part, so deleting the previous archive does not count. The last run's
    // archive stays and feeds all the steps below.
    fs::remove(archive);
    exports.push_back(seconds_of([&] {
      auto summary = brushloom::export_history(source, {std::nullopt, archive}, progress);
      if (!summary) fail(summary.error().text);
      exported = *summary;
    }));
  }

  // The same files for zip: history.json as the export wrote it, the pictures linked in.
  const fs::path same = root / "same-files";
  // With --dir an earlier run may have left files here, and create_hard_link throws if its target
  // name exists.
  fs::remove_all(same);
  fs::create_directories(same / "images");
  run_shell("unzip -q -o " + quoted(archive) + " history.json -d " + quoted(same));
  {
    auto images = brushloom::get_all_images(source);
    if (!images) fail("images");
    for (const auto& image : *images) {
      // Dropping the six characters of "image/" turns image/webp into webp; only JPEG needs its
      // own case to become jpg.
      const std::string extension = image.mime_type == "image/jpeg" ? "jpg" : image.mime_type.substr(6);
      // Links avoid copying the pictures a second time. They work only within one file system,
      // which holds as both ends lie under root.
      fs::create_hard_link(image.file_path, same / "images" / (image.id + "." + extension));
    }
  }
  const fs::path zipped = root / "zip.zip";
  for (int run = 0; run < options.runs; ++run) {
    // zip updates an archive that already exists instead of starting anew, so a leftover would
    // change what is timed.
    fs::remove(zipped);
    zips.push_back(seconds_of([&] { run_shell("cd " + quoted(same) + " && zip -0 -r -q " + quoted(zipped) + " history.json images"); }));
  }

  brushloom::HistoryImportSummary imported;
  for (int run = 0; run < options.runs; ++run) {
    const fs::path fresh = root / "fresh";
    // Each run needs an empty user; otherwise later runs would meet the tasks and pictures already
    // imported.
    fs::remove_all(fresh);
    const AppPaths target = user_paths(fresh);
    imports.push_back(seconds_of([&] {
      auto summary = brushloom::import_history(target, archive, progress);
      if (!summary) fail(summary.error().text);
      imported = *summary;
    }));
  }
  const fs::path unzipped = root / "unzipped";
  for (int run = 0; run < options.runs; ++run) {
    // unzip would stop to ask about overwriting if the files of the previous run were still there.
    fs::remove_all(unzipped);
    unzips.push_back(seconds_of([&] {
      // The hashing stands beside unzip because picture names are their SHA-256. The
      // zero-separated list keeps any file name whole for xargs.
      run_shell("unzip -q " + quoted(archive) + " -d " + quoted(unzipped) + " && cd " + quoted(unzipped / "images") +
                " && find . -type f -print0 | xargs -0 sha256sum > /dev/null");
    }));
  }

  const double export_s = median(exports), zip_s = median(zips), import_s = median(imports), unzip_s = median(unzips);
  std::printf("history: %llu tasks, %llu pictures, %.1f MiB of pictures (made in %.1f s); archive %.1f MiB\n",
              static_cast<unsigned long long>(exported.tasks), static_cast<unsigned long long>(exported.images),
              static_cast<double>(picture_bytes) / (1 << 20), made, static_cast<double>(exported.bytes) / (1 << 20));
  std::printf("median of %d runs, wall time, warm page cache\n", options.runs);
  std::printf("%-52s %8.2f s\n", "export_history (everything)", export_s);
  std::printf("%-52s %8.2f s\n", "zip -0 -r history.json images", zip_s);
  // The verdict uses the unrounded ratio, so 1.204 prints as 1.20 and is still over goal.
  std::printf("%-52s %8.2f     %s\n", "  ratio (goal <= 1.2)", export_s / zip_s, export_s / zip_s <= 1.2 ? "ok" : "over goal");
  std::printf("%-52s %8.2f s   (%llu tasks, %llu pictures added)\n", "import_history into a fresh user", import_s,
              static_cast<unsigned long long>(imported.tasks_added), static_cast<unsigned long long>(imported.images_added));
  std::printf("%-52s %8.2f s\n", "unzip + sha256sum of the pictures", unzip_s);
  std::printf("%-52s %8.2f     %s\n", "  ratio (goal <= 1.5)", import_s / unzip_s, import_s / unzip_s <= 1.5 ? "ok" : "over goal");
  std::printf("runs: export");
  for (double s : exports) std::printf(" %.2f", s);
  std::printf(" | zip");
  for (double s : zips) std::printf(" %.2f", s);
  std::printf(" | import");
  for (double s : imports) std::printf(" %.2f", s);
  std::printf(" | unzip+sha256sum");
  for (double s : unzips) std::printf(" %.2f", s);
  std::printf("\n");
  // Removes the whole root, including a folder passed with --dir. The variable keeps it when set
  // to any value, even an empty one.
  if (std::getenv("BRUSHLOOM_BENCH_KEEP") == nullptr) fs::remove_all(root);
  return 0;
}
