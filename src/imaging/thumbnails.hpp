// Thumbnails of stored images: small files under the application data folder, one
// `image_thumbnails` row each, made on first request and kept until the recipe changes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "store/app_paths.hpp"
#include "store/result.hpp"

namespace brushloom::imaging {

// The recipe's number, kept in each row: a thumbnail of another number is made again.
inline constexpr int kThumbnailVersion = 1;
// Longer side in pixels: twice a gallery card's picture area. Smaller pictures keep their size.
inline constexpr int kThumbnailMaxSide = 384;
// Larger pictures are not decoded for a thumbnail (they keep the placeholder): decoding a
// quarter-gigapixel picture already takes a worker seconds.
inline constexpr std::uint64_t kThumbnailMaxSourcePixels = std::uint64_t{1} << 28;

struct Thumbnail {
  std::filesystem::path file;
  std::string media_type;  // "image/webp", or "image/png" where libvips cannot write WebP
  int width = 0;
  int height = 0;
  bool generated = false;  // made by this call rather than found
};

enum class ThumbnailFailure {
  NotFound,     // no such image, or its file is missing or not a regular file
  Undecodable,  // not a PNG, JPEG, WebP or GIF that decodes, or too large
  Storage,      // the database or the thumbnail folder failed
};
struct ThumbnailError {
  ThumbnailFailure kind;
  std::string detail;
};

// The thumbnail of the image with `image_id`: the recorded one when it is of this recipe and
// its file is there, otherwise a new one (written to a partial file and renamed into place,
// then recorded). Blocking; callers on several threads asking for the same image wait for one
// another, so one thumbnail is made. Fills in an image row's missing width and height.
Result<Thumbnail, ThumbnailError> ensure_thumbnail(const AppPaths& paths, std::string_view image_id);

}  // namespace brushloom::imaging
