// Shared plumbing for the host's image work (thumbnails, compositing) on libvips.
#pragma once

#include <vips/vips.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/result.hpp"

namespace brushloom::imaging {

// Starts libvips once per process; safe from any thread. False when it could not start,
// with the reason in `error` when given.
bool ensure_vips_started(std::string* error = nullptr);

// The text of libvips' error buffer, which is then cleared (it is per process, not per call).
std::string take_vips_error();

// Owns one reference to a libvips object (an image, usually) and drops it when it goes.
template <typename T>
class VipsRef {
 public:
  VipsRef() = default;
  explicit VipsRef(T* object) : object_(object) {}
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  VipsRef(VipsRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  VipsRef& operator=(VipsRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  ~VipsRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For libvips' output parameters: drops what was held and hands out the slot.
  T** out() {
    reset();
    return &object_;
  }
  void reset(T* object = nullptr) {
    if (object_) g_object_unref(object_);
    object_ = object;
  }

 private:
  T* object_ = nullptr;
};

using ImageRef = VipsRef<VipsImage>;

// The formats the host writes images in.
enum class ImageFormat { Png, Jpeg, Webp };

// "png", "jpeg" (or "jpg") and "webp", as the page names them; nullopt for anything else.
std::optional<ImageFormat> parse_image_format(std::string_view name);
std::string_view mime_type_of(ImageFormat format);

// Opens an image file for reading (its pixels are decoded when first needed). `access` is
// VIPS_ACCESS_SEQUENTIAL when the pixels are read once from top to bottom. Damage up to
// `fail_on` fails the decoding rather than leaving grey or black where the data ran out. Fails
// with libvips' reason.
Result<ImageRef, std::string> open_image_file(const std::string& path, VipsAccess access,
                                              VipsFailOn fail_on = VIPS_FAIL_ON_TRUNCATED);

// Encodes `image` into memory. `quality` (1-100) applies to the lossy formats; PNG is lossless.
// Metadata (profiles, EXIF) is left out. An alpha band is flattened onto white for JPEG.
Result<std::string, std::string> encode_image(VipsImage* image, ImageFormat format, int quality);

}  // namespace brushloom::imaging
