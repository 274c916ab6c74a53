#pragma once
// The image store: image files in a folder on disk, one `images` row per file, and the data
// URLs the page hands over and reads back.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_paths.hpp"
#include "store/models.hpp"
#include "store/result.hpp"
#include "store/storage.hpp"

namespace brushloom {

inline constexpr const char* kImageDirectorySettingKey = "imageDirectory";
inline constexpr const char* kDefaultImageFolderName = "Brushloom Studio";

struct ParsedDataUrl {
  std::string mime_type;       // the declared type, ASCII lower case
  std::string_view extension;  // "png", "jpg", "gif" or "webp"
  std::string bytes;           // the decoded payload
};

// "data:" + type + ";base64," + payload. The header is compared exactly, the declared type
// case-insensitively against the five supported types; white space in the payload is ignored
// and the payload must be strict standard Base64.
Result<ParsedDataUrl, ImageError> parse_image_data_url(std::string_view data_url);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string hash_bytes(std::string_view bytes);

// A file-name piece made of ASCII letters, digits, "_" and "-" only: every other character
// becomes "-", "-" is stripped from both ends, the result is cut to `max_length` characters,
// and `fallback` stands in for an empty result. Page-supplied ids pass through this before
// they reach a file name, so they can never name another folder.
std::string safe_token(std::optional<std::string_view> text, std::string_view fallback, std::size_t max_length);

// The media type `read_image_data_url` uses for a file: from its extension, "image/png" when
// there is none or it is not known.
std::string_view mime_type_for_path(std::string_view file_path);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The Pictures folder joined with "Brushloom Studio".
Result<std::filesystem::path, ImageError> default_image_directory_path(const AppPaths& paths);

Result<std::optional<StoredImage>, StorageError> get_image_with_conn(Db& db, std::string_view id);
// Newest `createdAt` first.
Result<std::vector<StoredImage>, StorageError> get_all_images_with_conn(Db& db);

// The command bodies.
Result<StoredImage, ImageError> store_image_from_data_url(const AppPaths& paths, const StoreImageRequest& request);
Result<std::optional<StoredImage>, ImageError> get_image(const AppPaths& paths, std::string_view id);
Result<std::vector<StoredImage>, ImageError> get_all_images(const AppPaths& paths);
Result<std::vector<std::string>, ImageError> get_all_image_ids(const AppPaths& paths);
// Any readable regular file, whether or not the store wrote it.
Result<std::string, ImageError> read_image_data_url(std::string_view file_path);
// The same data URL already written as a JSON string, so the bridge can answer it without
// copying and escaping tens of megabytes again.
Result<std::string, ImageError> read_image_data_url_json(std::string_view file_path);
Result<Ok, ImageError> delete_image(const AppPaths& paths, std::string_view id);
Result<Ok, ImageError> clear_images(const AppPaths& paths);
Result<std::string, ImageError> get_default_image_directory(const AppPaths& paths);
Result<Ok, ImageError> set_image_directory(const AppPaths& paths, std::string_view directory);

}  // namespace brushloom
