// get_all_tasks against sqlite3 selecting the same column in the same order, side by side.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "store/storage.hpp"

namespace {

// Holds a store of 10,000 tasks in a temporary folder, written through put_task so that the rows
// have the form the store itself gives them.
struct Fixture {
  std::filesystem::path root;
  brushloom::AppPaths paths;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brushloom-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    paths.data_dir = root / "data";
    // The fixed seed gives the same creation times in every run, so results can be compared.
    std::mt19937 rng(7);
    for (int i = 0; i < 10000; ++i) {
      // Creation times are scattered over 100,000,000 ms, about 28 hours, so insertion order
      // differs from the sorted order and both readers have to deliver rows out of insertion
      // order. Every seventh task is an error, every fifth a favourite.
      nlohmann::json task = {
          {"id", "task-" + std::to_string(i)},
          {"createdAt", 1760000000000 + static_cast<std::int64_t>(rng() % 100000000)},
          {"finishedAt", 1760000100000 + i},
          {"status", i % 7 == 0 ? "error" : "done"},
          {"prompt", "一只戴着宇航员头盔的橘猫漂浮在霓虹城市上空，电影感光影，超精细细节，" + std::to_string(i) +
                         " a cinematic portrait with soft rim light, volumetric fog, 35mm film grain"},
          {"params", {{"size", "1536x1024"}, {"quality", "high"}, {"output_format", "png"}, {"moderation", "auto"}, {"n", 2}}},
          {"profileId", "profile-openai"},
          {"profileName", "OpenAI 官方"},
          {"inputImageIds", {"3f1c5a9e8b7d6c5b4a3928171615141312111009080706050403020100ffeedd", "a9b8c7d6e5f40312233445566778899aabbccddeeff00112233445566778899"}},
          {"maskImageId", nullptr},
          {"outputImages", {"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0", "1f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"}},
          {"actualParams", {{"size", "1536x1024"}, {"quality", "high"}, {"n", 2}}},
          {"revisedPromptByImage", {{"0f1e2d3c", "An orange cat wearing an astronaut helmet floating above a neon city"}}},
          {"error", nullptr},
          {"isFavorite", i % 5 == 0},
          {"elapsed", 41234 + i},
          {"composerSnapshot", {{"prompt", "电影感光影，超精细细节，柔和轮廓光，体积雾，35mm 胶片颗粒，浅景深，黄金时刻，"
                                            "cinematic lighting, ultra detailed, soft rim light, volumetric fog, film grain, "
                                            "shallow depth of field, golden hour, award winning photograph"},
                                 {"mentions", {"[image 1]", "[image 2]"}}}},
      };
      // Aborts at once, as a store with fewer tasks would make the figures look better than they
      // are.
      if (!brushloom::put_task(paths, task).ok()) std::abort();
    }
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

// Built on the first call and shared by the benchmarks. Each calls it before its loop, so filling
// the store is not timed, even though the library may call a benchmark function several times.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GetAllTasks(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = brushloom::get_all_tasks(f.paths);
    if (!text.ok()) state.SkipWithError("get_all_tasks failed");
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The floor: open the same file and copy every task_json text in the same order.
void BM_Sqlite3SelectSameColumn(benchmark::State& state) {
  auto& f = fixture();
  // Must name the file the store itself opens under data_dir, or the two sides would read
  // different data.
  const auto file = (*f.paths.data_dir / "data.sqlite").string();
  // Opening and closing stay inside the loop, so they are part of the floor.
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT task_json FROM tasks ORDER BY created_at DESC", -1, &stmt, nullptr);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The text pointer is valid only until the next step or finalize, so the bytes are copied
      // here.
      out.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_bytes(stmt, 0));
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    benchmark::DoNotOptimize(out);
  }
}

// What one small command pays on the host side: open, schema batch, one lookup, close.
void BM_GetSettingsMissingKey(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The fixture writes only tasks, so this key has no row and the time is nearly all overhead.
    auto value = brushloom::get_settings(f.paths, "missing");
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK(BM_GetAllTasks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetSettingsMissingKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sqlite3SelectSameColumn)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which the linker must find.
BENCHMARK_MAIN();
