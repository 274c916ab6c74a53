// The image store on a 24 MiB image, side by side with coreutils doing the same work:
//   store (decode, hash, write, upsert)  vs  base64 -d payload > file; sha256sum file
//   read_image_data_url                  vs  base64 -w0 file
// bench/images_vs_coreutils.sh runs these and prints the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commands.hpp"
#include "store/base64.hpp"
#include "store/images.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kImageBytes = 24u << 20;

struct Fixture {
  fs::path root;
  brushloom::AppPaths paths;
  fs::path image_file;    // the raw image
  fs::path payload_file;  // its Base64 form, as base64 -d takes it
  std::string data_url;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "brushloom-images-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    paths.data_dir = root / "data";
    paths.pictures_dir = root / "Pictures";
    std::string bytes(kImageBytes, '\0');
    std::mt19937_64 rng(24);
    for (std::size_t i = 0; i < kImageBytes; i += 8) {
      const auto word = rng();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    image_file = root / "image.png";
    payload_file = root / "payload.b64";
    std::ofstream(image_file, std::ios::binary) << bytes;
    const std::string payload = brushloom::base64::encode(bytes);
    std::ofstream(payload_file, std::ios::binary) << payload;
    data_url = "data:image/png;base64," + payload;
    // Opened once so that the schema is in place, as it is in a running host; the read side
    // only reads files that a row names.
    auto db = brushloom::open_db(paths);
    if (!db.ok()) std::abort();
    auto row = brushloom::Statement::prepare(*db,
        "INSERT INTO images (id, file_path, source, mime_type, created_at) VALUES ('bench', ?1, 'upload', 'image/png', 1)");
    if (!row.ok()) std::abort();
    row->bind_text(1, image_file.string());
    if (!row->step().ok()) std::abort();
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs a program with stdin and stdout redirected to files and waits for it, without a shell.
void run(std::vector<std::string> argv, const fs::path& in, const fs::path& out, benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError(("failed: " + argv[0]).c_str());
  }
}

void BM_StoreImageFromDataUrl(benchmark::State& state) {
  auto& f = fixture();
  brushloom::StoreImageRequest request;
  request.data_url = f.data_url;
  request.source = "upload";
  for (auto _ : state) {
    auto record = brushloom::store_image_from_data_url(f.paths, request);
    if (!record.ok()) state.SkipWithError(record.error().text().c_str());
    state.PauseTiming();
    if (record.ok()) fs::remove(record->file_path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void BM_CoreutilsDecodeThenSha256(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.root / "decoded.png";
  for (auto _ : state) {
    run({"base64", "-d"}, f.payload_file, out, state);
    run({"sha256sum", out.string()}, {}, "/dev/null", state);
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void BM_ReadImageDataUrl(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto url = brushloom::read_image_data_url(f.paths, f.image_file.string());
    if (!url.ok()) state.SkipWithError(url.error().text().c_str());
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void BM_CoreutilsBase64Encode(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) run({"base64", "-w0", f.image_file.string()}, {}, "/dev/null", state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

// The same two operations as the page asks for them: argument text in, answer text out,
// through the command table (JSON parsing and writing included; the web view's transport not).
void BM_StoreThroughCommandTable(benchmark::State& state) {
  auto& f = fixture();
  brushloom::CommandTable table = brushloom::build_command_table();
  brushloom::CommandContext context{f.paths, nullptr, nullptr};
  const std::string args = R"({"request":{"dataUrl":")" + f.data_url + R"(","source":"upload"}})";
  for (auto _ : state) {
    std::string answer;
    table.dispatch(context, "store_image_from_data_url", args, [&](brushloom::CommandReply reply) {
      if (!reply.ok) state.SkipWithError(reply.json.c_str());
      answer = std::move(reply.json);
    });
    state.PauseTiming();
    const auto record = nlohmann::json::parse(answer, nullptr, false);
    if (record.is_object()) fs::remove(record["filePath"].get<std::string>());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void BM_ReadThroughCommandTable(benchmark::State& state) {
  auto& f = fixture();
  brushloom::CommandTable table = brushloom::build_command_table();
  brushloom::CommandContext context{f.paths, nullptr, nullptr};
  const std::string args = nlohmann::json({{"filePath", f.image_file.string()}}).dump();
  for (auto _ : state) {
    table.dispatch(context, "read_image_data_url", args, [&](brushloom::CommandReply reply) {
      if (!reply.ok) state.SkipWithError(reply.json.c_str());
      benchmark::DoNotOptimize(reply);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

// One image record by id, as every gallery card asks for its picture's recorded size.
void BM_GetImageThroughCommandTable(benchmark::State& state) {
  auto& f = fixture();
  brushloom::CommandTable table = brushloom::build_command_table();
  brushloom::CommandContext context{f.paths, nullptr, nullptr};
  const std::string args = nlohmann::json({{"id", "bench"}}).dump();
  for (auto _ : state) {
    table.dispatch(context, "get_image", args, [&](brushloom::CommandReply reply) {
      if (!reply.ok) state.SkipWithError(reply.json.c_str());
      benchmark::DoNotOptimize(reply);
    });
  }
}

#define IMAGE_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)
IMAGE_BENCH(BM_StoreImageFromDataUrl);
IMAGE_BENCH(BM_CoreutilsDecodeThenSha256);
IMAGE_BENCH(BM_ReadImageDataUrl);
IMAGE_BENCH(BM_CoreutilsBase64Encode);
IMAGE_BENCH(BM_StoreThroughCommandTable);
IMAGE_BENCH(BM_ReadThroughCommandTable);
BENCHMARK(BM_GetImageThroughCommandTable)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
