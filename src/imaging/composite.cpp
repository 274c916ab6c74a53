#include "imaging/composite.hpp"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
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
// integers that add up to exactly 64. With that sum a blurred run of equal values keeps exactly
// that value, so pixels `radius` or more from an edge stay exactly 0 or 255.
std::vector<int> feather_kernel(int radius) {
  const double sigma = radius / 2.0;
  std::vector<double> shape;
  double total = 0;
  for (int i = -radius; i <= radius; ++i) total += shape.emplace_back(std::exp(-(i * i) / (2.0 * sigma * sigma)));
  std::vector<int> kernel;
  int sum = 0;
  for (double value : shape) sum += kernel.emplace_back(static_cast<int>(std::lround(64.0 * value / total)));
  kernel[static_cast<std::size_t>(radius)] += 64 - sum;
  return kernel;
}

// Where a mask keeps the picture: one byte a pixel, 1 kept, 0 edited.
struct KeepMap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> keep;
  const unsigned char* row(int y) const { return keep.data() + static_cast<std::size_t>(y) * width; }
};

Result<KeepMap, std::string> keep_map_of(VipsImage* mask) {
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
  ImageRef kept;
  if (vips_moreeq_const1(level.get(), kept.out(), band_max(vips_image_get_format(level.get())) / 2.0, nullptr) != 0) {
    return Unexpected{take_vips_error()};
  }
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(kept.get(), &size);
  if (!memory) return Unexpected{take_vips_error()};
  KeepMap map{vips_image_get_width(mask), vips_image_get_height(mask), {}};
  const auto* bytes = static_cast<const unsigned char*>(memory);
  map.keep.resize(size);
  for (std::size_t i = 0; i < size; ++i) map.keep[i] = bytes[i] ? 1 : 0;
  g_free(memory);
  return map;
}

std::uint32_t big_endian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The level of each pixel of an 8-bit, non-interlaced grey, grey + alpha or RGBA PNG (its alpha,
// or its grey when it has none), thresholded as `keep_map_of` does. Nullopt for any other kind of
// file and for anything damaged or unusual, which libvips then reads and judges.
std::optional<KeepMap> plain_png_keep_map(const std::string& file, int width, int height) {
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || std::memcmp(data, kSignature, 8) != 0) return std::nullopt;
  int channels = 0;
  std::string compressed;
  bool ended = false;
  for (std::size_t at = 8; !ended;) {
    if (file.size() - at < 12) return std::nullopt;
    const std::uint32_t length = big_endian32(data + at);
    if (length > file.size() - at - 12) return std::nullopt;
    const unsigned char* type = data + at + 4;
    const unsigned char* body = type + 4;
    const bool critical = (type[0] & 0x20) == 0;
    if (critical && libdeflate_crc32(0, type, length + 4) != big_endian32(body + length)) return std::nullopt;
    const auto is = [&](const char* name) { return std::memcmp(type, name, 4) == 0; };
    if (at == 8) {
      // Only 8-bit samples, no interlacing, and a grey (0), grey + alpha (4) or RGBA (6) pixel.
      if (!is("IHDR") || length != 13) return std::nullopt;
      if (static_cast<int>(big_endian32(body)) != width || static_cast<int>(big_endian32(body + 4)) != height) return std::nullopt;
      if (body[8] != 8 || body[10] != 0 || body[11] != 0 || body[12] != 0) return std::nullopt;
      channels = body[9] == 0 ? 1 : body[9] == 4 ? 2 : body[9] == 6 ? 4 : 0;
      if (channels == 0) return std::nullopt;
    } else if (is("IDAT")) {
      compressed.append(reinterpret_cast<const char*>(body), length);
    } else if (is("IEND")) {
      ended = true;
    } else if (critical || is("tRNS")) {
      return std::nullopt;  // another critical chunk, or transparency that adds an alpha band
    }
    at += 12 + std::size_t{length};
  }
  const std::size_t stride = 1 + static_cast<std::size_t>(width) * channels;
  // Pixel data over 1 GiB is left to libvips, which streams it.
  if (width <= 0 || height <= 0 || stride > (std::size_t{1} << 30) / static_cast<std::size_t>(height)) return std::nullopt;
  const std::size_t expected = stride * static_cast<std::size_t>(height);
  auto raw = std::make_unique_for_overwrite<unsigned char[]>(expected);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  if (!decompressor) return std::nullopt;
  std::size_t got = 0;
  const libdeflate_result result =
      libdeflate_zlib_decompress(decompressor, compressed.data(), compressed.size(), raw.get(), expected, &got);
  libdeflate_free_decompressor(decompressor);
  if (result != LIBDEFLATE_SUCCESS || got != expected) return std::nullopt;

  KeepMap map{width, height, std::vector<unsigned char>(static_cast<std::size_t>(width) * height)};
  const std::size_t bytes = stride - 1;
  const std::size_t bpp = static_cast<std::size_t>(channels);
  for (int y = 0; y < height; ++y) {
    unsigned char* line = raw.get() + static_cast<std::size_t>(y) * stride;
    unsigned char* cur = line + 1;
    const unsigned char* up = y > 0 ? cur - stride : nullptr;
    switch (line[0]) {
      case 0: break;
      case 1:
        for (std::size_t i = bpp; i < bytes; ++i) cur[i] = static_cast<unsigned char>(cur[i] + cur[i - bpp]);
        break;
      case 2:
        if (up) for (std::size_t i = 0; i < bytes; ++i) cur[i] = static_cast<unsigned char>(cur[i] + up[i]);
        break;
      case 3:
        for (std::size_t i = 0; i < bytes; ++i) {
          const int left = i >= bpp ? cur[i - bpp] : 0;
          const int above = up ? up[i] : 0;
          cur[i] = static_cast<unsigned char>(cur[i] + ((left + above) >> 1));
        }
        break;
      case 4:
        for (std::size_t i = 0; i < bytes; ++i) {
          const int a = i >= bpp ? cur[i - bpp] : 0;
          const int b = up ? up[i] : 0;
          const int c = up && i >= bpp ? up[i - bpp] : 0;
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          cur[i] = static_cast<unsigned char>(cur[i] + predicted);
        }
        break;
      default: return std::nullopt;
    }
    unsigned char* keep = map.keep.data() + static_cast<std::size_t>(y) * width;
    const unsigned char* level = cur + bpp - 1;
    int x = 0;
#if defined(__SSE2__)
    if (bpp == 4) {
      // Sixteen RGBA pixels at a time: the top bit of each pixel's last byte.
      for (; x + 16 <= width; x += 16) {
        const auto* from = reinterpret_cast<const __m128i*>(cur + static_cast<std::size_t>(x) * 4);
        const __m128i a = _mm_srli_epi32(_mm_loadu_si128(from), 31), b = _mm_srli_epi32(_mm_loadu_si128(from + 1), 31);
        const __m128i c = _mm_srli_epi32(_mm_loadu_si128(from + 2), 31), d = _mm_srli_epi32(_mm_loadu_si128(from + 3), 31);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(keep + x), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
      }
    }
#endif
    for (; x < width; ++x) keep[x] = level[static_cast<std::size_t>(x) * bpp] >= 128 ? 1 : 0;
  }
  return map;
}

// Column ranges [from, to) of one row, in order and apart.
using Spans = std::vector<KeepWeights::Span>;

// Where row `a` and row `b` of `width` bytes differ, to the word.
Spans differing_columns(const unsigned char* a, const unsigned char* b, int width) {
  Spans spans;
  if (std::memcmp(a, b, static_cast<std::size_t>(width)) == 0) return spans;  // most rows
  constexpr int kWord = 8;
  for (int x = 0; x < width; x += kWord) {
    const int length = std::min(kWord, width - x);
    if (length == kWord) {
      std::uint64_t left = 0, right = 0;
      std::memcpy(&left, a + x, kWord);
      std::memcpy(&right, b + x, kWord);
      if (left == right) continue;
    } else if (std::memcmp(a + x, b + x, static_cast<std::size_t>(length)) == 0) {
      continue;
    }
    if (!spans.empty() && spans.back().to == x) spans.back().to = x + length;
    else spans.push_back({x, x + length});
  }
  return spans;
}

// Blurs the keep map with the feather kernel, separably and in integers, and only near the mask's
// edges: everywhere else a weight is its pixel's keep value, which for most of a picture is all
// the work there is.
KeepWeights feather(const KeepMap& map) {
  const int width = map.width;
  const int height = map.height;
  const int radius = feather_radius(width, height);
  const std::vector<int> kernel = feather_kernel(radius);
  const auto w = static_cast<std::size_t>(width);
  const auto row_at = [w](auto* base, int y) { return base + static_cast<std::size_t>(y) * w; };
  KeepWeights out{width, height, std::vector<unsigned char>(w * height), std::vector<KeepWeights::Span>(height),
                  std::vector<KeepWeights::Span>(height)};

  // Across each row: sums of 64ths, 0 to 64, exact within `radius` of a change of value and the
  // run's value times 64 elsewhere. Beyond the ends the outermost pixel repeats.
  std::vector<unsigned char> across(w * height);
  // Every row's changes of value (the first column of each new run), row after row.
  std::vector<int> edges;
  std::vector<std::size_t> edges_from(static_cast<std::size_t>(height) + 1);
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = map.row(y);
    unsigned char* sums = row_at(across.data(), y);
    edges_from[y] = edges.size();
    int x = 0;
    unsigned char value = row[0];
    while (x < width) {
      const void* next = std::memchr(row + x, value ^ 1, w - static_cast<std::size_t>(x));
      const int end = next ? static_cast<int>(static_cast<const unsigned char*>(next) - row) : width;
      std::memset(sums + x, value * 64, static_cast<std::size_t>(end - x));
      if (end < width) edges.push_back(end);
      x = end;
      value ^= 1;
    }
    for (std::size_t e = edges_from[y]; e < edges.size(); ++e) {
      const int edge = edges[e];
      for (int at = std::max(0, edge - radius); at < std::min(width, edge + radius); ++at) {
        int sum = 0;
        for (int i = -radius; i <= radius; ++i) sum += kernel[i + radius] * row[std::clamp(at + i, 0, width - 1)];
        sums[at] = static_cast<unsigned char>(sum);
      }
    }
  }
  edges_from[height] = edges.size();

  // Where each row differs from the one above; beyond the ends the outermost row repeats.
  std::vector<Spans> changed(static_cast<std::size_t>(height));
  for (int y = 1; y < height; ++y) changed[y] = differing_columns(map.row(y), map.row(y - 1), width);

  // Down each column: sums of 4096ths, scaled to 0-255. Only columns where some row in reach
  // differs from its neighbour need the sum; elsewhere the rows in reach are all this one.
  const auto to_weight = [](std::uint32_t sum) { return static_cast<unsigned char>((sum * 255 + 2048) >> 12); };
  unsigned char single_row[65];
  for (std::uint32_t h = 0; h <= 64; ++h) single_row[h] = to_weight(h * 64);
  Spans reach;
  for (int y = 0; y < height; ++y) {
    unsigned char* target = row_at(out.values.data(), y);
    const unsigned char* sums = row_at(across.data(), y);
    // Runs as they are, then the ramps around each change.
    const unsigned char* row = map.row(y);
    int run = 0;
    for (std::size_t e = edges_from[y]; e <= edges_from[y + 1]; ++e) {
      const int end = e < edges_from[y + 1] ? edges[e] : width;
      std::memset(target + run, row[run] * 255, static_cast<std::size_t>(end - run));
      run = end;
    }
    for (std::size_t e = edges_from[y]; e < edges_from[y + 1]; ++e) {
      for (int at = std::max(0, edges[e] - radius); at < std::min(width, edges[e] + radius); ++at) target[at] = single_row[sums[at]];
    }
    reach.clear();
    for (int j = std::max(1, y - radius + 1); j <= std::min(height - 1, y + radius); ++j) {
      for (const KeepWeights::Span& span : changed[j]) reach.push_back({std::max(0, span.from - radius), std::min(width, span.to + radius)});
    }
    std::sort(reach.begin(), reach.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
    int done = 0;
    for (const KeepWeights::Span& span : reach) {
      for (int x = std::max(done, span.from); x < span.to; ++x) {
        std::uint32_t sum = 0;
        for (int i = -radius; i <= radius; ++i) {
          sum += static_cast<std::uint32_t>(kernel[i + radius]) * row_at(across.data(), std::clamp(y + i, 0, height - 1))[x];
        }
        target[x] = to_weight(sum);
      }
      done = std::max(done, span.to);
    }

    const auto span_without = [&](unsigned char outside) {
      // Eight bytes at a time over the long runs of `outside`, then byte by byte.
      std::uint64_t all = 0;
      std::memset(&all, outside, sizeof all);
      const auto word_at = [&](int x) {
        std::uint64_t word = 0;
        std::memcpy(&word, target + x, sizeof word);
        return word;
      };
      int from = 0;
      while (from + 8 <= width && word_at(from) == all) from += 8;
      while (from < width && target[from] == outside) ++from;
      int to = width;
      while (to - 8 >= from && word_at(to - 8) == all) to -= 8;
      while (to > from && target[to - 1] == outside) --to;
      return KeepWeights::Span{from, to};
    };
    out.provider[y] = span_without(255);
    out.picture[y] = span_without(0);
  }
  return out;
}

// The blend of the picture (where the weight is 255) and the provider's image (where it is 0),
// made strip by strip as the encoder asks for them. Where a strip needs only one of the two its
// pixels are that image's, uncopied, and the provider's image is not even computed (scaled) where
// no pixel takes from it.
struct BlendSources {
  KeepWeights weights;
  ImageRef picture;
  ImageRef provider;
  VipsImage* inputs[3] = {nullptr, nullptr, nullptr};
};

int blend_generate(VipsRegion* out, void* sequence, void*, void* client, gboolean*) {
  auto** in = static_cast<VipsRegion**>(sequence);
  const auto* sources = static_cast<const BlendSources*>(client);
  const KeepWeights& weights = sources->weights;
  const VipsRect area = out->valid;
  const int right = area.left + area.width;

  // The columns of this area that each image must supply.
  int provider_from = right, provider_to = area.left, picture_from = right, picture_to = area.left;
  for (int y = area.top; y < area.top + area.height; ++y) {
    const KeepWeights::Span p = weights.provider[y];
    if (p.from < p.to && p.from < right && p.to > area.left) {
      provider_from = std::min(provider_from, std::max(p.from, area.left));
      provider_to = std::max(provider_to, std::min(p.to, right));
    }
    const KeepWeights::Span t = weights.picture[y];
    if (t.from < t.to && t.from < right && t.to > area.left) {
      picture_from = std::min(picture_from, std::max(t.from, area.left));
      picture_to = std::max(picture_to, std::min(t.to, right));
    }
  }
  const bool needs_provider = provider_from < provider_to;
  const bool needs_picture = picture_from < picture_to;
  if (!needs_provider || !needs_picture) {
    VipsRegion* only = needs_provider ? in[1] : in[0];
    VipsRect whole = area;
    return vips_region_prepare(only, &whole) || vips_region_region(out, only, &whole, area.left, area.top) ? -1 : 0;
  }
  VipsRect provider_area{provider_from, area.top, provider_to - provider_from, area.height};
  VipsRect picture_area{picture_from, area.top, picture_to - picture_from, area.height};
  if (vips_region_prepare(in[1], &provider_area) != 0 || vips_region_prepare(in[0], &picture_area) != 0) return -1;

  const int bands = out->im->Bands;
  const auto pixel_bytes = static_cast<std::size_t>(bands);
  for (int y = area.top; y < area.top + area.height; ++y) {
    const unsigned char* weight = weights.row(y);
    auto* to = reinterpret_cast<unsigned char*>(VIPS_REGION_ADDR(out, area.left, y));
    const auto* picture = reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(in[0], picture_from, y));
    const auto* provider = reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(in[1], provider_from, y));
    // Runs of one weight are copied or blended together.
    for (int x = area.left; x < right;) {
      const unsigned char value = weight[x];
      int end = x + 1;
      while (end < right && weight[end] == value) ++end;
      const std::size_t length = static_cast<std::size_t>(end - x) * pixel_bytes;
      unsigned char* into = to + static_cast<std::size_t>(x - area.left) * pixel_bytes;
      const unsigned char* kept = value == 0 ? nullptr : picture + static_cast<std::size_t>(x - picture_from) * pixel_bytes;
      const unsigned char* edited = value == 255 ? nullptr : provider + static_cast<std::size_t>(x - provider_from) * pixel_bytes;
      if (value == 255) {
        std::memcpy(into, kept, length);
      } else if (value == 0) {
        std::memcpy(into, edited, length);
      } else {
        const unsigned keep = value;
        const unsigned take = 255u - value;
        for (std::size_t i = 0; i < length; ++i) into[i] = static_cast<unsigned char>((keep * kept[i] + take * edited[i] + 127) / 255);
      }
      x = end;
    }
  }
  return 0;
}

Result<ImageRef, std::string> blend(KeepWeights weights, ImageRef picture, ImageRef provider) {
  if (vips_image_get_bands(picture.get()) != vips_image_get_bands(provider.get()) ||
      vips_image_get_format(picture.get()) != VIPS_FORMAT_UCHAR || vips_image_get_format(provider.get()) != VIPS_FORMAT_UCHAR ||
      vips_image_get_width(picture.get()) != weights.width || vips_image_get_height(picture.get()) != weights.height ||
      vips_image_get_width(provider.get()) != weights.width || vips_image_get_height(provider.get()) != weights.height) {
    return Unexpected{std::string("the images to blend differ in size or kind")};
  }
  ImageRef out(vips_image_new());
  auto* sources = new BlendSources{std::move(weights), std::move(picture), std::move(provider)};
  sources->inputs[0] = sources->picture.get();
  sources->inputs[1] = sources->provider.get();
  // Freed with the image, after its last region.
  g_object_set_data_full(G_OBJECT(out.get()), "brushloom-blend-sources", sources,
                         [](gpointer data) { delete static_cast<BlendSources*>(data); });
  if (vips_image_pipeline_array(out.get(), VIPS_DEMAND_STYLE_THINSTRIP, sources->inputs) != 0 ||
      vips_image_generate(out.get(), vips_start_many, blend_generate, vips_stop_many, sources->inputs, sources) != 0) {
    return Unexpected{take_vips_error()};
  }
  return out;
}

// Narrowing with the lanczos3 kernel, one row at a time: for each output column the input
// columns it takes from (edges repeat the outermost column) and their weights, in 4096ths that
// add up to exactly 4096 so that an even run of colour stays exactly that colour.
struct Narrowing {
  int taps = 0;                    // weights kept per column (some may be 0)
  std::vector<int> first;          // per output column, the first input column it takes from
  std::vector<std::int16_t> weights;  // per output column, `taps` weights
};

Narrowing narrowing(int from_width, int width) {
  constexpr double kLobes = 3.0;
  const double shrink = static_cast<double>(from_width) / width;
  const int reach = static_cast<int>(std::ceil(kLobes * shrink));
  Narrowing plan;
  plan.taps = 2 * reach + 2;
  plan.first.resize(static_cast<std::size_t>(width));
  plan.weights.assign(static_cast<std::size_t>(width) * plan.taps, 0);
  std::vector<double> shape(static_cast<std::size_t>(plan.taps));
  for (int x = 0; x < width; ++x) {
    // The output column's centre on the input, both measured from pixel centres.
    const double centre = (x + 0.5) * shrink - 0.5;
    const int lowest = static_cast<int>(std::floor(centre)) - reach;
    double total = 0;
    for (int t = 0; t < plan.taps; ++t) {
      const double at = (lowest + t - centre) / shrink;
      double value = 0;
      if (at == 0) {
        value = 1;
      } else if (std::abs(at) < kLobes) {
        value = kLobes * std::sin(M_PI * at) * std::sin(M_PI * at / kLobes) / (M_PI * M_PI * at * at);
      }
      total += shape[static_cast<std::size_t>(t)] = value;
    }
    // Fold taps beyond the edges onto the edge column, then keep the run inside the picture.
    const int first = std::clamp(lowest, 0, std::max(0, from_width - plan.taps));
    std::vector<double> folded(static_cast<std::size_t>(plan.taps), 0.0);
    for (int t = 0; t < plan.taps; ++t) {
      const int column = std::clamp(lowest + t, 0, from_width - 1);
      folded[static_cast<std::size_t>(std::clamp(column - first, 0, plan.taps - 1))] += shape[static_cast<std::size_t>(t)] / total;
    }
    std::int16_t* weights = plan.weights.data() + static_cast<std::size_t>(x) * plan.taps;
    int sum = 0;
    int largest = 0;
    for (int t = 0; t < plan.taps; ++t) {
      weights[t] = static_cast<std::int16_t>(std::lround(4096.0 * folded[static_cast<std::size_t>(t)]));
      sum += weights[t];
      if (weights[t] > weights[largest]) largest = t;
    }
    weights[largest] = static_cast<std::int16_t>(weights[largest] + 4096 - sum);
    plan.first[static_cast<std::size_t>(x)] = first;
  }
  // Drop the columns of taps that are 0 for every output column.
  int lead = plan.taps, used = 0;
  for (int x = 0; x < width; ++x) {
    const std::int16_t* weights = plan.weights.data() + static_cast<std::size_t>(x) * plan.taps;
    int low = 0, high = plan.taps - 1;
    while (low < high && weights[low] == 0) ++low;
    while (high > low && weights[high] == 0) --high;
    lead = std::min(lead, low);
    used = std::max(used, high + 1);
  }
  if (lead > 0 || used < plan.taps) {
    const int taps = used - lead;
    std::vector<std::int16_t> trimmed(static_cast<std::size_t>(width) * taps);
    for (int x = 0; x < width; ++x) {
      std::copy_n(plan.weights.data() + static_cast<std::size_t>(x) * plan.taps + lead, taps, trimmed.data() + static_cast<std::size_t>(x) * taps);
      plan.first[static_cast<std::size_t>(x)] += lead;
    }
    plan.taps = taps;
    plan.weights = std::move(trimmed);
  }
  return plan;
}

struct NarrowSource {
  Narrowing plan;
  ImageRef image;
  VipsImage* inputs[2] = {nullptr, nullptr};
};

template <int Bands>
void narrow_rows(const Narrowing& plan, VipsRegion* in, VipsRegion* out, int from, int to) {
  const VipsRect area = out->valid;
  const int taps = plan.taps;
  const std::ptrdiff_t row_bytes = static_cast<std::ptrdiff_t>(to - from) * Bands;
  for (int y = area.top; y < area.top + area.height; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(in, from, y));
    auto* q = reinterpret_cast<unsigned char*>(VIPS_REGION_ADDR(out, area.left, y));
    for (int x = area.left; x < area.left + area.width; ++x, q += Bands) {
      const std::int16_t* weights = plan.weights.data() + static_cast<std::size_t>(x) * taps;
      const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(plan.first[static_cast<std::size_t>(x)] - from) * Bands;
      const unsigned char* p = row + offset;
#if defined(__SSE2__)
      // Two taps at a time, every band at once: each tap's pixel is read as 4 bytes, so with 3
      // bands the last one must not be the row's last pixel.
      if (Bands == 4 || (Bands == 3 && offset + static_cast<std::ptrdiff_t>(taps) * Bands + 1 <= row_bytes)) {
        const __m128i zero = _mm_setzero_si128();
        __m128i sums = _mm_set1_epi32(2048);
        const auto pixel = [&](int t) {
          std::int32_t bytes = 0;
          std::memcpy(&bytes, p + static_cast<std::ptrdiff_t>(t) * Bands, 4);
          return _mm_cvtsi32_si128(bytes);
        };
        int t = 0;
        for (; t + 1 < taps; t += 2) {
          const __m128i pair = _mm_unpacklo_epi8(_mm_unpacklo_epi8(pixel(t), pixel(t + 1)), zero);
          const auto both = static_cast<std::int32_t>(static_cast<std::uint16_t>(weights[t]) |
                                                      (static_cast<std::uint32_t>(static_cast<std::uint16_t>(weights[t + 1])) << 16));
          sums = _mm_add_epi32(sums, _mm_madd_epi16(pair, _mm_set1_epi32(both)));
        }
        if (t < taps) {
          const __m128i single = _mm_unpacklo_epi8(_mm_unpacklo_epi8(pixel(t), zero), zero);
          sums = _mm_add_epi32(sums, _mm_madd_epi16(single, _mm_set1_epi32(static_cast<std::uint16_t>(weights[t]))));
        }
        const __m128i narrowed = _mm_srai_epi32(sums, 12);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(narrowed, narrowed), zero);
        const std::int32_t packed = _mm_cvtsi128_si32(bytes);
        std::memcpy(q, &packed, Bands);
        continue;
      }
#endif
      // One sum a band, spelt out: the compiler keeps them in registers.
      int s0 = 2048, s1 = 2048, s2 = 2048, s3 = 2048;
      for (int t = 0; t < taps; ++t, p += Bands) {
        const int weight = weights[t];
        s0 += weight * p[0];
        if constexpr (Bands > 1) s1 += weight * p[1];
        if constexpr (Bands > 2) s2 += weight * p[2];
        if constexpr (Bands > 3) s3 += weight * p[3];
      }
      const auto put = [](int sum) { return static_cast<unsigned char>(std::clamp(sum >> 12, 0, 255)); };
      q[0] = put(s0);
      if constexpr (Bands > 1) q[1] = put(s1);
      if constexpr (Bands > 2) q[2] = put(s2);
      if constexpr (Bands > 3) q[3] = put(s3);
    }
  }
}

int narrow_generate(VipsRegion* out, void* sequence, void*, void* client, gboolean*) {
  auto* in = static_cast<VipsRegion*>(sequence);
  const auto* source = static_cast<const NarrowSource*>(client);
  const Narrowing& plan = source->plan;
  const VipsRect area = out->valid;
  const int from = plan.first[static_cast<std::size_t>(area.left)];
  const int to = std::min(vips_image_get_width(source->image.get()), plan.first[static_cast<std::size_t>(area.left + area.width - 1)] + plan.taps);
  VipsRect needed{from, area.top, to - from, area.height};
  if (vips_region_prepare(in, &needed) != 0) return -1;
  switch (out->im->Bands) {
    case 1: narrow_rows<1>(plan, in, out, from, to); break;
    case 2: narrow_rows<2>(plan, in, out, from, to); break;
    case 3: narrow_rows<3>(plan, in, out, from, to); break;
    default: narrow_rows<4>(plan, in, out, from, to); break;
  }
  return 0;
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
  // Only the header has been read so far. A small file may declare a huge picture (a provider's
  // 1 MB PNG of 32768×32768 took 15 s and 300 MB to scale): refused before any pixel is decoded.
  opened.width = vips_image_get_width(opened.image.get());
  opened.height = vips_image_get_height(opened.image.get());
  if (!within_pixel_limits(static_cast<std::uint64_t>(opened.width), static_cast<std::uint64_t>(opened.height))) {
    return Unexpected{std::string(role) + " " + size_text(opened.width, opened.height) + " 过大，无法合成（每边最多 " +
                      std::to_string(kClipboardMaxSide) + " 像素，总共最多 " + std::to_string(kClipboardMaxPixels) +
                      " 像素）"};
  }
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

  // The usual case, an opaque output a little larger than the picture: libvips' vertical step,
  // and the horizontal one done here, with the same kernel, several times faster.
  const bool alpha = vips_image_hasalpha(image);
  if (!alpha && vips_image_get_format(image) == VIPS_FORMAT_UCHAR && vips_image_get_bands(image) <= 4 &&
      width <= from_width && height <= from_height && 2 * width >= from_width && 2 * height >= from_height) {
    if (height != from_height) {
      ImageRef shorter;
      if (vips_reducev(current.get(), shorter.out(), static_cast<double>(from_height) / height, "kernel",
                       VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
        return Unexpected{take_vips_error()};
      }
      current = std::move(shorter);
    }
    if (width != from_width) {
      auto narrower = narrow(current.get(), width);
      if (!narrower) return Unexpected{narrower.error()};
      current = std::move(*narrower);
    }
  } else {
    // Colour under transparent pixels must not bleed into their neighbours.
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

Result<ImageRef, std::string> narrow(VipsImage* image, int width) {
  const int from_width = vips_image_get_width(image);
  const int bands = vips_image_get_bands(image);
  if (vips_image_get_format(image) != VIPS_FORMAT_UCHAR || bands < 1 || bands > 4 || width <= 0 || width > from_width) {
    return Unexpected{std::string("narrowing needs 8-bit pixels of at most 4 bands and fewer columns")};
  }
  ImageRef out(vips_image_new());
  auto* source = new NarrowSource{narrowing(from_width, width), ImageRef(image)};
  g_object_ref(image);
  source->inputs[0] = image;
  g_object_set_data_full(G_OBJECT(out.get()), "brushloom-narrow-source", source,
                         [](gpointer data) { delete static_cast<NarrowSource*>(data); });
  if (vips_image_pipeline_array(out.get(), VIPS_DEMAND_STYLE_THINSTRIP, source->inputs) != 0) return Unexpected{take_vips_error()};
  out.get()->Xsize = width;
  if (vips_image_generate(out.get(), vips_start_one, narrow_generate, vips_stop_one, image, source) != 0) {
    return Unexpected{take_vips_error()};
  }
  return out;
}

Result<KeepWeights, std::string> keep_weights(VipsImage* mask) {
  auto map = keep_map_of(mask);
  if (!map) return Unexpected{map.error()};
  return feather(*map);
}

Result<KeepWeights, std::string> keep_weights(const std::string& path, VipsImage* mask) {
  // A mask's PNG is small (long runs compress well); a large file is left to libvips' streaming.
  constexpr std::streamoff kLargest = 64 << 20;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0 || size > kLargest) return keep_weights(mask);
  std::string file(static_cast<std::size_t>(size), '\0');
  if (!in.seekg(0) || !in.read(file.data(), size)) return keep_weights(mask);
  auto map = plain_png_keep_map(file, vips_image_get_width(mask), vips_image_get_height(mask));
  if (!map) return keep_weights(mask);
  return feather(*map);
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
  auto weights = keep_weights(files.mask, mask->image.get());
  if (!weights) return failed(weights.error());
  const bool alpha = vips_image_hasalpha(target->image.get()) || vips_image_hasalpha(output->image.get());
  auto kept = to_srgb8(target->image.get(), alpha);
  if (!kept) return failed(kept.error());
  auto edited = to_srgb8(output->image.get(), alpha);
  if (!edited) return failed(edited.error());
  auto scaled = scale_to_size(edited->get(), width, height);
  if (!scaled) return failed(scaled.error());

  auto blended = blend(std::move(*weights), std::move(*kept), std::move(*scaled));
  if (!blended) return failed(blended.error());
  auto bytes = encode_image(blended->get(), format, quality);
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
