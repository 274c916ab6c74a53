#pragma once
// The whole task history for the page, in pieces, on the app's own scheme:
//   GET /__history__/tasks?token=…
// The answer is one zlib stream (application/zlib) of lines of UTF-8 text, flushed after each
// line: each line but the last a JSON array of task documents (newest first, in the form
// get_all_tasks answers), the last {"end":N} with the number of documents sent. A read that fails
// ends with {"error":"…"} instead. Every document comes from one read (one statement, or the list
// read ahead at start while no task was written since), so the pieces add up to one consistent
// snapshot. An answer without its end line was cut short, and is never
// the whole history.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "process.posix.hpp"
#include "store/app_paths.hpp"
#include "task_list_prefetch.hpp"

namespace brushloom {

inline constexpr std::string_view kTaskHistoryPath = "/__history__/tasks";
// Compressed: the documents are repetitive JSON, and the bytes through the app's scheme are what
// the page waits for.
inline constexpr const char* kTaskHistoryMediaType = "application/zlib";

// A piece is cut once it holds this many bytes (before compression): small enough for the page to
// parse one between two frames, large enough that the count of pieces stays in the hundreds at
// 25,000 tasks.
inline constexpr std::size_t kHistoryPieceBytes = std::size_t{256} << 10;

// Writes the history into `out`, a connected stream socket. Blocking: run it on a worker. Returns
// once the end line was written, or as soon as the reader has gone. Rows are read into memory as
// fast as they come and sent as the socket takes them, so the read never waits on the page.
void write_task_history(const AppPaths& paths, TaskListPrefetch& prefetched, int out,
                        std::size_t piece_bytes = kHistoryPieceBytes);

// A socket pair whose writing end `run_blocking` hands to write_task_history on a worker; answers
// the reading end, or an empty descriptor when no socket could be made.
UniqueFd open_task_history(const AppPaths& paths, std::shared_ptr<TaskListPrefetch> prefetched,
                           const std::function<void(std::function<void()>)>& run_blocking);

}  // namespace brushloom
