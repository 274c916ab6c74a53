// Pictures and history that leave the machine: downloads with their metadata written in, and
// the history exported to and imported from an archive the user picks in a native dialog.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "commands.hpp"
#include "downloads.hpp"
#include "process.posix.hpp"
#include "store/images.hpp"
#include "transfer/history_archive.hpp"
#include "transfer/picture_download.hpp"

namespace brushloom {
namespace {

using nlohmann::json;

ArgCheck expect_boolean() {
  return [](const json& value) -> std::optional<std::string> {
    if (value.is_boolean()) return std::nullopt;
    return "invalid type: " + describe_json_value(value) + ", expected a boolean";
  };
}

ArgCheck expect_optional_string() {
  return [](const json& value) -> std::optional<std::string> {
    if (value.is_null() || value.is_string()) return std::nullopt;
    return "invalid type: " + describe_json_value(value) + ", expected a string or null";
  };
}

// Writes all of `bytes` into the file just reserved at `path`; removes it on failure.
std::optional<std::string> fill_reserved_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  int error = fd < 0 ? errno : 0;
  for (std::size_t written = 0; !error && written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else written += static_cast<std::size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0 && !error) error = errno;
  if (!error) return std::nullopt;
  ::unlink(path.c_str());
  return std::generic_category().message(error);
}

// Saves a stored picture into the Downloads folder under a new name, with the task's prompt and
// parameters written in when `withMetadata` is set. Reads and writes the whole picture: on a worker.
CommandReply save_image_download(CommandContext& ctx, const json& args) {
  if (!ctx.paths.downloads_dir) return CommandReply::error("the Downloads folder is unknown");
  PictureDownloadRequest request;
  request.image_id = text_arg(args, "imageId");
  if (const json& task = args.at("taskId"); task.is_string()) request.task_id = task.get<std::string>();
  request.with_metadata = args.at("withMetadata").get<bool>();
  auto picture = prepare_picture_download(ctx.paths, request);
  if (!picture) return CommandReply::error(picture.error());
  const auto path =
      reserve_download_path(*ctx.paths.downloads_dir, text_arg(args, "fileStem") + "." + picture->extension);
  if (!path) return CommandReply::error("cannot create a file in " + lossy_utf8(ctx.paths.downloads_dir->native()));
  if (auto failure = fill_reserved_file(*path, picture->bytes)) return CommandReply::error(*failure);
  json answer = {{"path", lossy_utf8(path->native())},
                 {"fileName", lossy_utf8(path->filename().native())},
                 {"metadataWritten", picture->metadata_written}};
  if (!picture->metadata_note.empty()) answer["metadataNote"] = lossy_utf8(picture->metadata_note);
  return CommandReply::value(answer);
}

// null, or a list of task ids.
ArgCheck expect_optional_task_ids() {
  return [](const json& value) -> std::optional<std::string> {
    if (value.is_null()) return std::nullopt;
    if (value.is_array()) {
      for (const json& id : value) {
        if (!id.is_string()) return "invalid type: " + describe_json_value(id) + ", expected a task id";
      }
      return std::nullopt;
    }
    return "invalid type: " + describe_json_value(value) + ", expected a sequence of task ids or null";
  };
}

// "brushloom-history-2025-03-14.zip", in local time.
std::string default_archive_name() {
  const time_t now = time(nullptr);
  struct tm local {};
  char date[16] = "";
  if (localtime_r(&now, &local)) std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return std::string("brushloom-history-") + date + ".zip";
}

constexpr const char* kTransferBusyText = "另一个导入或导出正在进行";

CommandReply transfer_failure(const TransferError& error) {
  if (error.kind == TransferError::Kind::Cancelled) return CommandReply::value({{"cancelled", true}});
  return CommandReply::error(error.text);
}

// Asks for a file on the UI thread, then runs `work` with its path on a worker. The transfer's
// slot is held from the dialog on, so a second export or import cannot start meanwhile, and given
// back before the answer goes out.
void run_with_chosen_file(CommandContext& ctx, const char* kind, std::optional<std::string> suggested_name,
                          std::function<CommandReply(const std::string& path)> work, Completion done) {
  HostServices* services = ctx.services;
  if (!services) {
    done(CommandReply::error("file dialogs unavailable"));
    return;
  }
  auto slot = std::make_shared<TransferSlot>(*ctx.transfer, kind);
  if (!slot->held()) {
    done(CommandReply::error(kTransferBusyText));
    return;
  }
  auto chosen = [services, slot, work = std::move(work), done](std::optional<std::string> path) mutable {
    if (!path) {
      slot->release();
      done(CommandReply::null());
      return;
    }
    try {
      services->run_blocking([slot, work, done, path = std::move(*path)]() {
        // Tens of gigabytes hashed and copied: the window keeps painting before this moves on.
        yield_cores_to_window();
        CommandReply reply = CommandReply::error("internal error");
        try {
          reply = work(path);
        } catch (const std::exception& e) {
          reply = CommandReply::error(std::string("internal error: ") + e.what());
        } catch (...) {
        }
        slot->release();
        done(std::move(reply));
      });
    } catch (...) {
      slot->release();
      done(CommandReply::error("worker unavailable"));
    }
  };
  services->post_to_ui([services, suggested_name = std::move(suggested_name), chosen = std::move(chosen)]() mutable {
    if (suggested_name) services->pick_save_file(std::move(*suggested_name), std::move(chosen));
    else services->pick_archive_file(std::move(chosen));
  });
}

void export_history_command(CommandContext& ctx, const json& args, Completion done) {
  std::optional<std::vector<std::string>> task_ids;
  if (const json& ids = args.at("taskIds"); ids.is_array()) task_ids = ids.get<std::vector<std::string>>();
  auto work = [paths = ctx.paths, transfer = ctx.transfer, task_ids = std::move(task_ids)](const std::string& path) {
    auto summary = export_history(paths, {task_ids, path}, *transfer);
    if (!summary) return transfer_failure(summary.error());
    return CommandReply::value({{"path", lossy_utf8(path)},
                                {"fileName", lossy_utf8(std::filesystem::path(path).filename().native())},
                                {"tasks", summary->tasks},
                                {"images", summary->images},
                                {"skippedImages", summary->skipped_images},
                                {"bytes", summary->bytes}});
  };
  run_with_chosen_file(ctx, "export", default_archive_name(), std::move(work), std::move(done));
}

void import_history_command(CommandContext& ctx, const json&, Completion done) {
  auto work = [paths = ctx.paths, transfer = ctx.transfer, task_list = ctx.task_list](const std::string& path) {
    auto summary = import_history(paths, path, *transfer);
    // A list read ahead before the import no longer matches the table.
    task_list->invalidate();
    if (!summary) return transfer_failure(summary.error());
    return CommandReply::value({{"tasksAdded", summary->tasks_added},
                                {"tasksSkipped", summary->tasks_skipped},
                                {"imagesAdded", summary->images_added},
                                {"imagesPresent", summary->images_present},
                                // The page takes in just these, a part at a time, not the whole list again.
                                {"taskIds", summary->added_task_ids}});
  };
  run_with_chosen_file(ctx, "import", std::nullopt, std::move(work), std::move(done));
}

}  // namespace

void register_transfer_commands(CommandTable& table) {
  table.add({"save_image_download",
             {{"imageId", expect_string()},
              {"taskId", expect_optional_string()},
              {"fileStem", expect_string()},
              {"withMetadata", expect_boolean()}},
             RunOn::Worker,
             save_image_download,
             {}});
  // The dialog opens on the UI thread; the archive is written or read on a worker, and the page
  // follows it through the progress call below while the window goes on painting.
  table.add({"export_history", {{"taskIds", expect_optional_task_ids()}}, RunOn::AsyncWorker, {}, export_history_command});
  table.add({"import_history", {}, RunOn::AsyncWorker, {}, import_history_command});
  table.add({"get_history_transfer_progress", {}, RunOn::UiThread,
             [](CommandContext& ctx, const json&) {
               const TransferProgress::Snapshot now = ctx.transfer->snapshot();
               return CommandReply::value({{"active", now.active},
                                           {"kind", now.kind},
                                           {"phase", now.phase},
                                           {"done", now.done},
                                           {"total", now.total}});
             },
             {}});
  table.add({"cancel_history_transfer", {}, RunOn::UiThread,
             [](CommandContext& ctx, const json&) { return CommandReply::value(ctx.transfer->request_cancel()); }, {}});
}

}  // namespace brushloom
