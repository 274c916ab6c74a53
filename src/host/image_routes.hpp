#pragma once
// Stored images and their thumbnails on the app's own scheme, by image id:
//   /__images__/<percent-encoded id>      the file the `images` row names, as stored
//   /__thumbnails__/<percent-encoded id>  its thumbnail, made on first request
// The id only ever selects a row; nothing from the address becomes a path.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.posix.hpp"
#include "store/app_paths.hpp"

namespace brushloom {

inline constexpr std::string_view kImagesPathPrefix = "/__images__/";
inline constexpr std::string_view kThumbnailsPathPrefix = "/__thumbnails__/";
// Ids are content digests, and a thumbnail of a new recipe answers the same bytes-for-id
// promise, so answers may be kept for good.
inline constexpr const char* kImageCacheControl = "public, max-age=31536000, immutable";

enum class ImageRouteKind { Image, Thumbnail };
struct ImageRoute {
  ImageRouteKind kind;
  std::string id;
};

// Whether `path` lies under one of the two reserved prefixes.
bool is_image_route(std::string_view path);
// The route and the decoded id; nullopt for other paths and for an id that is empty, badly
// escaped, holds a NUL or spans more than one path segment.
std::optional<ImageRoute> parse_image_route(std::string_view path);

// What an image address answers: 200 with an open regular file to stream from its start, or
// an error status with no file.
struct FileAnswer {
  int status = 404;
  std::string media_type;
  UniqueFd file;
  std::uint64_t size = 0;
};

// Blocking: looks up the row, opens the file, makes a missing thumbnail.
FileAnswer answer_image_route(const AppPaths& paths, std::string_view path);

// Which waiting work a free worker takes first. A thumbnail asked for plainly is one the page
// shows now (its first screen, a composer tile); one asked for with `?ahead` is for rows
// mounted beyond the viewport. Order: shown thumbnails (each a small job, and the screen is
// empty until they come), full images (a viewer waits on one picture), thumbnails ahead of the
// viewport, then thumbnails made ahead of any request (stored pictures, newest first).
enum class ImageJobClass { ShownThumbnail, Image, AheadThumbnail, Prepared };
inline constexpr std::size_t kImageJobClasses = 4;

// The class of a request by its address ("/__thumbnails__/<id>?ahead"): the query only ranks it.
ImageJobClass image_job_class(std::string_view path_and_query);

// The class a free worker takes from, given how many jobs wait in each; nullopt when none waits.
std::optional<ImageJobClass> next_image_job(const std::array<std::size_t, kImageJobClasses>& waiting);

// Answers image addresses on worker threads in the order above. A request for a thumbnail that
// a worker is making already waits aside for it, so the other workers go on with other pictures
// (a freshly stored picture is often made ahead and asked for by its tile at the same moment).
// Pending requests are dropped unanswered when the workers go, which happens only as the app ends.
class ImageRouteWorkers {
 public:
  ImageRouteWorkers(AppPaths paths, unsigned threads);
  ~ImageRouteWorkers();
  ImageRouteWorkers(const ImageRouteWorkers&) = delete;
  ImageRouteWorkers& operator=(const ImageRouteWorkers&) = delete;

  // `path` may carry the address's query, which ranks the request. `done` runs once, on a
  // worker thread.
  void submit(std::string path, std::function<void(FileAnswer)> done);
  // Makes the thumbnail of a newly stored image ahead of its first request, when no request
  // waits: the newest first, so the pictures a fresh card shows come first.
  void prepare_thumbnail(std::string id);

 private:
  struct Job {
    std::string path;
    std::function<void(FileAnswer)> done;
  };
  void work();

  const AppPaths paths_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Requests by class (the Prepared slot stays empty: those are ids, in `prepared_`).
  std::array<std::deque<Job>, kImageJobClasses> requests_;
  std::deque<std::string> prepared_;  // ids, newest at the front
  std::set<std::string, std::less<>> making_;   // thumbnails a worker is making now, by image id
  std::multimap<std::string, Job> parked_;      // requests waiting for one of those, by image id
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brushloom
