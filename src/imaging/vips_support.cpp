/*
 * Starts libvips once, opens image files by what their first bytes say, and encodes images into
 * memory. Both open_image_file and encode_image go through ensure_vips_started first, so their
 * callers need not have started the library. A failed libvips call is turned into text with
 * take_vips_error, which also empties the buffer for the next failure.
 */
#include "imaging/vips_support.hpp"

#include <glib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace brushloom::imaging {

namespace {
// started_ok and start_error are written only inside the call_once, which orders that write before
// each caller's read, so they need no lock.
std::once_flag started_once;
bool started_ok = false;
std::string start_error;
}  // namespace

bool ensure_vips_started(std::string* error) {
  std::call_once(started_once, [] {
    started_ok = VIPS_INIT("brushloom-studio") == 0;
    // A failed start is final: the lambda returns normally, so call_once does not run it again and
    // later calls answer with the same kept text.
    if (!started_ok) {
      start_error = take_vips_error();
      return;
    }
    // The host decodes files it wrote itself; keep libvips' operation cache small, since
    // the same picture is rarely worked on twice in a row and its memory is better left free.
    vips_cache_set_max(16);
    vips_cache_set_max_mem(64 * 1024 * 1024);
  });
  if (!started_ok && error) *error = start_error;
  return started_ok;
}

std::string take_vips_error() {
  std::string text = vips_error_buffer();
  // libvips appends to this buffer, so text left here would turn up again in the next failure's
  // message.
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<ImageFormat> parse_image_format(std::string_view name) {
  if (name == "png") return ImageFormat::Png;
  if (name == "jpeg" || name == "jpg") return ImageFormat::Jpeg;
  if (name == "webp") return ImageFormat::Webp;
  return std::nullopt;
}

std::string_view mime_type_of(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Webp: return "image/webp";
  }
  return "image/png";
}

namespace {

// The libvips loader for a file, from its first bytes: the four kinds the image store keeps.
// Choosing it here (rather than by libvips from the name) keeps "[...]" in a folder's name from
// being read as load options.
const char* loader_for(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  unsigned char head[12] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  // Compares the count read as well, so a file shorter than a signature cannot match on the zeros
  // in head.
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return got >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\x89PNG\r\n\x1A\n")) return "pngload";
  if (starts("\xFF\xD8\xFF")) return "jpegload";
  if (starts("GIF8")) return "gifload";
  // RIFF also wraps other kinds, such as WAV; bytes 4 to 7 hold a size, so the kind is looked for
  // at byte 8.
  if (starts("RIFF") && starts("WEBP", 8)) return "webpload";
  return nullptr;
}

}  // namespace

Result<ImageRef, std::string> open_image_file(const std::string& path, VipsAccess access, VipsFailOn fail_on) {
  std::string error;
  if (!ensure_vips_started(&error)) return Unexpected{error};
  if (path.find('\0') != std::string::npos) return Unexpected{std::string("file name contains a NUL byte")};
  // Asked first so that an unreadable file is reported with the system's reason; loader_for
  // answers only null, which would read as a wrong file type.
  if (::access(path.c_str(), R_OK) != 0) return Unexpected{std::string("cannot read ") + path + ": " + std::strerror(errno)};
  const char* loader = loader_for(path);
  if (!loader) return Unexpected{path + " is not a PNG, JPEG, GIF or WebP image"};
  ImageRef image;
  if (vips_call(loader, path.c_str(), image.out(), "access", access, "fail_on", fail_on, nullptr) != 0) {
    return Unexpected{take_vips_error()};
  }
  return image;
}

Result<std::string, std::string> encode_image(VipsImage* image, ImageFormat format, int quality) {
  std::string error;
  if (!ensure_vips_started(&error)) return Unexpected{error};
  quality = std::clamp(quality, 1, 100);
  // Declared out here because image may point to what it owns until the encoding is done.
  ImageRef flat;
  if (format == ImageFormat::Jpeg && vips_image_hasalpha(image)) {
    // One value serves for all bands. The array is released before the result is looked at, so
    // success and failure both free it.
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int failed = vips_flatten(image, flat.out(), "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (failed) return Unexpected{take_vips_error()};
    image = flat.get();
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  int failed = 0;
  switch (format) {
    case ImageFormat::Png:
      failed = vips_pngsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr);
      break;
    case ImageFormat::Jpeg:
      failed = vips_jpegsave_buffer(image, &buffer, &length, "Q", quality, "strip", TRUE, nullptr);
      break;
    case ImageFormat::Webp:
      failed = vips_webpsave_buffer(image, &buffer, &length, "Q", quality, "strip", TRUE, nullptr);
      break;
  }
  if (failed) return Unexpected{take_vips_error()};
  std::string bytes(static_cast<const char*>(buffer), length);
  // The buffer comes from GLib's allocator, so it goes back through g_free once its bytes are
  // copied.
  g_free(buffer);
  return bytes;
}

}  // namespace brushloom::imaging
