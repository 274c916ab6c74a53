#pragma once
// The names a history archive may hold, and the picture types it carries.
#include <optional>
#include <string>
#include <string_view>

namespace brushloom {

// 64 lower-case hexadecimal digits: a SHA-256, as the store names pictures.
inline bool is_content_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The extension a picture of `mime_type` has in the archive: the store's own ("png", "jpg",
// "gif", "webp"); empty for other types.
inline std::string_view archive_extension_of(std::string_view mime_type) {
  if (mime_type == "image/png") return "png";
  if (mime_type == "image/jpeg" || mime_type == "image/jpg") return "jpg";
  if (mime_type == "image/gif") return "gif";
  if (mime_type == "image/webp") return "webp";
  return {};
}

inline std::string picture_entry_name(std::string_view id, std::string_view extension) {
  std::string name = "images/";
  name.append(id).append(".").append(extension);
  return name;
}

struct PictureEntryName {
  std::string id;
  std::string extension;
};

// "images/<content id>.<png|jpg|gif|webp>" exactly; nullopt for any other name.
inline std::optional<PictureEntryName> parse_picture_entry_name(std::string_view name) {
  constexpr std::string_view kFolder = "images/";
  if (!name.starts_with(kFolder)) return std::nullopt;
  name.remove_prefix(kFolder.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || !is_content_id(name.substr(0, dot))) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (extension != "png" && extension != "jpg" && extension != "gif" && extension != "webp") return std::nullopt;
  return PictureEntryName{std::string(name.substr(0, dot)), std::string(extension)};
}

}  // namespace brushloom
