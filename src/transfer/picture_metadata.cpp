#include "transfer/picture_metadata.hpp"

#include <time.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include <exiv2/exiv2.hpp>
#include <zlib.h>

namespace brushloom {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_of(const json* value) {
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return value->dump();
  return {};
}

// The index of `id` in the array `key` of `task`, if it is there.
std::optional<std::size_t> position_in(const json& task, const char* key, std::string_view id) {
  const json* list = member(task, key);
  if (!list || !list->is_array()) return std::nullopt;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].is_string() && (*list)[i].get_ref<const std::string&>() == id) return i;
  }
  return std::nullopt;
}

// A parameter as the provider performed it when it said so (for this picture, then for the
// task), else as it was asked for.
std::string parameter(const json& task, std::string_view image_id, const char* key) {
  if (const json* by_image = member(task, "actualParamsByImage")) {
    if (const json* own = member(*by_image, std::string(image_id).c_str())) {
      if (std::string text = text_of(member(*own, key)); !text.empty()) return text;
    }
  }
  if (const json* actual = member(task, "actualParams")) {
    if (std::string text = text_of(member(*actual, key)); !text.empty()) return text;
  }
  if (const json* params = member(task, "params")) return text_of(member(*params, key));
  return {};
}

std::string upper(std::string text) {
  for (char& c : text) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// ---- PNG description chunk -----------------------------------------------------------------------

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";
constexpr std::string_view kDescriptionKeyword = "Description";

void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.append(type).append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
  put_be32(chunk, static_cast<std::uint32_t>(crc));
  return chunk;
}

// The prompt in ISO 8859-1 when every character has a place there; nullopt otherwise.
std::optional<std::string> latin1_of(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      if (lead == 0) return std::nullopt;
      out.push_back(static_cast<char>(lead));
      ++i;
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < utf8.size()) {
      out.push_back(static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// tEXt holds ISO 8859-1 only; a prompt in other scripts goes into the international form of the
// same chunk (iTXt, uncompressed UTF-8), which is what tEXt readers of today also read. Writing
// UTF-8 into tEXt would show as mojibake in every reader that follows the PNG rules.
std::string description_chunk(std::string_view prompt) {
  std::string data(kDescriptionKeyword);
  data.push_back('\0');
  if (auto latin1 = latin1_of(prompt)) return png_chunk("tEXt", data + *latin1);
  data.append(std::string_view("\0\0\0\0", 4));  // no compression, method 0, no language, no translation
  data.append(prompt);
  return png_chunk("iTXt", data);
}

// Whether a chunk is a text chunk whose keyword is "Description".
bool is_description_chunk(std::string_view type, std::string_view data) {
  if (type != "tEXt" && type != "zTXt" && type != "iTXt") return false;
  return data.starts_with(kDescriptionKeyword) && data.size() > kDescriptionKeyword.size() &&
         data[kDescriptionKeyword.size()] == '\0';
}

// `png` with any earlier description chunk dropped and ours placed right after the header.
Result<std::string, std::string> with_description_chunk(std::string_view png, std::string_view prompt) {
  if (!png.starts_with(kPngSignature)) return Unexpected{std::string("not a PNG file")};
  std::string out(kPngSignature);
  out.reserve(png.size() + prompt.size() + 64);
  std::size_t at = kPngSignature.size();
  bool placed = false;
  while (at < png.size()) {
    if (png.size() - at < 12) return Unexpected{std::string("damaged PNG file")};
    const std::uint32_t length = be32(png, at);
    if (length > png.size() - at - 12) return Unexpected{std::string("damaged PNG file")};
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view whole = png.substr(at, 12 + std::size_t{length});
    if (!is_description_chunk(type, png.substr(at + 8, length))) out.append(whole);
    at += whole.size();
    if (!placed && type == "IHDR") {
      out.append(description_chunk(prompt));
      placed = true;
    }
  }
  if (!placed) return Unexpected{std::string("damaged PNG file")};
  return out;
}

// ---- XMP through Exiv2 -----------------------------------------------------------------------

// Exiv2's XMP toolkit and its namespace registry are process-wide and not safe to use from two
// threads at once; downloads are rare, so one lock serves them all.
std::mutex& exiv2_lock() {
  static std::mutex lock;
  return lock;
}

void prepare_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
    Exiv2::XmpProperties::registerNs(kXmpNamespace, kXmpNamespacePrefix);
  });
}

void set_text(Exiv2::XmpData& xmp, const std::string& property, const std::string& value) {
  if (value.empty()) return;
  Exiv2::XmpTextValue text(value);
  xmp.add(Exiv2::XmpKey("Xmp." + std::string(kXmpNamespacePrefix) + "." + property), &text);
}

Result<std::string, std::string> write_xmp(std::string_view bytes, const PictureMetadata& metadata, bool png) {
  std::lock_guard<std::mutex> held(exiv2_lock());
  prepare_exiv2();
  auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
  if (!image.get()) return Unexpected{std::string("unknown picture format")};
  image->readMetadata();
  // Exiv2 writes the PNG comment as a compressed chunk of its own; the description chunk is ours.
  if (png) image->clearComment();
  Exiv2::XmpData xmp = image->xmpData();
  for (const char* key : {"Xmp.dc.description", "Xmp.xmp.CreatorTool", "Xmp.xmp.CreateDate", "Xmp.iptcExt.DigitalSourceType"}) {
    if (auto it = xmp.findKey(Exiv2::XmpKey(key)); it != xmp.end()) xmp.erase(it);
  }
  Exiv2::LangAltValue description;
  description.value_["x-default"] = metadata.prompt;
  xmp.add(Exiv2::XmpKey("Xmp.dc.description"), &description);
  xmp["Xmp.xmp.CreatorTool"] = metadata.creator_tool;
  xmp["Xmp.xmp.CreateDate"] = xmp_date_time(metadata.created_at);
  xmp["Xmp.iptcExt.DigitalSourceType"] = metadata.digital_source_type;
  // Earlier values of our own namespace (a picture downloaded and brought back) go first.
  for (auto it = xmp.begin(); it != xmp.end();) {
    it = it->groupName() == kXmpNamespacePrefix ? xmp.erase(it) : std::next(it);
  }
  set_text(xmp, "ProviderType", metadata.provider_type);
  set_text(xmp, "Model", metadata.model);
  set_text(xmp, "Size", metadata.size);
  set_text(xmp, "Quality", metadata.quality);
  set_text(xmp, "Format", metadata.format);
  if (metadata.image_count) set_text(xmp, "ImageCount", std::to_string(*metadata.image_count));
  set_text(xmp, "TaskId", metadata.task_id);
  image->setXmpData(xmp);
  image->writeMetadata();

  Exiv2::BasicIo& io = image->io();
  if (io.open() != 0) return Unexpected{std::string("cannot read the written picture")};
  std::string out(io.size(), '\0');
  io.seek(0, Exiv2::BasicIo::beg);
  const long read = io.read(reinterpret_cast<Exiv2::byte*>(out.data()), static_cast<long>(out.size()));
  io.close();
  if (read < 0 || static_cast<std::size_t>(read) != out.size()) return Unexpected{std::string("cannot read the written picture")};
  return out;
}

}  // namespace

std::optional<PictureMetadata> picture_metadata_for(const json& task, std::string_view image_id,
                                                    std::string_view format, std::string_view app_version) {
  if (!task.is_object()) return std::nullopt;
  const auto output = position_in(task, "outputImages", image_id);
  const auto raw = position_in(task, "rawOutputImages", image_id);
  if (!output && !raw) return std::nullopt;

  PictureMetadata metadata;
  // An output that is not the provider's own image at the same position was laid into the
  // user's picture through the mask.
  bool composited = false;
  if (output) {
    const json* raw_outputs = member(task, "rawOutputImages");
    composited = raw_outputs && raw_outputs->is_array() && *output < raw_outputs->size() &&
                 (*raw_outputs)[*output] != json(std::string(image_id));
  }
  metadata.digital_source_type = composited ? kCompositeWithTrainedAlgorithmicMedia : kTrainedAlgorithmicMedia;
  metadata.prompt = text_of(member(task, "prompt"));
  metadata.creator_tool = "Brushloom Studio " + std::string(app_version);
  if (const json* created = member(task, "createdAt"); created && created->is_number()) {
    metadata.created_at = created->is_number_float() ? static_cast<std::int64_t>(created->get<double>())
                                                     : created->get<std::int64_t>();
  }
  metadata.provider_type = text_of(member(task, "apiProviderType"));
  metadata.model = text_of(member(task, "apiModel"));
  metadata.task_id = text_of(member(task, "id"));
  metadata.format = std::string(format);
  if (metadata.provider_type == "gemini") {
    // Gemini is asked for an aspect ratio and a resolution, not a pixel size or a quality.
    const std::string ratio = parameter(task, image_id, "geminiAspectRatio");
    const std::string resolution = upper(parameter(task, image_id, "geminiResolution"));
    metadata.size = ratio.empty() || resolution.empty() ? ratio + resolution : ratio + " " + resolution;
  } else {
    metadata.size = parameter(task, image_id, "size");
    metadata.quality = parameter(task, image_id, "quality");
  }
  if (const json* params = member(task, "params")) {
    if (const json* n = member(*params, "n"); n && n->is_number_integer()) metadata.image_count = n->get<std::int64_t>();
  }
  return metadata;
}

std::string xmp_date_time(std::int64_t millis) {
  const std::int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
  const int fraction = static_cast<int>(millis - seconds * 1000);
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) return {};
  char text[64];
  const long offset_minutes = local.tm_gmtoff / 60;
  const char sign = offset_minutes < 0 ? '-' : '+';
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction, sign,
                magnitude / 60, magnitude % 60);
  return text;
}

Result<std::string, std::string> embed_picture_metadata(std::string_view bytes, const PictureMetadata& metadata) {
  const bool png = bytes.starts_with(kPngSignature);
  const bool jpeg = bytes.starts_with("\xFF\xD8\xFF");
  const bool webp = bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  if (!png && !jpeg && !webp) return Unexpected{std::string("only PNG, JPEG and WebP pictures carry metadata")};
  try {
    auto written = write_xmp(bytes, metadata, png);
    if (!written || !png) return written;
    return with_description_chunk(*written, metadata.prompt);
  } catch (const Exiv2::AnyError& e) {
    return Unexpected{std::string("cannot write the picture's metadata: ") + e.what()};
  } catch (const std::exception& e) {
    return Unexpected{std::string("cannot write the picture's metadata: ") + e.what()};
  }
}

}  // namespace brushloom
