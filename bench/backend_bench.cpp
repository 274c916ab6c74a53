// Cold start of the local generation service: from start_backend_service to the address marker,
// for the real service (packaged pair in resources/backend, else backend/dist/server.js with the
// node on PATH) and, to show the supervisor's own share, for a fake service that announces at once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backend.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kSourceDir = BRUSHLOOM_SOURCE_DIR;

struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "brushloom-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void run_cold_starts(benchmark::State& state, brushloom::BackendHost host) {
  for (auto _ : state) {
    auto address = brushloom::start_backend_service(host);
    state.PauseTiming();
    if (!address) {
      state.SkipWithError(address.error().text().c_str());
      break;
    }
    state.SetLabel(*address);
    brushloom::stop_backend_service(host);
    state.ResumeTiming();
  }
  // Let the readers write their last lines before the temporary folder goes.
  for (int i = 0; i < 500 && brushloom::running_output_readers() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BM_ColdStartRealService(benchmark::State& state) {
  TempRoot root;
  brushloom::BackendHost host;
  host.state = std::make_shared<brushloom::BackendState>();
  host.paths.data_dir = root.path / "data";
  host.paths.executable_dir = root.path / "bin";  // the service's output lines are logged there
  host.working_dir = [] { return std::optional<fs::path>(kSourceDir); };
  if (!brushloom::find_backend_runtime(host)) {
    state.SkipWithError("no service: build backend/dist/server.js (npm run build in backend/) first");
    return;
  }
  state.counters["packaged"] = fs::exists(kSourceDir / "resources" / "backend" / "server.mjs") ? 1 : 0;
  run_cold_starts(state, host);
}
BENCHMARK(BM_ColdStartRealService)->Unit(benchmark::kMillisecond)->Iterations(10);

// The development form only: backend/dist/server.js run by the node found on PATH.
void BM_ColdStartDevelopmentService(benchmark::State& state) {
  TempRoot root;
  fs::create_directories(root.path / "work");
  fs::create_directory_symlink(kSourceDir / "backend", root.path / "work" / "backend");
  brushloom::BackendHost host;
  host.state = std::make_shared<brushloom::BackendState>();
  host.paths.data_dir = root.path / "data";
  host.paths.executable_dir = root.path / "bin";
  host.working_dir = [dir = root.path / "work"] { return std::optional<fs::path>(dir); };
  if (!brushloom::find_backend_runtime(host)) {
    state.SkipWithError("no service: build backend/dist/server.js (npm run build in backend/) first");
    return;
  }
  run_cold_starts(state, host);
}
BENCHMARK(BM_ColdStartDevelopmentService)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ColdStartFakeService(benchmark::State& state) {
  TempRoot root;
  fs::create_directories(root.path / "resources" / "backend");
  fs::create_symlink(BRUSHLOOM_FAKE_SERVICE_DIR "/node", root.path / "resources" / "backend" / "node");
  fs::create_symlink(BRUSHLOOM_FAKE_SERVICE_DIR "/announce.sh", root.path / "resources" / "backend" / "server.mjs");
  brushloom::BackendHost host;
  host.state = std::make_shared<brushloom::BackendState>();
  host.paths.resource_dir = root.path / "resources";
  host.paths.data_dir = root.path / "data";
  host.paths.executable_dir = root.path / "bin";
  host.working_dir = [dir = root.path] { return std::optional<fs::path>(dir); };
  run_cold_starts(state, host);
}
BENCHMARK(BM_ColdStartFakeService)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
