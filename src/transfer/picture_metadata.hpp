#pragma once
// How a picture says where it came from once it leaves the app: an XMP packet (prompt, creator
// tool, creation time, the request's parameters and the IPTC digital source type) written into
// PNG, JPEG and WebP files by Exiv2, without touching the image data. PNG files also get a plain
// "Description" text chunk for readers that look at text chunks only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/result.hpp"

namespace brushloom {

inline constexpr const char* kXmpNamespace = "http://ns.vantorel.com/brushloom-studio/1.0/";
inline constexpr const char* kXmpNamespacePrefix = "brushloom";
inline constexpr const char* kTrainedAlgorithmicMedia =
    "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
inline constexpr const char* kCompositeWithTrainedAlgorithmicMedia =
    "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia";

struct PictureMetadata {
  std::string prompt;        // as written, @图N references included
  std::string creator_tool;  // "Brushloom Studio <version>"
  std::int64_t created_at = 0;  // the task's time, milliseconds since the epoch
  std::string digital_source_type;
  // The request, in the app's own namespace; empty texts are left out.
  std::string provider_type;
  std::string model;
  std::string size;
  std::string quality;
  std::string format;
  std::optional<std::int64_t> image_count;  // the request's n
  std::string task_id;
};

// What `task` (a stored task document) says about one of its pictures: for an output or a
// provider's own output behind a composite; nullopt for anything else (the user's references and
// masks are not generated, and say nothing of the kind). `format` is the picture's own format
// ("png", "jpeg", ...).
std::optional<PictureMetadata> picture_metadata_for(const nlohmann::json& task, std::string_view image_id,
                                                    std::string_view format, std::string_view app_version);

// "2024-05-01T12:34:56.789+08:00": the local time with its offset, as XMP dates are written.
std::string xmp_date_time(std::int64_t millis_since_epoch);

// `bytes` (a PNG, JPEG or WebP file) with the packet written in and, for PNG, the description
// chunk. Fails with a reason for other formats, damaged files and a packet the container cannot
// hold (JPEG keeps XMP in one segment of at most 64 KiB).
Result<std::string, std::string> embed_picture_metadata(std::string_view bytes, const PictureMetadata& metadata);

}  // namespace brushloom
