// Compositing a provider's output into the picture a mask was painted on: exact pixels away from
// the mask's edge, a blend across it, scaling, the output formats, bad input, and the command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "imaging/composite.hpp"
#include "store/images.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using brushloom::StoredImage;
using brushloom::StoreImageRequest;
using brushloom::imaging::ImageFormat;
using brushloom::imaging::ImageRef;
using nlohmann::json;

namespace {

// Pixels as the test builds and reads them: rows top to bottom, `bands` bytes a pixel.
struct Pixels {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<unsigned char> data;
  const unsigned char* at(int x, int y) const {
    return data.data() + (static_cast<std::size_t>(y) * width + x) * bands;
  }
};

Pixels make_pixels(int width, int height, int bands, const std::function<void(int, int, unsigned char*)>& paint) {
  Pixels pixels{width, height, bands, std::vector<unsigned char>(static_cast<std::size_t>(width) * height * bands)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) paint(x, y, pixels.data.data() + (static_cast<std::size_t>(y) * width + x) * bands);
  }
  return pixels;
}

ImageRef to_image(const Pixels& pixels) {
  ImageRef image(vips_image_new_from_memory_copy(pixels.data.data(), pixels.data.size(), pixels.width, pixels.height,
                                                 pixels.bands, VIPS_FORMAT_UCHAR));
  EXPECT_TRUE(image);
  image.get()->Type = pixels.bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  return image;
}

Pixels read_pixels(VipsImage* image) {
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(image, &size);
  EXPECT_NE(memory, nullptr) << brushloom::imaging::take_vips_error();
  Pixels pixels{vips_image_get_width(image), vips_image_get_height(image), vips_image_get_bands(image),
                std::vector<unsigned char>(static_cast<unsigned char*>(memory), static_cast<unsigned char*>(memory) + size)};
  g_free(memory);
  return pixels;
}

Pixels decode(const std::string& bytes) {
  ImageRef image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  EXPECT_TRUE(image) << brushloom::imaging::take_vips_error();
  return read_pixels(image.get());
}

std::string encode_png(const Pixels& pixels) {
  ImageRef image = to_image(pixels);
  auto bytes = brushloom::imaging::encode_image(image.get(), ImageFormat::Png, 100);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  return bytes ? *bytes : std::string();
}

// Smooth fields, different everywhere between the picture and the output (lossy encoders keep
// them close), with an alpha band on request.
Pixels picture(int width, int height, int bands) {
  return make_pixels(width, height, bands, [&](int x, int y, unsigned char* p) {
    p[0] = static_cast<unsigned char>(20 + 180 * x / std::max(1, width - 1));
    p[1] = static_cast<unsigned char>(30 + 160 * y / std::max(1, height - 1));
    p[2] = 90;
    if (bands == 4) p[3] = static_cast<unsigned char>(x < width / 8 ? 120 : 255);
  });
}

Pixels provider_output(int width, int height) {
  return make_pixels(width, height, 3, [&](int x, int y, unsigned char* p) {
    p[0] = 250;
    p[1] = static_cast<unsigned char>(10 + 60 * (x + y) / std::max(1, width + height - 2));
    p[2] = static_cast<unsigned char>(240 - 100 * y / std::max(1, height - 1));
  });
}

// Opaque (kept) everywhere but a band across the top, an ellipse and a bar, which are transparent
// (edited). Rows of large pictures are then all kept, all edited, or mixed.
bool edited_at(int x, int y, int width, int height) {
  const double dx = (x - width * 0.4) / (width * 0.25);
  const double dy = (y - height * 0.5) / (height * 0.3);
  return y < height / 10 || dx * dx + dy * dy <= 1.0 ||
         (y >= height * 3 / 4 && y < height * 3 / 4 + std::max(2, height / 10) && x > width / 2);
}

Pixels mask_for(int width, int height) {
  return make_pixels(width, height, 4, [&](int x, int y, unsigned char* p) {
    p[0] = p[1] = p[2] = 0;
    p[3] = edited_at(x, y, width, height) ? 0 : 255;
  });
}

// Whether every mask pixel within `radius` (a square) of (x, y) is kept, or every one edited.
class EdgeDistance {
 public:
  EdgeDistance(int width, int height) : width_(width), height_(height), sums_(static_cast<std::size_t>(width + 1) * (height + 1)) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        sums_[index(x + 1, y + 1)] = (edited_at(x, y, width, height) ? 1 : 0) + sums_[index(x, y + 1)] +
                                     sums_[index(x + 1, y)] - sums_[index(x, y)];
      }
    }
  }
  // 1: all edited, 0: all kept, -1: near an edge.
  int uniform(int x, int y, int radius) const {
    const int x0 = std::max(0, x - radius), y0 = std::max(0, y - radius);
    const int x1 = std::min(width_, x + radius + 1), y1 = std::min(height_, y + radius + 1);
    const std::int64_t edited = sums_[index(x1, y1)] - sums_[index(x0, y1)] - sums_[index(x1, y0)] + sums_[index(x0, y0)];
    if (edited == 0) return 0;
    if (edited == static_cast<std::int64_t>(x1 - x0) * (y1 - y0)) return 1;
    return -1;
  }

 private:
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * (width_ + 1) + x; }
  int width_, height_;
  std::vector<std::int64_t> sums_;
};

class CompositeTest : public ::testing::Test {
 protected:
  brushloom::testing::TempAppPaths temp;

  void SetUp() override { ASSERT_TRUE(brushloom::imaging::ensure_vips_started()); }

  std::string store(const std::string& bytes, const char* mime_type = "image/png") {
    StoreImageRequest request;
    request.source = "upload";
    auto stored = brushloom::store_image_bytes(temp.paths, request, mime_type, bytes);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text());
    return stored ? stored->id : std::string();
  }

  brushloom::Result<StoredImage, std::string> composite(const std::string& target, const std::string& mask,
                                                        const std::string& output, ImageFormat format = ImageFormat::Png,
                                                        std::optional<int> compression = std::nullopt) {
    return brushloom::imaging::composite_masked_output(temp.paths, {target, mask, output, format, compression, std::nullopt});
  }
};

struct SizeCase {
  const char* name;
  int width, height;                // the picture and its mask
  int output_width, output_height;  // the provider's image
  int bands;                        // of the picture
};

// For PNG: every pixel farther than the feather from the mask's edge is the picture's own where
// the mask keeps and the (scaled) provider's where it edits, byte for byte; near the edge each
// channel lies between the two, and the edge really is blended.
TEST_F(CompositeTest, PixelsAwayFromTheEdgeAreExactlyThePicturesOrTheProvidersAcrossSizes) {
  const SizeCase cases[] = {
      {"same size", 64, 48, 64, 48, 3},
      {"output twice as large", 64, 48, 128, 96, 3},
      {"output smaller", 90, 60, 60, 40, 3},
      {"aspect within 1 %", 200, 100, 201, 100, 3},
      {"portrait, larger feather", 900, 1600, 768, 1365, 3},
      {"picture with alpha", 80, 80, 80, 80, 4},
      {"picture with alpha, scaled", 80, 80, 100, 100, 4},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Pixels target = picture(c.width, c.height, c.bands);
    const Pixels output = provider_output(c.output_width, c.output_height);
    const std::string target_id = store(encode_png(target));
    const std::string mask_id = store(encode_png(mask_for(c.width, c.height)));
    const std::string output_id = store(encode_png(output));

    auto stored = composite(target_id, mask_id, output_id);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->mime_type, "image/png");
    EXPECT_EQ(stored->source, "generated");
    EXPECT_EQ(stored->width, c.width);
    EXPECT_EQ(stored->height, c.height);
    EXPECT_EQ(fs::path(stored->file_path).extension(), ".png");
    const Pixels result = decode(brushloom::testing::read_file(stored->file_path));
    ASSERT_EQ(result.width, c.width);
    ASSERT_EQ(result.height, c.height);
    ASSERT_EQ(result.bands, c.bands);

    // The provider's image as it is laid in: the same conversion and scaling.
    ImageRef output_image = to_image(output);
    auto converted = brushloom::imaging::to_srgb8(output_image.get(), c.bands == 4);
    ASSERT_TRUE(converted);
    auto scaled = brushloom::imaging::scale_to_size(converted->get(), c.width, c.height);
    ASSERT_TRUE(scaled) << scaled.error();
    const Pixels laid_in = read_pixels(scaled->get());
    ASSERT_EQ(laid_in.bands, c.bands);

    const int radius = brushloom::imaging::feather_radius(c.width, c.height);
    const EdgeDistance edges(c.width, c.height);
    int kept = 0, edited = 0, blended = 0, mismatches = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const unsigned char* got = result.at(x, y);
        const unsigned char* mine = target.at(x, y);
        const unsigned char* theirs = laid_in.at(x, y);
        const int side = edges.uniform(x, y, radius);
        bool strictly_between = false;
        for (int b = 0; b < c.bands; ++b) {
          const int expected = side == 0 ? mine[b] : theirs[b];
          if (side != -1 && got[b] != expected && ++mismatches <= 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << " band " << b << ": " << int(got[b]) << " != " << expected
                          << (side == 0 ? " (kept)" : " (edited)");
          }
          if (side == -1) {
            const int low = std::min(mine[b], theirs[b]), high = std::max(mine[b], theirs[b]);
            if ((got[b] < low || got[b] > high) && ++mismatches <= 5) {
              ADD_FAILURE() << "edge pixel " << x << "," << y << " band " << b << ": " << int(got[b]) << " outside "
                            << low << ".." << high;
            }
            strictly_between = strictly_between || (got[b] > low && got[b] < high);
          }
        }
        if (side == 0) ++kept;
        else if (side == 1) ++edited;
        else if (strictly_between) ++blended;
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(kept, c.width * c.height / 3);
    EXPECT_GT(edited, c.width * c.height / 20);
    EXPECT_GT(blended, 0) << "no pixel along the edge is a blend";
  }
}

// A bigger picture gets a wider feather, and the edge's pixels step from one side to the other
// rather than jumping.
TEST_F(CompositeTest, FeatherGrowsWithThePictureAndRampsAcrossTheEdge) {
  EXPECT_EQ(brushloom::imaging::feather_radius(64, 48), 2);
  EXPECT_EQ(brushloom::imaging::feather_radius(1920, 1440), 4);

  // One straight edge across the middle: kept before it, edited from it on. Across it the weights
  // fall step by step; `radius` or more away they are exactly 255 and 0.
  struct EdgeCase {
    int width, height;
    bool across_x;  // the edge crosses the x axis (a vertical line)
    int radius;
  };
  for (const EdgeCase& c : {EdgeCase{100, 10, true, 2}, EdgeCase{1600, 30, true, 3}, EdgeCase{12, 4096, false, 8}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ASSERT_EQ(brushloom::imaging::feather_radius(c.width, c.height), c.radius);
    const int length = c.across_x ? c.width : c.height;
    const int edge = length / 2;
    const Pixels mask = make_pixels(c.width, c.height, 4, [&](int x, int y, unsigned char* p) {
      p[0] = p[1] = p[2] = 0;
      p[3] = (c.across_x ? x : y) < edge ? 255 : 0;
    });
    ImageRef image = to_image(mask);
    auto weights = brushloom::imaging::keep_weights(image.get());
    ASSERT_TRUE(weights) << weights.error();
    const Pixels result{weights->width, weights->height, 1, weights->values};
    ASSERT_EQ(result.data.size(), static_cast<std::size_t>(c.width) * c.height);
    int mismatches = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const int i = c.across_x ? x : y;
        const int w = *result.at(x, y);
        const int before = i > 0 ? *result.at(c.across_x ? x - 1 : x, c.across_x ? y : y - 1) : 255;
        const bool wrong = (i < edge - c.radius && w != 255) || (i >= edge + c.radius && w != 0) || w > before ||
                           (i == edge - 1 && (w <= 127 || w == 255)) || (i == edge && (w >= 128 || w == 0));
        if (wrong && ++mismatches <= 5) ADD_FAILURE() << "weight " << w << " at " << x << "," << y;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Weights are a blur with one kernel across and down, rounded once, so a mask turned on its side
// gets its weights turned on their side, wherever the edges run (blobs, single pixels, edges at
// the picture's border). Each row's spans bound exactly the weights below 255 and above 0.
TEST_F(CompositeTest, FeatherWeightsTurnWithTheMaskAndTheirSpansBoundThem) {
  const auto blobs = [](int x, int y) {
    const double dx = (x - 120) / 70.0, dy = (y - 60) / 45.0;
    const double ex = (x - 260) / 25.0, ey = (y - 150) / 60.0;
    return dx * dx + dy * dy <= 1.0 || ex * ex + ey * ey <= 1.0 || (x < 30 && y > 140) || (x % 53 == 7 && y % 41 == 11) ||
           (y >= 190 && x > 200);
  };
  const int width = 300, height = 200;
  const Pixels upright = make_pixels(width, height, 4, [&](int x, int y, unsigned char* p) {
    p[0] = p[1] = p[2] = 0;
    p[3] = blobs(x, y) ? 0 : 255;
  });
  const Pixels turned = make_pixels(height, width, 4, [&](int x, int y, unsigned char* p) {
    p[0] = p[1] = p[2] = 0;
    p[3] = blobs(y, x) ? 0 : 255;
  });
  ImageRef upright_image = to_image(upright), turned_image = to_image(turned);
  auto a = brushloom::imaging::keep_weights(upright_image.get());
  auto b = brushloom::imaging::keep_weights(turned_image.get());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->width, width);
  ASSERT_EQ(b->width, height);
  int mismatches = 0, ramp = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int w = a->row(y)[x];
      if (w != b->row(x)[y] && ++mismatches <= 5) ADD_FAILURE() << "at " << x << "," << y << ": " << w << " != " << int(b->row(x)[y]);
      ramp += w != 0 && w != 255;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(ramp, 500);

  for (const auto* weights : {&*a, &*b}) {
    for (int y = 0; y < weights->height; ++y) {
      const unsigned char* row = weights->row(y);
      for (const auto& [span, outside] : {std::pair{weights->provider[y], 255}, std::pair{weights->picture[y], 0}}) {
        int from = 0, to = weights->width;
        while (from < to && row[from] == outside) ++from;
        while (to > from && row[to - 1] == outside) --to;
        if (from == to) {
          EXPECT_EQ(span.from, span.to) << "row " << y;
        } else {
          EXPECT_EQ(span.from, from) << "row " << y;
          EXPECT_EQ(span.to, to) << "row " << y;
        }
      }
    }
  }
}

// The page's masks are read straight from their PNG bytes; every kind of PNG gives the weights
// libvips' decoding gives, and damaged files fail rather than passing as masks.
TEST_F(CompositeTest, MaskFilesGiveTheWeightsOfTheirDecodedPixels) {
  const int width = 150, height = 90;
  // Levels on both sides of the threshold (127 and 128 included), a few single flipped pixels, and
  // colour noise so that each row filter has work to do.
  const auto level = [](int x, int y) {
    const double dx = (x - 70) / 50.0, dy = (y - 45) / 30.0;
    const bool edited = (dx * dx + dy * dy <= 1.0) != (x % 23 == 5 && y % 19 == 3);
    const int spread = (x * 7 + y * 13) % 128;
    return static_cast<unsigned char>(edited ? 127 - spread : 128 + spread);
  };
  const auto mask = [&](int bands) {
    return make_pixels(width, height, bands, [&](int x, int y, unsigned char* p) {
      for (int b = 0; b + 1 < bands; ++b) p[b] = static_cast<unsigned char>((x * 31 + y * 17 + b * 101) % 256);
      p[bands - 1] = level(x, y);
      if (bands == 3) p[0] = p[1] = p[2];  // no alpha: the grey level counts
    });
  };
  struct KindCase {
    const char* name;
    int bands;
    VipsForeignPngFilter filter;
    bool sixteen_bits;
    bool interlace;
  };
  const KindCase cases[] = {
      {"RGBA, no filter", 4, VIPS_FOREIGN_PNG_FILTER_NONE, false, false},
      {"RGBA, sub", 4, VIPS_FOREIGN_PNG_FILTER_SUB, false, false},
      {"RGBA, up", 4, VIPS_FOREIGN_PNG_FILTER_UP, false, false},
      {"RGBA, average", 4, VIPS_FOREIGN_PNG_FILTER_AVG, false, false},
      {"RGBA, Paeth", 4, VIPS_FOREIGN_PNG_FILTER_PAETH, false, false},
      {"RGBA, chosen per row", 4, VIPS_FOREIGN_PNG_FILTER_ALL, false, false},
      {"grey and alpha", 2, VIPS_FOREIGN_PNG_FILTER_ALL, false, false},
      {"grey", 1, VIPS_FOREIGN_PNG_FILTER_ALL, false, false},
      {"grey, up", 1, VIPS_FOREIGN_PNG_FILTER_UP, false, false},
      {"grey and alpha, average", 2, VIPS_FOREIGN_PNG_FILTER_AVG, false, false},
      {"RGB", 3, VIPS_FOREIGN_PNG_FILTER_ALL, false, false},
      {"RGBA, 16 bits", 4, VIPS_FOREIGN_PNG_FILTER_ALL, true, false},
      {"RGBA, interlaced", 4, VIPS_FOREIGN_PNG_FILTER_ALL, false, true},
  };
  // The same weights from the file as from libvips' decoding of it; both fail or neither does.
  int files = 0;
  const auto same_as_decoded = [&](const std::string& bytes, bool must_succeed) {
    // A new name each time: libvips remembers what it loaded by file name.
    const fs::path file = temp.root.path() / ("mask-" + std::to_string(++files) + ".png");
    brushloom::testing::write_file(file, bytes);
    auto opened = brushloom::imaging::open_image_file(file.string(), VIPS_ACCESS_SEQUENTIAL);
    ASSERT_TRUE(opened) << opened.error();
    auto from_file = brushloom::imaging::keep_weights(file.string(), opened->get());
    auto decoded_image = brushloom::imaging::open_image_file(file.string(), VIPS_ACCESS_RANDOM);
    ASSERT_TRUE(decoded_image) << decoded_image.error();
    auto decoded = brushloom::imaging::keep_weights(decoded_image->get());
    ASSERT_EQ(static_cast<bool>(from_file), static_cast<bool>(decoded)) << (from_file ? decoded.error() : from_file.error());
    if (must_succeed) {
      ASSERT_TRUE(decoded) << decoded.error();
    }
    if (!decoded) return;
    EXPECT_TRUE(from_file->values == decoded->values);
    if (must_succeed) {
      EXPECT_GT(std::count(decoded->values.begin(), decoded->values.end(), 255), 4000);
      EXPECT_GT(std::count(decoded->values.begin(), decoded->values.end(), 0), 2000);
    }
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRef image = to_image(mask(c.bands));
    if (c.sixteen_bits) {
      // Widened first: libvips' PNG writer does not widen 8-bit pixels itself.
      ImageRef wide;
      ASSERT_EQ(vips_colourspace(image.get(), wide.out(), VIPS_INTERPRETATION_RGB16, nullptr), 0);
      image = std::move(wide);
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(vips_pngsave_buffer(image.get(), &buffer, &length, "filter", c.filter, "interlace", c.interlace, nullptr), 0)
        << brushloom::imaging::take_vips_error();
    same_as_decoded(std::string(static_cast<const char*>(buffer), length), true);
    g_free(buffer);
  }

  // Damaged pixel data: a changed byte that the chunk's check sum catches, the same with the sum
  // made to match (the compressed stream's own check catches it), and data cut short.
  const std::string good = encode_png(mask(4));
  const std::size_t idat = good.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::uint32_t idat_length = 0;
  for (int i = 4; i >= 1; --i) idat_length = (idat_length << 8) | std::uint8_t(good[idat - i]);
  std::string bad_sum = good;
  bad_sum[idat + 4 + idat_length / 2] ^= 0x55;
  std::string bad_stream = bad_sum;
  std::uint32_t crc = 0xffffffffu;  // PNG's CRC-32 over the chunk's type and data
  for (std::size_t i = idat; i < idat + 4 + idat_length; ++i) {
    crc ^= std::uint8_t(bad_stream[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xffffffffu;
  for (int i = 0; i < 4; ++i) bad_stream[idat + 4 + idat_length + i] = static_cast<char>(crc >> (24 - 8 * i));
  const std::string cut_short = good.substr(0, idat + 4 + idat_length / 2);
  for (const auto& [name, bytes] : {std::pair{"check sum", bad_sum}, std::pair{"stream", bad_stream}, std::pair{"cut short", cut_short}}) {
    SCOPED_TRACE(name);
    same_as_decoded(bytes, false);
  }
}

// The horizontal lanczos3 step done here gives libvips' own result to within rounding, on fine
// detail too (which shows any shift of the kernel), and keeps an even colour exactly.
TEST_F(CompositeTest, NarrowingMatchesLibvipsLanczos3) {
  struct NarrowCase {
    int from, to, bands;
  };
  const NarrowCase cases[] = {{600, 599, 3}, {600, 560, 3}, {2048, 1920, 3}, {600, 400, 1}, {601, 301, 4}, {64, 32, 2}, {40, 40, 3}, {5, 3, 3}};
  for (const NarrowCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ", " + std::to_string(c.bands) + " bands");
    const int height = 12;
    const Pixels detail = make_pixels(c.from, height, c.bands, [&](int x, int y, unsigned char* p) {
      for (int b = 0; b < c.bands; ++b) {
        const unsigned hash = (static_cast<unsigned>(x) * 2654435761u) ^ (static_cast<unsigned>(y * 7 + b) * 40503u);
        p[b] = static_cast<unsigned char>(x % 50 < 25 ? (hash >> 13) % 256 : 40 + x * 150 / c.from + b * 20);
      }
    });
    ImageRef image = to_image(detail);
    image.get()->Type = VIPS_INTERPRETATION_MULTIBAND;
    auto narrowed = brushloom::imaging::narrow(image.get(), c.to);
    ASSERT_TRUE(narrowed) << narrowed.error();
    const Pixels mine = read_pixels(narrowed->get());
    ImageRef theirs_image;
    ASSERT_EQ(vips_reduceh(image.get(), theirs_image.out(), static_cast<double>(c.from) / c.to, "kernel", VIPS_KERNEL_LANCZOS3, nullptr), 0);
    const Pixels theirs = read_pixels(theirs_image.get());
    ASSERT_EQ(mine.width, c.to);
    ASSERT_EQ(theirs.width, c.to);
    ASSERT_EQ(mine.data.size(), theirs.data.size());
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < mine.data.size(); ++i) {
      const int difference = std::abs(int(mine.data[i]) - int(theirs.data[i]));
      total += difference;
      worst = std::max(worst, difference);
    }
    EXPECT_LE(worst, 3);
    EXPECT_LE(total / mine.data.size(), 0.5);

    const Pixels even = make_pixels(c.from, 3, c.bands, [&](int, int, unsigned char* p) {
      for (int b = 0; b < c.bands; ++b) p[b] = static_cast<unsigned char>(200 - 60 * b);
    });
    ImageRef even_image = to_image(even);
    auto even_narrowed = brushloom::imaging::narrow(even_image.get(), c.to);
    ASSERT_TRUE(even_narrowed);
    const Pixels kept = read_pixels(even_narrowed->get());
    EXPECT_TRUE(std::all_of(kept.data.begin(), kept.data.end(), [&, i = std::size_t{0}](unsigned char v) mutable {
      return v == 200 - 60 * static_cast<int>(i++ % static_cast<std::size_t>(c.bands));
    }));
  }
}

// JPEG and WebP results stay within their encoding error of the PNG composite.
TEST_F(CompositeTest, LossyFormatsStayWithinTheirEncodingError) {
  const std::string target_id = store(encode_png(picture(160, 120, 3)));
  const std::string mask_id = store(encode_png(mask_for(160, 120)));
  const std::string output_id = store(encode_png(provider_output(320, 240)));
  auto reference = composite(target_id, mask_id, output_id);
  ASSERT_TRUE(reference) << reference.error();
  const Pixels exact = decode(brushloom::testing::read_file(reference->file_path));

  struct LossyCase {
    ImageFormat format;
    std::optional<int> compression;
    const char* mime_type;
    const char* extension;
    double mean_limit;
    int max_limit;
  };
  const LossyCase cases[] = {
      {ImageFormat::Jpeg, 90, "image/jpeg", ".jpg", 2.0, 40},
      {ImageFormat::Jpeg, std::nullopt, "image/jpeg", ".jpg", 1.5, 30},
      {ImageFormat::Webp, 90, "image/webp", ".webp", 2.5, 48},
  };
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(c.mime_type + std::string(" ") + (c.compression ? std::to_string(*c.compression) : "null"));
    auto stored = composite(target_id, mask_id, output_id, c.format, c.compression);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->mime_type, c.mime_type);
    EXPECT_EQ(fs::path(stored->file_path).extension(), c.extension);
    const Pixels lossy = decode(brushloom::testing::read_file(stored->file_path));
    ASSERT_EQ(lossy.width, exact.width);
    ASSERT_EQ(lossy.height, exact.height);
    ASSERT_EQ(lossy.bands, 3);
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < exact.data.size(); ++i) {
      const int difference = std::abs(int(lossy.data[i]) - int(exact.data[i]));
      total += difference;
      worst = std::max(worst, difference);
    }
    EXPECT_LE(total / exact.data.size(), c.mean_limit);
    EXPECT_LE(worst, c.max_limit);
  }
}

// Bad input fails with a text for the person and stores nothing.
TEST_F(CompositeTest, BadInputFailsWithItsText) {
  const std::string target_id = store(encode_png(picture(64, 48, 3)));
  const std::string mask_id = store(encode_png(mask_for(64, 48)));
  const std::string output_id = store(encode_png(provider_output(64, 48)));
  const std::string small_mask_id = store(encode_png(mask_for(32, 24)));
  const std::string square_output_id = store(encode_png(provider_output(64, 64)));
  const std::string not_an_image_id = store("abc");
  std::string truncated = encode_png(provider_output(64, 48));
  truncated.resize(truncated.size() / 2);
  const std::string truncated_id = store(truncated);

  struct BadCase {
    const char* name;
    std::string target, mask, output;
    std::string expected;  // the whole text, or its start when `prefix`
    bool prefix;
  };
  const BadCase cases[] = {
      {"no picture", "missing-target", mask_id, output_id, "找不到原图（missing-target）", false},
      {"no mask", target_id, "missing-mask", output_id, "找不到遮罩（missing-mask）", false},
      {"no output", target_id, mask_id, "missing-output", "找不到服务商输出（missing-output）", false},
      {"mask of another size", target_id, small_mask_id, output_id, "遮罩尺寸 32×24 与原图 64×48 不一致", false},
      {"aspect ratios differ", target_id, mask_id, square_output_id, "服务商输出 64×64 与原图 64×48 的宽高比不同，无法合成", false},
      {"output not an image", target_id, mask_id, not_an_image_id, "无法读取服务商输出：", true},
      {"picture not an image", not_an_image_id, mask_id, output_id, "无法读取原图：", true},
      {"output cut short", target_id, mask_id, truncated_id, "合成失败：", true},
  };
  const auto count_files = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(*temp.paths.pictures_dir / "Brushloom Studio")) ++n;
    return n;
  };
  const std::size_t files_before = count_files();
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = composite(c.target, c.mask, c.output);
    ASSERT_FALSE(stored);
    if (c.prefix) {
      EXPECT_EQ(stored.error().rfind(c.expected, 0), 0u) << stored.error();
      EXPECT_GT(stored.error().size(), c.expected.size()) << "the reason is given";
    } else {
      EXPECT_EQ(stored.error(), c.expected);
    }
  }
  EXPECT_EQ(count_files(), files_before);
  auto ids = brushloom::get_all_image_ids(temp.paths);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 7u);
}

std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xffffffffu;
}

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// A PNG of a few dozen bytes whose header declares `width` × `height` 8-bit RGB pixels and whose
// data holds no deflate stream at all: decoding any of it fails, so a refusal by size can only
// have come from the header.
std::string png_declaring(std::uint32_t width, std::uint32_t height) {
  const auto chunk = [](const std::string& type, const std::string& body) {
    return big_endian(static_cast<std::uint32_t>(body.size())) + type + body + big_endian(crc32_of(type + body));
  };
  const std::string header = big_endian(width) + big_endian(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", "not deflate") + chunk("IEND", "");
}

TEST(PixelLimits, TheClipboardsLimitsASideAndInAll) {
  const struct {
    std::uint64_t width, height;
    bool allowed;
  } cases[] = {
      {1, 1, true},           {16384, 8192, true},  {8192, 16384, true},  {11585, 11585, true},
      {16384, 8193, false},   {16385, 1, false},    {1, 16385, false},    {11586, 11586, false},
      {32768, 32768, false},  {UINT64_MAX, 1, false}, {1u << 31, 1u << 31, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brushloom::within_pixel_limits(c.width, c.height), c.allowed) << c.width << "×" << c.height;
  }
}

// A picture past the clipboard's limits is refused from its header, whichever of the three it
// is, before its size is compared with the others' and before anything is decoded; the text
// names it and its size.
TEST_F(CompositeTest, PicturesPastThePixelLimitsAreRefusedFromTheirHeaders) {
  const std::string target_id = store(encode_png(picture(64, 48, 3)));
  const std::string mask_id = store(encode_png(mask_for(64, 48)));
  const std::string output_id = store(encode_png(provider_output(64, 48)));
  const std::string huge_id = store(png_declaring(32768, 32768));
  // The same aspect as the picture: only the size can refuse it.
  const std::string huge_same_aspect_id = store(png_declaring(32768, 24576));
  const std::string wide_id = store(png_declaring(16385, 4));
  const std::string too_many_id = store(png_declaring(12000, 12000));
  const std::string limits = "过大，无法合成（每边最多 16384 像素，总共最多 134217728 像素）";
  const struct {
    const char* name;
    std::string target, mask, output;
    std::string expected;
  } cases[] = {
      {"provider output 32768×32768", target_id, mask_id, huge_id, "服务商输出 32768×32768 " + limits},
      {"provider output of the picture's aspect", target_id, mask_id, huge_same_aspect_id, "服务商输出 32768×24576 " + limits},
      {"provider output too wide", target_id, mask_id, wide_id, "服务商输出 16385×4 " + limits},
      {"provider output of too many pixels", target_id, mask_id, too_many_id, "服务商输出 12000×12000 " + limits},
      {"picture", huge_id, huge_id, output_id, "原图 32768×32768 " + limits},
      {"mask", target_id, huge_id, output_id, "遮罩 32768×32768 " + limits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = composite(c.target, c.mask, c.output);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.expected);
  }
  // The provider's raw output stays stored as it was.
  auto raw = brushloom::get_image(temp.paths, huge_same_aspect_id);
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(brushloom::testing::read_file((*raw)->file_path), png_declaring(32768, 24576));
}

// The page's call: checked arguments, the work on the blocking worker, the stored record back.
class CompositeCommandTest : public CompositeTest {
 protected:
  struct Services final : brushloom::HostServices {
    int blocking_runs = 0;
    void pick_folder(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
    void run_blocking(std::function<void()> work) override {
      ++blocking_runs;
      work();
    }
    void post_to_ui(std::function<void()> work) override { work(); }
    bool write_image_to_clipboard(brushloom::RgbaImage) override { return false; }
  } services;
  brushloom::CommandTable table = brushloom::build_command_table();
  brushloom::CommandContext context{temp.paths, &services, nullptr};

  brushloom::CommandReply call(const json& args) {
    std::optional<brushloom::CommandReply> reply;
    table.dispatch(context, "composite_masked_output", args.dump(), [&](brushloom::CommandReply r) { reply = std::move(r); });
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(brushloom::CommandReply{false, "\"no answer\""});
  }
};

TEST_F(CompositeCommandTest, StoresTheCompositeOffTheWindowThreadAndAnswersItsRecord) {
  const std::string target_id = store(encode_png(picture(40, 30, 3)));
  const std::string mask_id = store(encode_png(mask_for(40, 30)));
  const std::string output_id = store(encode_png(provider_output(80, 60)));
  const fs::path folder = temp.root.path() / "chosen";

  const brushloom::CommandReply reply = call({{"targetImageId", target_id}, {"maskImageId", mask_id}, {"outputImageId", output_id},
                                              {"format", "webp"}, {"compression", 80}, {"directory", folder.string()}});
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(services.blocking_runs, 1);
  const json record = json::parse(reply.json);
  EXPECT_EQ(record["mimeType"], "image/webp");
  EXPECT_EQ(record["source"], "generated");
  EXPECT_EQ(record["width"], 40);
  EXPECT_EQ(record["height"], 30);
  EXPECT_EQ(fs::path(record["filePath"].get<std::string>()).parent_path(), folder);
  auto row = brushloom::get_image(temp.paths, record["id"].get<std::string>());
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->file_path, record["filePath"]);
  const Pixels stored = decode(brushloom::testing::read_file((*row)->file_path));
  EXPECT_EQ(stored.width, 40);

  // The failure of the work reaches the page as the text.
  const brushloom::CommandReply missing =
      call({{"targetImageId", "gone"}, {"maskImageId", mask_id}, {"outputImageId", output_id}, {"format", "png"}, {"compression", nullptr}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(json::parse(missing.json), "找不到原图（gone）");
}

TEST_F(CompositeCommandTest, RefusesArgumentsOfTheWrongShapeBeforeAnyWork) {
  const json base = {{"targetImageId", "a"}, {"maskImageId", "b"}, {"outputImageId", "c"}, {"format", "png"}};
  struct ArgCase {
    const char* key;
    json value;
    std::string expected;
  };
  const ArgCase cases[] = {
      {"format", "gif", R"(invalid args `format` for command `composite_masked_output`: invalid value: string "gif", expected "png", "jpeg" or "webp")"},
      {"targetImageId", 5, "invalid args `targetImageId` for command `composite_masked_output`: invalid type: integer `5`, expected a string"},
      {"compression", 101, "invalid args `compression` for command `composite_masked_output`: invalid value: integer `101`, expected an integer from 0 to 100 or null"},
      {"compression", 2.5, "invalid args `compression` for command `composite_masked_output`: invalid value: floating point `2.5`, expected an integer from 0 to 100 or null"},
      {"directory", 1, "invalid args `directory` for command `composite_masked_output`: invalid type: integer `1`, expected a string"},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.key);
    json args = base;
    args[c.key] = c.value;
    const brushloom::CommandReply reply = call(args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(json::parse(reply.json), c.expected);
  }
  json without = base;
  without.erase("maskImageId");
  EXPECT_EQ(json::parse(call(without).json),
            "invalid args `maskImageId` for command `composite_masked_output`: command composite_masked_output missing required key maskImageId");
  EXPECT_EQ(services.blocking_runs, 0);
}

}  // namespace
