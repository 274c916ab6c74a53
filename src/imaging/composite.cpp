#include "imaging/composite.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "store/images.hpp"

namespace brushloom::imaging {
namespace {

std::string size_text(int width, int height) { return std::to_string(width) + "×" + std::to_string(height); }

// The largest value of a band format, for reading a mask's level whatever its depth.
double band_max(VipsBandFormat format) {
  switch (format) {
    case VIPS_FORMAT_UCHAR: return 255.0;
    case VIPS_FORMAT_USHORT: return 65535.0;
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_DOUBLE: return 1.0;
    default: return 255.0;
  }
}

// A Gaussian cut off at `radius` (σ = radius / 2, so the last weight is e^-2 of the centre's) in
// integers that add up to exactly 64, the matrix's scale, as a one-row libvips matrix. With that
// sum an integer blur keeps a run of equal values exactly that value, on libvips' vector path
// too; weights with another sum came out a step off there.
ImageRef feather_kernel(int radius) {
  const double sigma = radius / 2.0;
  std::vector<double> shape;
  double total = 0;
  for (int i = -radius; i <= radius; ++i) total += shape.emplace_back(std::exp(-(i * i) / (2.0 * sigma * sigma)));
  ImageRef kernel(vips_image_new_matrix(2 * radius + 1, 1));
  int sum = 0;
  for (int i = 0; i <= 2 * radius; ++i) {
    const int weight = static_cast<int>(std::lround(64.0 * shape[static_cast<std::size_t>(i)] / total));
    *VIPS_MATRIX(kernel.get(), i, 0) = weight;
    sum += weight;
  }
  *VIPS_MATRIX(kernel.get(), radius, 0) += 64 - sum;
  vips_image_set_double(kernel.get(), "scale", 64.0);
  vips_image_set_double(kernel.get(), "offset", 0.0);
  return kernel;
}

struct Opened {
  ImageRef image;
  int width = 0;
  int height = 0;
};

Result<Opened, std::string> open_for_composite(const std::string& path, const char* role, VipsAccess access) {
  auto image = open_image_file(path, access);
  if (!image) return Unexpected{std::string("无法读取") + role + "：" + image.error()};
  Opened opened{std::move(*image), 0, 0};
  opened.width = vips_image_get_width(opened.image.get());
  opened.height = vips_image_get_height(opened.image.get());
  return opened;
}

}  // namespace

int feather_radius(int width, int height) {
  const int longer = std::max(width, height);
  return std::max(2, static_cast<int>(std::lround(longer / 512.0)));
}

bool aspect_ratios_agree(int output_width, int output_height, int target_width, int target_height) {
  if (output_width <= 0 || output_height <= 0 || target_width <= 0 || target_height <= 0) return false;
  if (output_width == target_width && output_height == target_height) return true;
  const double output_ratio = static_cast<double>(output_width) / output_height;
  const double target_ratio = static_cast<double>(target_width) / target_height;
  return std::abs(output_ratio / target_ratio - 1.0) <= 0.01;
}

Result<ImageRef, std::string> to_srgb8(VipsImage* image, bool with_alpha) {
  ImageRef current(image);
  g_object_ref(image);
  if (vips_image_get_interpretation(image) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(image) != VIPS_FORMAT_UCHAR) {
    ImageRef converted;
    if (vips_colourspace(current.get(), converted.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      return Unexpected{take_vips_error()};
    }
    current = std::move(converted);
    if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR) {
      ImageRef cast;
      if (vips_cast_uchar(current.get(), cast.out(), nullptr) != 0) return Unexpected{take_vips_error()};
      current = std::move(cast);
    }
  }
  const int colour_bands = 3;
  const bool has_alpha = vips_image_hasalpha(current.get());
  const int bands = vips_image_get_bands(current.get());
  if (bands != colour_bands + (has_alpha ? 1 : 0)) {
    ImageRef trimmed;
    if (vips_extract_band(current.get(), trimmed.out(), 0, "n", has_alpha ? 4 : 3, nullptr) != 0) {
      return Unexpected{take_vips_error()};
    }
    current = std::move(trimmed);
  }
  if (with_alpha && !has_alpha) {
    ImageRef opaque;
    if (vips_addalpha(current.get(), opaque.out(), nullptr) != 0) return Unexpected{take_vips_error()};
    current = std::move(opaque);
  }
  return current;
}

Result<ImageRef, std::string> scale_to_size(VipsImage* image, int width, int height) {
  const int from_width = vips_image_get_width(image);
  const int from_height = vips_image_get_height(image);
  ImageRef current(image);
  g_object_ref(image);
  if (from_width == width && from_height == height) return current;

  // Colour under transparent pixels must not bleed into their neighbours.
  const bool alpha = vips_image_hasalpha(image);
  if (alpha) {
    ImageRef premultiplied;
    if (vips_premultiply(current.get(), premultiplied.out(), nullptr) != 0) return Unexpected{take_vips_error()};
    current = std::move(premultiplied);
  }
  ImageRef resized;
  if (vips_resize(current.get(), resized.out(), static_cast<double>(width) / from_width, "vscale",
                  static_cast<double>(height) / from_height, nullptr) != 0) {
    return Unexpected{take_vips_error()};
  }
  current = std::move(resized);
  if (alpha) {
    ImageRef straight;
    ImageRef cast;
    if (vips_unpremultiply(current.get(), straight.out(), nullptr) != 0 ||
        vips_cast_uchar(straight.get(), cast.out(), nullptr) != 0) {
      return Unexpected{take_vips_error()};
    }
    current = std::move(cast);
  }
  // Rounding may leave the size a pixel off.
  const int got_width = vips_image_get_width(current.get());
  const int got_height = vips_image_get_height(current.get());
  if (got_width != width || got_height != height) {
    ImageRef fitted;
    if (vips_embed(current.get(), fitted.out(), 0, 0, width, height, "extend", VIPS_EXTEND_COPY, nullptr) != 0) {
      return Unexpected{take_vips_error()};
    }
    current = std::move(fitted);
  }
  return current;
}

Result<ImageRef, std::string> keep_weights(VipsImage* mask) {
  ImageRef level;
  if (vips_image_hasalpha(mask)) {
    if (vips_extract_band(mask, level.out(), vips_image_get_bands(mask) - 1, nullptr) != 0) {
      return Unexpected{take_vips_error()};
    }
  } else {
    ImageRef grey;
    if (vips_colourspace(mask, grey.out(), VIPS_INTERPRETATION_B_W, nullptr) != 0 ||
        vips_extract_band(grey.get(), level.out(), 0, nullptr) != 0) {
      return Unexpected{take_vips_error()};
    }
  }
  ImageRef keep;
  if (vips_moreeq_const1(level.get(), keep.out(), band_max(vips_image_get_format(level.get())) / 2.0, nullptr) != 0) {
    return Unexpected{take_vips_error()};
  }
  // Lazy, so the blur runs in the same pass as the blend; pixels `radius` or more from an edge
  // stay exactly 0 or 255.
  ImageRef kernel = feather_kernel(feather_radius(vips_image_get_width(mask), vips_image_get_height(mask)));
  ImageRef weights;
  if (vips_convsep(keep.get(), weights.out(), kernel.get(), "precision", VIPS_PRECISION_INTEGER, nullptr) != 0) {
    return Unexpected{take_vips_error()};
  }
  return weights;
}

Result<EncodedComposite, std::string> composite_files(const CompositeFiles& files, ImageFormat format, int quality) {
  std::string error;
  if (!ensure_vips_started(&error)) return Unexpected{"图片库无法启动：" + error};
  auto target = open_for_composite(files.target, "原图", VIPS_ACCESS_SEQUENTIAL);
  if (!target) return Unexpected{target.error()};
  auto mask = open_for_composite(files.mask, "遮罩", VIPS_ACCESS_SEQUENTIAL);
  if (!mask) return Unexpected{mask.error()};
  auto output = open_for_composite(files.output, "服务商输出", VIPS_ACCESS_SEQUENTIAL);
  if (!output) return Unexpected{output.error()};

  const int width = target->width;
  const int height = target->height;
  if (mask->width != width || mask->height != height) {
    return Unexpected{"遮罩尺寸 " + size_text(mask->width, mask->height) + " 与原图 " + size_text(width, height) + " 不一致"};
  }
  if (!aspect_ratios_agree(output->width, output->height, width, height)) {
    return Unexpected{"服务商输出 " + size_text(output->width, output->height) + " 与原图 " + size_text(width, height) +
                      " 的宽高比不同，无法合成"};
  }

  const auto failed = [](const std::string& detail) { return Unexpected{"合成失败：" + detail}; };
  auto weights = keep_weights(mask->image.get());
  if (!weights) return failed(weights.error());
  const bool alpha = vips_image_hasalpha(target->image.get()) || vips_image_hasalpha(output->image.get());
  auto kept = to_srgb8(target->image.get(), alpha);
  if (!kept) return failed(kept.error());
  auto edited = to_srgb8(output->image.get(), alpha);
  if (!edited) return failed(edited.error());
  auto scaled = scale_to_size(edited->get(), width, height);
  if (!scaled) return failed(scaled.error());

  // 255 takes the first image, 0 the second, values between blend the two.
  ImageRef blended;
  if (vips_ifthenelse(weights->get(), kept->get(), scaled->get(), blended.out(), "blend", TRUE, nullptr) != 0) {
    return failed(take_vips_error());
  }
  auto bytes = encode_image(blended.get(), format, quality);
  if (!bytes) return failed(bytes.error());
  return EncodedComposite{std::move(*bytes), format, width, height};
}

Result<StoredImage, std::string> composite_masked_output(const AppPaths& paths, const CompositeRequest& request) {
  const auto file_of = [&](const std::string& id, const char* role) -> Result<std::string, std::string> {
    auto image = get_image(paths, id);
    if (!image) return Unexpected{std::string("无法读取") + role + "：" + image.error().text()};
    if (!*image) return Unexpected{std::string("找不到") + role + "（" + id + "）"};
    return (*image)->file_path;
  };
  auto target = file_of(request.target_image_id, "原图");
  if (!target) return Unexpected{target.error()};
  auto mask = file_of(request.mask_image_id, "遮罩");
  if (!mask) return Unexpected{mask.error()};
  auto output = file_of(request.output_image_id, "服务商输出");
  if (!output) return Unexpected{output.error()};

  auto composite = composite_files({*target, *mask, *output}, request.format, request.compression.value_or(100));
  if (!composite) return Unexpected{composite.error()};

  StoreImageRequest store;
  store.source = "generated";
  store.directory = request.directory;
  store.width = composite->width;
  store.height = composite->height;
  auto stored = store_image_bytes(paths, store, mime_type_of(composite->format), composite->bytes);
  if (!stored) return Unexpected{"保存合成图片失败：" + stored.error().text()};
  return std::move(*stored);
}

}  // namespace brushloom::imaging
