#pragma once
// Error kinds and records shared by the storage and image modules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brushloom {

struct StorageError {
  enum class Kind { Database, Io, Json, PathUnavailable };
  Kind kind;
  std::string detail;

  static StorageError database(std::string detail) { return {Kind::Database, std::move(detail)}; }
  static StorageError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static StorageError json(std::string detail) { return {Kind::Json, std::move(detail)}; }
  static StorageError path_unavailable(std::string detail) { return {Kind::PathUnavailable, std::move(detail)}; }

  // The text the page receives: prefix followed by the detail.
  std::string text() const;
};

// The error kind of the image commands. `Storage` carries a storage error whose own text is
// passed on unchanged.
struct ImageError {
  enum class Kind {
    Storage, Database, Io, Base64, UnsupportedDataUrl, NotFound, PathUnavailable, TooLarge, UnsupportedImage, Incomplete
  };
  Kind kind;
  std::string detail;

  static ImageError storage(const StorageError& error) { return {Kind::Storage, error.text()}; }
  static ImageError database(std::string detail) { return {Kind::Database, std::move(detail)}; }
  static ImageError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static ImageError base64(std::string detail) { return {Kind::Base64, std::move(detail)}; }
  static ImageError unsupported_data_url() { return {Kind::UnsupportedDataUrl, {}}; }
  static ImageError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static ImageError path_unavailable(std::string detail) { return {Kind::PathUnavailable, std::move(detail)}; }
  static ImageError too_large(std::string detail) { return {Kind::TooLarge, std::move(detail)}; }
  // Picture bytes sent as they are: not one of the four formats by their first bytes, or fewer
  // bytes than announced.
  static ImageError unsupported_image() { return {Kind::UnsupportedImage, {}}; }
  static ImageError incomplete(std::string detail) { return {Kind::Incomplete, std::move(detail)}; }

  // The text the page receives.
  std::string text() const;
};

// One row of `images` as the page sees it.
struct StoredImage {
  std::string id;
  std::string file_path;
  std::string source;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::string mime_type;
  std::int64_t created_at = 0;

  bool operator==(const StoredImage&) const = default;
  // JSON object with the members in record order: id, filePath, source, width, height,
  // mimeType, createdAt.
  std::string to_json_text() const;
};

// The argument of the image store. `data_url` is borrowed from the caller's argument value so
// that a payload of hundreds of megabytes is never copied; it must outlive the store call.
struct StoreImageRequest {
  std::string_view data_url;
  std::string source;
  std::optional<std::string> directory;
  std::optional<std::string> image_id;
  std::optional<std::string> task_id;
  std::optional<std::uint32_t> index;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
};

}  // namespace brushloom
