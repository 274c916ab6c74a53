// The host alone storing picture files, the reference the window's intake is measured against:
// each file read into the image store as an upload is (hashed and written as it is read, its
// size recorded), with its thumbnail made on the image workers as at store time, until every
// thumbnail is on disk. Prints the elapsed milliseconds.
//   store_files <file>...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "image_routes.hpp"
#include "process.posix.hpp"
#include "store/images.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: store_files <file>...\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "brushloom-store-files-XXXXXX").string();
  const fs::path root = mkdtemp(pattern.data());
  brushloom::AppPaths paths;
  paths.data_dir = root / "data";
  paths.pictures_dir = root / "Pictures";
  int status = 0;
  {
    // As many workers as the app starts on this machine.
    brushloom::ImageRouteWorkers workers(paths, std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
    const auto started = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::condition_variable done;
    int answered = 0;
    for (int i = 1; i < argc; ++i) {
      brushloom::UniqueFd fd(::open(argv[i], O_RDONLY | O_CLOEXEC));
      struct stat info {};
      if (!fd || ::fstat(fd.get(), &info) != 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 1;
      }
      brushloom::StoreImageRequest request;
      request.source = "upload";
      auto stored = brushloom::store_image_stream(paths, request, static_cast<std::uint64_t>(info.st_size),
                                                  [&](char* buffer, std::size_t size) {
                                                    return static_cast<std::ptrdiff_t>(::read(fd.get(), buffer, size));
                                                  });
      if (!stored) {
        std::fprintf(stderr, "%s: %s\n", argv[i], stored.error().text().c_str());
        return 1;
      }
      // Its tile asks for the thumbnail as soon as it is stored.
      workers.submit(std::string(brushloom::kThumbnailsPathPrefix) + stored->id, [&](brushloom::FileAnswer answer) {
        std::lock_guard lock(mutex);
        if (answer.status != 200) status = 1;
        ++answered;
        done.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return answered == argc - 1; });
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.1f\n", elapsed);
  }
  fs::remove_all(root);
  return status;
}
