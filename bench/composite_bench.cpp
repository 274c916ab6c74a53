// Compositing a masked edit's output over its picture, side by side with the least any such step
// must do with the same library: decode both images and encode a picture-sized result.
//   BM_Composite/<format>/<output>      composite_files: decode picture, mask and output, scale,
//                                       feather, blend, encode
//   BM_DecodeAndEncode/<format>/<output> decode the output whole, decode the picture and encode it
//   BM_MaskWeights                       the mask's share: decode it and feather its edge
// The picture is 1920×1440; outputs are 2048×1536 (scaled) and 1920×1440 (same size). The ratio
// of the two rows of one format and output is the cost of compositing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imaging/composite.hpp"

namespace {

namespace fs = std::filesystem;
using brushloom::imaging::ImageFormat;
using brushloom::imaging::ImageRef;

constexpr int kWidth = 1920;
constexpr int kHeight = 1440;

// Photo-like content: smooth colour fields with a little grain, which PNG compresses about as
// well as it does a generated picture.
std::string photo_png(int width, int height, unsigned seed) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t state = seed;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const int grain = static_cast<int>(state >> 28) - 8;
      unsigned char* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      p[0] = static_cast<unsigned char>(std::clamp(40 + 170 * x / width + grain, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(60 + 150 * y / height + grain, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(static_cast<int>(seed % 200) + (x + y) % 32 + grain, 0, 255));
    }
  }
  ImageRef image(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR));
  image.get()->Type = VIPS_INTERPRETATION_sRGB;
  auto bytes = brushloom::imaging::encode_image(image.get(), ImageFormat::Png, 100);
  if (!bytes) std::abort();
  return *bytes;
}

// Opaque everywhere but a large ellipse, as a painted region would be.
std::string mask_png(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double dx = (x - width * 0.45) / (width * 0.3);
      const double dy = (y - height * 0.5) / (height * 0.35);
      pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3] = dx * dx + dy * dy <= 1.0 ? 0 : 255;
    }
  }
  ImageRef image(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 4, VIPS_FORMAT_UCHAR));
  image.get()->Type = VIPS_INTERPRETATION_sRGB;
  auto bytes = brushloom::imaging::encode_image(image.get(), ImageFormat::Png, 100);
  if (!bytes) std::abort();
  return *bytes;
}

struct Files {
  fs::path root;
  brushloom::imaging::CompositeFiles scaled;
  brushloom::imaging::CompositeFiles same_size;

  Files() {
    if (!brushloom::imaging::ensure_vips_started()) std::abort();
    std::string pattern = (fs::temp_directory_path() / "brushloom-composite-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    const auto write = [&](const char* name, const std::string& bytes) {
      std::ofstream(root / name, std::ios::binary) << bytes;
      return (root / name).string();
    };
    const std::string target = write("target.png", photo_png(kWidth, kHeight, 7));
    const std::string mask = write("mask.png", mask_png(kWidth, kHeight));
    scaled = {target, mask, write("output-2048.png", photo_png(2048, 1536, 91))};
    same_size = {target, mask, write("output-1920.png", photo_png(kWidth, kHeight, 91))};
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Files& files() {
  static Files instance;
  return instance;
}

void composite(benchmark::State& state, const brushloom::imaging::CompositeFiles& input, ImageFormat format) {
  for (auto _ : state) {
    auto result = brushloom::imaging::composite_files(input, format, 90);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}

// The output is decoded on a thread of its own while the picture is decoded and encoded, so the
// reference gets the same overlap the composite's pipeline has.
void decode_and_encode(benchmark::State& state, const brushloom::imaging::CompositeFiles& input, ImageFormat format) {
  for (auto _ : state) {
    bool decoded = false;
    std::thread output_decoder([&] {
      auto output = brushloom::imaging::open_image_file(input.output, VIPS_ACCESS_SEQUENTIAL);
      if (!output) return;
      ImageRef pixels(vips_image_copy_memory(output->get()));
      decoded = static_cast<bool>(pixels);
    });
    auto target = brushloom::imaging::open_image_file(input.target, VIPS_ACCESS_SEQUENTIAL);
    auto bytes = target ? brushloom::imaging::encode_image(target->get(), format, 90)
                        : brushloom::Result<std::string, std::string>(brushloom::Unexpected{target.error()});
    output_decoder.join();
    if (!bytes) state.SkipWithError(bytes.error().c_str());
    if (!decoded) state.SkipWithError("the output did not decode");
    benchmark::DoNotOptimize(bytes);
  }
}

// The mask's part alone: decoding it and feathering its edge.
void mask_weights(benchmark::State& state, const std::string& mask) {
  for (auto _ : state) {
    auto image = brushloom::imaging::open_image_file(mask, VIPS_ACCESS_SEQUENTIAL);
    if (!image) {
      state.SkipWithError(image.error().c_str());
      break;
    }
    auto weights = brushloom::imaging::keep_weights(mask, image->get());
    if (!weights) {
      state.SkipWithError(weights.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(weights);
  }
}

}  // namespace

// Each composite row is followed by its reference row, so both see the same machine load.
int main(int argc, char** argv) {
  const std::pair<ImageFormat, const char*> formats[] = {
      {ImageFormat::Png, "png"}, {ImageFormat::Jpeg, "jpeg"}, {ImageFormat::Webp, "webp"}};
  for (const auto& [format, name] : formats) {
    for (const auto& [input, size] : {std::pair{&files().scaled, "2048x1536"}, std::pair{&files().same_size, "1920x1440"}}) {
      const std::string suffix = std::string("/") + name + "/" + size;
      for (auto* bench : {benchmark::RegisterBenchmark(("BM_Composite" + suffix).c_str(), composite, *input, format),
                          benchmark::RegisterBenchmark(("BM_DecodeAndEncode" + suffix).c_str(), decode_and_encode, *input, format)}) {
        bench->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(2.0);
      }
    }
  }
  benchmark::RegisterBenchmark("BM_MaskWeights/1920x1440", mask_weights, files().same_size.mask)
      ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(2.0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
