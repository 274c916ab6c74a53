// Masked edits made exact: the provider's output laid into the edited picture through its mask,
// so that everything the mask keeps stays the picture's own pixels.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "imaging/vips_support.hpp"
#include "store/app_paths.hpp"
#include "store/models.hpp"
#include "store/result.hpp"

namespace brushloom::imaging {

// How far, in pixels, the blend across the mask's edge reaches on either side of it, for a
// picture of this size: a few pixels, more for larger pictures. Beyond it a pixel is exactly the
// picture's (where the mask keeps) or exactly the provider's (where it edits).
int feather_radius(int width, int height);

// Whether an output of one size can stand in for a picture of another: the same size, or
// aspect ratios that differ by at most 1 %.
bool aspect_ratios_agree(int output_width, int output_height, int target_width, int target_height);

// `image` as 8-bit sRGB, with an alpha band when `with_alpha` (opaque where it had none).
Result<ImageRef, std::string> to_srgb8(VipsImage* image, bool with_alpha);

// `image` resampled to exactly `width` × `height` (alpha-aware).
Result<ImageRef, std::string> scale_to_size(VipsImage* image, int width, int height);

// `image` (8-bit, 1 to 4 bands) narrowed to `width` columns, at most as many as it has, with
// the lanczos3 kernel libvips resizes with, in a fraction of the time of libvips' own step.
Result<ImageRef, std::string> narrow(VipsImage* image, int width);

// The blend weights of a mask, one byte a pixel row by row: 255 where the picture is kept (the
// mask's alpha, or its grey level when it has none, at least half), 0 where the provider's output
// is taken, and a smooth ramp `feather_radius` wide on either side of each edge.
struct KeepWeights {
  // Columns [from, to) of one row; empty when from == to.
  struct Span {
    int from = 0;
    int to = 0;
  };
  int width = 0;
  int height = 0;
  std::vector<unsigned char> values;
  // Per row, the columns holding every weight below 255 (where the provider's image is needed) and
  // every weight above 0 (where the picture is needed). Outside them a row is all 255 or all 0.
  std::vector<Span> provider;
  std::vector<Span> picture;

  const unsigned char* row(int y) const { return values.data() + static_cast<std::size_t>(y) * width; }
};

Result<KeepWeights, std::string> keep_weights(VipsImage* mask);

// The same for the mask stored at `path`. A plain 8-bit PNG (the page's masks) is read here
// directly, several times faster than through libvips; anything else goes through `mask`, the
// file as libvips opened it.
Result<KeepWeights, std::string> keep_weights(const std::string& path, VipsImage* mask);

struct CompositeFiles {
  std::string target;  // the picture the mask was painted on
  std::string mask;
  std::string output;  // the provider's image
};

struct EncodedComposite {
  std::string bytes;
  ImageFormat format;
  int width = 0;
  int height = 0;
};

// The composite of three image files, encoded in `format` (`quality` 1-100 for the lossy ones).
// Fails with a text for the person (the reason no composite was made).
Result<EncodedComposite, std::string> composite_files(const CompositeFiles& files, ImageFormat format, int quality);

struct CompositeRequest {
  std::string target_image_id;
  std::string mask_image_id;
  std::string output_image_id;
  ImageFormat format = ImageFormat::Png;
  std::optional<int> compression;  // the task's output compression: the encoder quality, 100 when unset
  std::optional<std::string> directory;
};

// Looks the three images up in the image store, composites them and stores the result there
// like any generated image, answering its record.
Result<StoredImage, std::string> composite_masked_output(const AppPaths& paths, const CompositeRequest& request);

}  // namespace brushloom::imaging
