// First thumbnails of twelve 12-megapixel PNGs (4000 x 3000, smooth noise that compresses like a
// picture), side by side:
//   ensure_thumbnail, one after another       the work one address request does
//   the address workers, two at a time        what the page's requests get
//   vipsthumbnail -s 384 on the same files    libvips' own command, one process for all twelve
//   GdkPixbuf load-at-scale + PNG             the toolkit's loader, for comparison
// Each iteration starts with no thumbnail rows or files. bench/thumbnails_vs_vipsthumbnail.sh
// runs these and prints the ratio.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "image_routes.hpp"
#include "imaging/thumbnails.hpp"
#include "imaging/vips_support.hpp"
#include "store/images.hpp"
#include "store/storage.hpp"

// Passed to posix_spawnp below, so the vipsthumbnail child runs with this process's own
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using brushloom::imaging::ImageRef;
constexpr int kPictures = 12;
constexpr int kWidth = 4000, kHeight = 3000;

// One set of pictures for all four benchmarks, in a private temporary tree: PNG files on disk and
// a matching images row for each. files and ids are filled in step, so the same index means the
// same picture in both.
struct Fixture {
  fs::path root;
  brushloom::AppPaths paths;
  std::vector<fs::path> files;
  std::vector<std::string> ids;

  Fixture() {
    if (!brushloom::imaging::ensure_vips_started()) std::abort();
    // mkdtemp replaces the six X characters inside this string, so afterwards pattern holds the
    // path of the folder it made.
    std::string pattern = (fs::temp_directory_path() / "brushloom-thumbnails-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    root = pattern;
    paths.data_dir = root / "data";
    paths.pictures_dir = root / "Pictures";
    fs::create_directories(*paths.pictures_dir);
    auto db = brushloom::open_db(paths);
    if (!db) std::abort();
    for (int i = 0; i < kPictures; ++i) {
      const fs::path file = *paths.pictures_dir / ("picture-" + std::to_string(i) + ".png");
      ImageRef bands[3];
      for (int band = 0; band < 3; ++band) {
        // Cell sizes are 128, 256 and 512 for bands 0 to 2, so detail differs between channels.
        // Seeds run from 0 to 35 without a repeat: picture 2 uses 6, 7 and 8. They are fixed, so
        // each run measures the same pixels.
        if (vips_perlin(bands[band].out(), kWidth, kHeight, "cell_size", 128 << band, "uchar", TRUE, "seed",
                        i * 3 + band, nullptr) != 0) {
          std::abort();
        }
      }
      VipsImage* in[3] = {bands[0].get(), bands[1].get(), bands[2].get()};
      ImageRef joined, srgb;
      // The joined bands are tagged sRGB so that they are saved as a colour picture. libvips
      // evaluates lazily, so most of the pixel work happens in vips_pngsave.
      if (vips_bandjoin(in, joined.out(), 3, nullptr) != 0 ||
          vips_copy(joined.get(), srgb.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0 ||
          vips_pngsave(srgb.get(), file.c_str(), nullptr) != 0) {
        std::abort();
      }
      const std::string id = "picture-" + std::to_string(i);
      // The row is written directly rather than through the store. Its 4000 and 3000 repeat kWidth
      // and kHeight, so a change of size has to be made in both places.
      auto stmt = brushloom::Statement::prepare(*db,
          "INSERT INTO images (id, file_path, source, width, height, mime_type, created_at) "
          "VALUES (?1, ?2, 'generated', 4000, 3000, 'image/png', 1)");
      stmt->bind_text(1, id);
      stmt->bind_text(2, file.native());
      (void)stmt->step();
      files.push_back(file);
      ids.push_back(id);
    }
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Rows and files go together, so that the next request has to make its thumbnail again. The
  // vipsthumbnail folder is recreated empty, since its output pattern points into it.
  void forget_thumbnails() {
    auto db = brushloom::open_db(paths);
    (void)db->exec("DELETE FROM image_thumbnails");
    std::error_code ec;
    fs::remove_all(*brushloom::thumbnail_folder(paths), ec);
    fs::remove_all(root / "vipsthumbnail", ec);
    fs::create_directories(root / "vipsthumbnail", ec);
  }
};

// Built on the first call and kept until exit. Each benchmark calls this before its timed loop, so
// making the pictures is not part of a measurement.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EnsureThumbnailSequential(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.forget_thumbnails();
    state.ResumeTiming();
    for (const std::string& id : f.ids) {
      auto made = brushloom::imaging::ensure_thumbnail(f.paths, id);
      // A thumbnail that was merely found would make the time meaningless, so generated must be
      // true as well.
      if (!made || !made->generated) {
        state.SkipWithError("no thumbnail made");
        return;
      }
    }
  }
  state.counters["pictures"] = kPictures;
}
// Three iterations make 36 thumbnails. Wall-clock time is used because work done on other threads
// or in a child process does not show in this thread's CPU time.
BENCHMARK(BM_EnsureThumbnailSequential)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AddressWorkersTwoThreads(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.forget_thumbnails();
    state.ResumeTiming();
    // Created inside the timed part, so starting and ending the workers counts in each iteration.
    brushloom::ImageRouteWorkers workers(f.paths, 2);
    std::vector<std::future<int>> answers;
    for (const std::string& id : f.ids) {
      // The promise is shared with the callback because it must outlive this loop pass: the answer
      // may come from a worker later.
      auto promise = std::make_shared<std::promise<int>>();
      answers.push_back(promise->get_future());
      workers.submit(std::string(brushloom::kThumbnailsPathPrefix) + id,
                     [promise](brushloom::FileAnswer answer) { promise->set_value(answer.status); });
    }
    // Waits for the answers in request order; the loop ends only once the slowest one is in.
    for (auto& answer : answers) {
      if (answer.get() != 200) {
        state.SkipWithError("a thumbnail request failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_AddressWorkersTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Vipsthumbnail(benchmark::State& state) {
  Fixture& f = fixture();
  // vipsthumbnail puts the input's base name in place of %s, so picture-0.png becomes
  // tn_picture-0.webp.
  const std::string output = (f.root / "vipsthumbnail" / "tn_%s.webp[Q=82]").string();
  std::vector<std::string> args = {"vipsthumbnail", "-s", "384", "-o", output};
  for (const fs::path& file : f.files) args.push_back(file.string());
  std::vector<char*> argv;
  // These pointers refer to the strings in args, so args must not grow or change after this.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    f.forget_thumbnails();
    state.ResumeTiming();
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number directly instead of setting errno.
    if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("vipsthumbnail not found (libvips-tools)");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("vipsthumbnail failed");
      break;
    }
  }
}
BENCHMARK(BM_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GdkPixbufAtScale(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const fs::path& file : f.files) {
      GError* error = nullptr;
      // TRUE keeps the aspect ratio, so 4000 x 3000 becomes 384 x 288. The PNG is encoded to
      // memory only, so there is nothing to forget between iterations.
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(file.c_str(), 384, 384, TRUE, &error);
      if (!pixbuf) {
        state.SkipWithError(error ? error->message : "GdkPixbuf failed");
        g_clear_error(&error);
        return;
      }
      gchar* buffer = nullptr;
      gsize length = 0;
      if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr)) g_clear_error(&error);
      g_free(buffer);
      g_object_unref(pixbuf);
    }
  }
}
BENCHMARK(BM_GdkPixbufAtScale)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
