#pragma once
// The bytes of a stored picture as a download takes them: with the metadata of the task that
// made it written in when asked for. The stored file itself is never changed: its id is its
// content's hash.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/app_paths.hpp"
#include "store/result.hpp"
#include "store/storage.hpp"

namespace brushloom {

// The version the app reports in pictures and archives it writes.
std::string_view transfer_app_version();

// The extension a picture of `mime_type` is saved under: "png", "jpeg", "gif" or "webp"; empty
// for other types.
std::string_view picture_extension(std::string_view mime_type);

struct PictureDownloadRequest {
  std::string image_id;
  std::optional<std::string> task_id;  // the task the picture is shown with
  bool with_metadata = true;
};

struct DownloadPicture {
  std::string bytes;
  std::string extension;  // as picture_extension
  bool metadata_written = false;
  std::string metadata_note;  // why nothing was written in, when it was asked for and not written
};

// One stored task document, parsed; nullopt when there is no task of that id.
Result<std::optional<nlohmann::json>, StorageError> get_task_document(Db& db, std::string_view id);

// Metadata goes in only for an output of the named task (see picture_metadata_for) in a format
// that can carry it; otherwise, or when writing it fails, the stored bytes come as they are and
// `metadata_note` says why. Fails when the picture's record or file is gone.
Result<DownloadPicture, std::string> prepare_picture_download(const AppPaths& paths, const PictureDownloadRequest& request);

}  // namespace brushloom
