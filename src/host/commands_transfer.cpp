// Pictures and history that leave the machine: downloads with their metadata written in.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "commands.hpp"
#include "downloads.hpp"
#include "store/images.hpp"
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
}

}  // namespace brushloom
