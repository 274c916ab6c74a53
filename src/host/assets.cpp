/*
 * Turns a request path into one of the embedded assets, names its media type and unpacks its
 * content. A lookup falls through to the root page, so an unknown path still gets an asset, and
 * the type should be taken from the asset's own path, not the requested one.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace brushloom::assets {
namespace {

const Asset* find(std::string_view path) {
  for (const Asset& asset : kAssets) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

}  // namespace

const Asset& resolve(std::string_view request_path) {
  std::string path(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (const Asset* exact = find(path)) return *exact;
  if (const Asset* html = find(path + ".html")) return *html;
  std::string folder = path;
  // Dropping the slash makes "/docs/" look for "/docs/index.html"; "/" becomes empty and gives
  // "/index.html".
  if (folder.back() == '/') folder.pop_back();
  if (const Asset* index = find(folder + "/index.html")) return *index;
  // Dereferenced unchecked: kAssets must contain "/index.html".
  return *find("/index.html");
}

std::string_view media_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webmanifest") return "application/manifest+json";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded_size = out.size();
  // decoded_size goes in as the buffer's capacity and comes back as the bytes written, so a
  // shorter result is caught too.
  const auto status = BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &decoded_size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) return std::nullopt;
  return out;
}

}  // namespace brushloom::assets
