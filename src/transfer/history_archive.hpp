#pragma once
// The history as one zip archive that can leave the machine and come back:
//   history.json         {"formatVersion":1,"appVersion":...,"exportedAt":...,"images":[records],"tasks":[documents]}
//   images/<id>.<ext>    each picture's stored bytes; <id> is their SHA-256, <ext> png, jpg, gif or webp
// Entries are stored, not compressed (pictures are compressed already), and written as a stream:
// no picture and no task list is ever held whole. Import checks every entry before it is kept,
// and adds what is new in one transaction.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/app_paths.hpp"
#include "store/result.hpp"
#include "transfer/transfer_progress.hpp"

namespace brushloom {

inline constexpr int kHistoryArchiveFormatVersion = 1;
inline constexpr const char* kHistoryEntryName = "history.json";
// A picture the app could not show either (the page reads at most 384 MiB files).
inline constexpr std::uint64_t kMaxArchivedPictureBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kMaxHistoryEntryBytes = std::uint64_t{2} << 30;
// More entries than a history of hundreds of thousands of pictures has.
inline constexpr std::uint64_t kMaxArchiveEntries = 2'000'000;

// Why a transfer did not complete. `text` is what the page shows.
struct TransferError {
  enum class Kind { Cancelled, Refused, Failed };
  Kind kind;
  std::string text;
};

struct HistoryExportRequest {
  // nullopt: every task and every stored picture; else these tasks and the pictures they name.
  std::optional<std::vector<std::string>> task_ids;
  std::filesystem::path target;
};

struct HistoryExportSummary {
  std::uint64_t tasks = 0;
  std::uint64_t images = 0;
  // Pictures a task names that are gone from the store, or whose id is not their content's hash:
  // left out, since no import could take them.
  std::uint64_t skipped_images = 0;
  std::uint64_t bytes = 0;  // the archive's size
};

// Writes the archive to `target`, replacing what is there only once it is complete: a cancelled
// or failed export leaves no file behind and any earlier file as it was.
Result<HistoryExportSummary, TransferError> export_history(const AppPaths& paths, const HistoryExportRequest& request,
                                                           TransferProgress& progress);

struct HistoryImportSummary {
  std::uint64_t tasks_added = 0;
  std::uint64_t tasks_skipped = 0;  // an id already stored: kept as it is
  std::uint64_t images_added = 0;
  std::uint64_t images_present = 0;  // already stored: not written again
  std::vector<std::string> added_task_ids;  // the tasks written, in the archive's order
};

// Checks names, sizes, links, the JSON and every task before anything is written, and every
// picture's hash before it is kept; a refused, cancelled or failed import leaves the store as it was.
Result<HistoryImportSummary, TransferError> import_history(const AppPaths& paths, const std::filesystem::path& archive,
                                                           TransferProgress& progress);

}  // namespace brushloom
