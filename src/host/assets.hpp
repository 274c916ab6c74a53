#pragma once
// The packaged page, embedded at build time: path -> Brotli-compressed content.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brushloom::assets {

struct Asset {
  const char* path;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;
};

inline constexpr std::size_t kAssetCount = 8;
extern const std::array<Asset, kAssetCount> kAssets;

// The asset for a request path, with the fallbacks: path + ".html", path + "/index.html",
// then "/index.html".
const Asset& resolve(std::string_view request_path);
// Media type from the path's extension.
std::string_view media_type(std::string_view path);
// Decompressed content; nullopt only if the embedded data is damaged.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace brushloom::assets
