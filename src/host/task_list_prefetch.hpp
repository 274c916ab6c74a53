#pragma once
// The whole task list, read once ahead of the page's first request for it. The page asks for it
// only after its first screen is up; starting the read with the host takes the read (a third of a
// second at 25,000 tasks) off that path. A task written after the read began makes the prefetched
// list stale, and it is then dropped rather than served.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/app_paths.hpp"
#include "store/result.hpp"
#include "store/storage.hpp"

namespace brushloom {

// The stored task documents, newest first, each in the form the page gets it.
using TaskDocuments = std::vector<std::string>;

class TaskListPrefetch {
 public:
  using Read = std::function<Result<TaskDocuments, StorageError>()>;

  // Runs `read` now, on the calling thread (the host calls it on a worker). Only the first call
  // reads; later ones do nothing.
  void fill(const Read& read);

  // The prefetched list, once: waits while the read runs. nullopt when nothing was prefetched, it
  // was taken already, the read failed, or a task was written since the read began.
  std::optional<TaskDocuments> take();

  // Every task write calls this after it was tried, successful or not: the prefetched list is dropped
  // either way rather than guessing what a failed write left in the table.
  void invalidate();

 private:
  enum class State { Empty, Reading, Ready, Spent };
  std::mutex mutex_;
  std::condition_variable ready_;
  State state_ = State::Empty;
  std::uint64_t writes_ = 0;
  std::uint64_t writes_at_read_ = 0;
  std::optional<TaskDocuments> documents_;
};

}  // namespace brushloom
