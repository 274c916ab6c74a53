/*
 * Turns the error kinds and the image record into the text the page receives. Both error types map
 * a kind to a fixed prefix followed by the detail, while kinds with a complete message of their
 * own ignore the detail. The image record is built as an ordered JSON object and dumped in one
 * step.
 */
#include "store/models.hpp"

#include <nlohmann/json.hpp>

namespace brushloom {

std::string StorageError::text() const {
  switch (kind) {
    case Kind::Database: return "database error: " + detail;
    case Kind::Io: return "io error: " + detail;
    case Kind::Json: return "json error: " + detail;
    case Kind::PathUnavailable: return "path unavailable: " + detail;
  }
  return detail;
}

std::string ImageError::text() const {
  switch (kind) {
    // ImageError::storage() has already put the prefix into the detail; another one here would
    // read "io error: io error: ...".
    case Kind::Storage: return detail;
    case Kind::Database: return "database error: " + detail;
    case Kind::Io: return "io error: " + detail;
    case Kind::Base64: return "base64 error: " + detail;
    case Kind::UnsupportedDataUrl: return "unsupported image data URL";
    case Kind::NotFound: return "image not found: " + detail;
    case Kind::PathUnavailable: return "path unavailable: " + detail;
    case Kind::TooLarge: return "image too large: " + detail;
    case Kind::UnsupportedImage: return "unsupported image: not a PNG, JPEG, WebP or GIF";
    case Kind::Incomplete: return "image incomplete: " + detail;
  }
  return detail;
}

std::string StoredImage::to_json_text() const {
  // An absent size becomes JSON null, so the member is present either way.
  const auto optional_int = [](const std::optional<std::int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  const nlohmann::ordered_json record = {
      {"id", id},
      {"filePath", file_path},
      {"source", source},
      {"width", optional_int(width)},
      {"height", optional_int(height)},
      {"mimeType", mime_type},
      {"createdAt", created_at},
  };
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brushloom
