// Shared plumbing for the host's image work (thumbnails, compositing) on libvips.
#pragma once

#include <vips/vips.h>

#include <string>
#include <utility>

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

}  // namespace brushloom::imaging
