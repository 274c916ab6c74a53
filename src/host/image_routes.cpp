/*
 * Answers image and thumbnail addresses with an open file or an error status, on a set of worker
 * threads. A request is ranked by its address and queued under one mutex; a worker takes the best
 * class, decodes the id, looks the image up and hands the result to the request's callback. The
 * workers share a record of the thumbnails being made, so a second request for one of them is set
 * aside and answered by the worker that finishes it. File work and callbacks run without the mutex
 * held.
 */
#include "image_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imaging/thumbnails.hpp"
#include "store/images.hpp"
#include "store/storage.hpp"

namespace brushloom {
namespace {

// The digit's value, 0 to 15, in either letter case; -1 marks a bad escape for decode_segment.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one path segment; nullopt for a bad escape, a NUL or a "/".
std::optional<std::string> decode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '/') return std::nullopt;
    if (c == '%') {
      // Both digits must lie inside the text: in "%4" i + 2 is 2, not below the size of 2, so it
      // is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so "%00" is refused as well as a raw NUL.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

FileAnswer status_only(int status) {
  FileAnswer answer;
  answer.status = status;
  answer.media_type = "text/plain";
  return answer;
}

// The file at `path` when it is a regular file, opened for reading from its start.
FileAnswer open_regular_file(const std::string& path, std::string media_type) {
  // open() reads a C string and would stop at the NUL, naming a shorter path than the stored one.
  if (path.find('\0') != std::string::npos) return status_only(404);
  // Non-blocking, so that a FIFO cannot stall a worker; only regular files are answered.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  // fstat asks the open descriptor, not the path, so the type and size belong to the file that is
  // answered even if the path is replaced meanwhile.
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return status_only(404);
  FileAnswer answer;
  answer.status = 200;
  answer.media_type = std::move(media_type);
  answer.file = std::move(fd);
  answer.size = static_cast<std::uint64_t>(info.st_size);
  return answer;
}

FileAnswer answer_image(const AppPaths& paths, const std::string& id) {
  auto db = open_db(paths);
  if (!db) return status_only(500);
  auto image = get_image_with_conn(*db, id);
  // Two layers of result: a failed read is a 500, while a read that worked but found no such image
  // is the 404 below.
  if (!image) return status_only(500);
  if (!*image) return status_only(404);
  return open_regular_file((*image)->file_path, (*image)->mime_type);
}

FileAnswer answer_thumbnail(const AppPaths& paths, const std::string& id) {
  auto thumbnail = imaging::ensure_thumbnail(paths, id);
  // Only a storage failure counts as the host's own error; other reasons for having no thumbnail
  // answer 404.
  if (!thumbnail) return status_only(thumbnail.error().kind == imaging::ThumbnailFailure::Storage ? 500 : 404);
  return open_regular_file(thumbnail->file.native(), thumbnail->media_type);
}

}  // namespace

bool is_image_route(std::string_view path) {
  return path.starts_with(kImagesPathPrefix) || path.starts_with(kThumbnailsPathPrefix);
}

std::optional<ImageRoute> parse_image_route(std::string_view path) {
  ImageRoute route;
  if (path.starts_with(kImagesPathPrefix)) {
    route.kind = ImageRouteKind::Image;
    path.remove_prefix(kImagesPathPrefix.size());
  } else if (path.starts_with(kThumbnailsPathPrefix)) {
    route.kind = ImageRouteKind::Thumbnail;
    path.remove_prefix(kThumbnailsPathPrefix.size());
  } else {
    return std::nullopt;
  }
  // What is left after the prefix is the id: "/__images__/a%20b" gives "a b", and a bare prefix
  // gives an empty id, which is refused.
  auto id = decode_segment(path);
  if (!id || id->empty()) return std::nullopt;
  route.id = std::move(*id);
  return route;
}

FileAnswer answer_image_route(const AppPaths& paths, std::string_view path) {
  // A query only ranks the request.
  const auto route = parse_image_route(path.substr(0, path.find('?')));
  if (!route) return status_only(404);
  return route->kind == ImageRouteKind::Image ? answer_image(paths, route->id) : answer_thumbnail(paths, route->id);
}

ImageJobClass image_job_class(std::string_view path_and_query) {
  // Without a "?" `mark` is npos, and substr then keeps the whole address as the path.
  const std::size_t mark = path_and_query.find('?');
  const std::string_view path = path_and_query.substr(0, mark);
  // Anything outside the thumbnail prefix ranks here, even an address that will end in a 404.
  if (!path.starts_with(kThumbnailsPathPrefix)) return ImageJobClass::Image;
  if (mark == std::string_view::npos) return ImageJobClass::ShownThumbnail;
  std::string_view query = path_and_query.substr(mark + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // The whole key must match: "x=1&ahead" ranks as ahead, "aheadx" does not.
    if (part == "ahead" || part.starts_with("ahead=")) return ImageJobClass::AheadThumbnail;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return ImageJobClass::ShownThumbnail;
}

// The enum's order is the priority, so reordering its values changes the scheduling: counts {0, 2,
// 5, 1} pick index 1, Image.
std::optional<ImageJobClass> next_image_job(const std::array<std::size_t, kImageJobClasses>& waiting) {
  for (std::size_t i = 0; i < kImageJobClasses; ++i) {
    if (waiting[i] > 0) return static_cast<ImageJobClass>(i);
  }
  return std::nullopt;
}

ImageRouteWorkers::ImageRouteWorkers(AppPaths paths, unsigned threads) : paths_(std::move(paths)) {
  // With no thread at all, submitted requests would wait for ever.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ImageRouteWorkers::~ImageRouteWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Workers finish the job in hand before they see `stopping_`; with `parked_` emptied, they
    // find no set-aside requests to answer afterwards.
    for (auto& queue : requests_) queue.clear();
    prepared_.clear();
    parked_.clear();
  }
  wake_.notify_all();
  // The threads use the members of this object, so they must have ended before those are
  // destroyed.
  for (std::thread& thread : threads_) thread.join();
}

void ImageRouteWorkers::submit(std::string path, std::function<void(FileAnswer)> done) {
  {
    std::lock_guard lock(mutex_);
    // The class is worked out before the next line moves `path` away.
    auto& queue = requests_[static_cast<std::size_t>(image_job_class(path))];
    queue.push_back(Job{std::move(path), std::move(done)});
  }
  wake_.notify_one();
}

void ImageRouteWorkers::prepare_thumbnail(std::string id) {
  {
    std::lock_guard lock(mutex_);
    // Bounded: a burst of stores far beyond a screenful only needs its newest made ahead.
    constexpr std::size_t kMaxPrepared = 256;
    prepared_.push_front(std::move(id));
    // New ids enter at the front, so the back holds the oldest. A dropped id loses only its head
    // start: its thumbnail is made on first request.
    if (prepared_.size() > kMaxPrepared) prepared_.pop_back();
  }
  wake_.notify_one();
}

void ImageRouteWorkers::work() {
  // Thumbnails of a dozen dropped photos keep every core busy for a second; the page that shows
  // them must still get its frames on time.
  yield_cores_to_window();
  // An exception leaving a thread's function would end the process, so it becomes a 500 here.
  const auto answer_safely = [this](const std::string& path) {
    try {
      return answer_image_route(paths_, path);
    } catch (...) {
      return status_only(500);
    }
  };
  for (;;) {
    std::optional<Job> job;
    std::string making;  // the thumbnail this worker makes, by image id; empty for a full image
    {
      std::unique_lock lock(mutex_);
      const auto waiting = [&] {
        std::array<std::size_t, kImageJobClasses> counts{};
        for (std::size_t i = 0; i < kImageJobClasses; ++i) counts[i] = requests_[i].size();
        counts[static_cast<std::size_t>(ImageJobClass::Prepared)] = prepared_.size();
        return counts;
      };
      // Ends with a request in `job`, an id in `making`, or both for a requested thumbnail.
      // Skipped ids and parked requests go round again.
      while (!job && making.empty()) {
        std::optional<ImageJobClass> next;
        // The predicate also sets `next`, under the lock, so it holds a class whenever the wait
        // ends without `stopping_`.
        wake_.wait(lock, [&] { return stopping_ || (next = next_image_job(waiting())).has_value(); });
        if (stopping_) return;
        if (*next == ImageJobClass::Prepared) {
          std::string id = std::move(prepared_.front());
          prepared_.pop_front();
          // Being made for a request already.
          if (!making_.contains(id)) making = std::move(id);
          continue;
        }
        auto& queue = requests_[static_cast<std::size_t>(*next)];
        Job taken = std::move(queue.front());
        queue.pop_front();
        // The decoded id is the key, so "a" and "%61" count as the same thumbnail.
        const auto route = parse_image_route(std::string_view(taken.path).substr(0, taken.path.find('?')));
        if (route && route->kind == ImageRouteKind::Thumbnail) {
          if (making_.contains(route->id)) {
            parked_.emplace(route->id, std::move(taken));
            continue;
          }
          making = route->id;
        }
        job = std::move(taken);
      }
      // Still under the lock that found the id absent, so two workers cannot claim the same
      // thumbnail.
      if (!making.empty()) making_.insert(making);
    }

    FileAnswer answer;
    if (job) {
      answer = answer_safely(job->path);
    } else {
      try {
        (void)imaging::ensure_thumbnail(paths_, making);
      } catch (...) {
        // Made ahead only: a request that waited for it tries again below.
      }
    }
    std::vector<Job> waited;
    if (!making.empty()) {
      // Removing the id and collecting its parked requests must be one locked step. Otherwise a
      // request could park between the two, with no worker left to answer it.
      std::lock_guard lock(mutex_);
      making_.erase(making);
      const auto [from, to] = parked_.equal_range(making);
      for (auto at = from; at != to; ++at) waited.push_back(std::move(at->second));
      parked_.erase(from, to);
    }
    // Called without the mutex, so a callback may submit another request without deadlock.
    if (job) job->done(std::move(answer));
    // The thumbnail is on record now: each answer only opens its file.
    for (Job& parked : waited) parked.done(answer_safely(parked.path));
  }
}

}  // namespace brushloom
