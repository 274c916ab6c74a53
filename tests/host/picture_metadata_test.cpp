// Downloads that carry their prompt: the XMP packet and the PNG description chunk as an outside
// reader (exiftool) sees them, the image data left byte for byte, the stored file untouched, and
// which pictures of a task get which digital source type.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "commands.hpp"
#include "imaging/vips_support.hpp"
#include "store/images.hpp"
#include "test_support.hpp"
#include "transfer/picture_download.hpp"
#include "transfer/picture_metadata.hpp"

namespace fs = std::filesystem;
using brushloom::imaging::ImageFormat;
using brushloom::imaging::ImageRef;
using nlohmann::json;

namespace {

// Mixes what an XML packet has to escape with multi-byte characters and a line break. The "&amp;"
// must come back as those five characters; unescaping twice would shrink it to a bare "&".
constexpr const char* kPrompt = "一只戴着围巾的猫 @图1 在 \"雪地\" 里 <b>&amp; — 第二行\n光线柔和";

// Reads a RIFF length, lowest byte first, so the loop runs from the last byte down: 2C 01 00 00
// gives 300. The cast stops bytes from 0x80 up from being sign-extended. Callers make sure that
// four bytes are there.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// PNG counterpart of le32, highest byte first: 00 00 01 2C gives 300.
std::uint32_t be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Common form for PNG and WebP chunks. Lengths, checksums and padding are dropped, so comparisons
// see only the four-character type and the payload.
struct Chunk {
  std::string type;
  std::string data;
};

std::vector<Chunk> png_chunks(const std::string& png) {
  std::vector<Chunk> chunks;
  // Chunks start after the 8-byte signature. Each has 12 bytes around its data: length, type and
  // checksum. A header with 13 data bytes therefore ends at 8 + 25 = 33. The checksum is not
  // verified here.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
    at += 12 + length;
  }
  return chunks;
}

std::vector<Chunk> webp_chunks(const std::string& webp) {
  std::vector<Chunk> chunks;
  // The first 12 bytes are "RIFF", the total size and "WEBP".
  for (std::size_t at = 12; at + 8 <= webp.size();) {
    const std::uint32_t length = le32(webp, at + 4);
    chunks.push_back({webp.substr(at, 4), webp.substr(at + 8, length)});
    // An odd payload is followed by one padding byte that its length does not count: 5 bytes of
    // data advance by 8 + 5 + 1 = 14.
    at += 8 + length + (length & 1);
  }
  return chunks;
}

// What decoders read of each format: the concatenated IDAT data, the VP8/VP8L bitstream, the JPEG
// frame from its first SOF marker on.
std::string image_data(const std::string& bytes) {
  std::string data;
  if (bytes.starts_with("\x89PNG")) {
    for (const Chunk& chunk : png_chunks(bytes)) if (chunk.type == "IDAT") data += chunk.data;
  } else if (bytes.starts_with("RIFF")) {
    for (const Chunk& chunk : webp_chunks(bytes)) if (chunk.type == "VP8 " || chunk.type == "VP8L") data += chunk.data;
  } else {
    // Segments inserted ahead of the frame move it but do not change the bytes from here to the
    // end, so added metadata stays out of the comparison.
    const std::size_t frame = bytes.find("\xFF\xC0");
    data = frame == std::string::npos ? std::string() : bytes.substr(frame);
  }
  // Two empty results would compare equal, so finding no image data has to fail by itself.
  EXPECT_FALSE(data.empty());
  return data;
}

std::string decoded_pixels(const std::string& bytes) {
  // libvips reads from the given buffer without copying it and may decode only when pixels are
  // requested, so the bytes must outlive the image.
  ImageRef image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  EXPECT_TRUE(image) << brushloom::imaging::take_vips_error();
  if (!image) return {};
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(image.get(), &size);
  std::string pixels(static_cast<const char*>(memory), size);
  // The block belongs to the caller and was allocated by GLib; the string above already holds a
  // copy.
  g_free(memory);
  return pixels;
}

// A small picture with detail in it, so that any re-encoding would show.
std::string make_picture(ImageFormat format, int quality = 90) {
  std::vector<unsigned char> pixels(48 * 32 * 3);
  // Neighbouring bytes differ strongly, so compressing the picture a second time with loss would
  // alter the pixels.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>((i * 37) ^ (i / 7));
  // libvips copies the pixels here, so the image does not depend on the local vector.
  ImageRef image(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 48, 32, 3, VIPS_FORMAT_UCHAR));
  image.get()->Type = VIPS_INTERPRETATION_sRGB;
  auto bytes = brushloom::imaging::encode_image(image.get(), format, quality);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// The simple WebP form, without the extended header: only the VP8 bitstream in its RIFF box.
std::string simple_webp(const std::string& webp) {
  for (const Chunk& chunk : webp_chunks(webp)) {
    // The trailing space is part of the four-character type. Everything else, the extended header
    // included, is left out.
    if (chunk.type != "VP8 ") continue;
    std::string body = "WEBPVP8 ";
    // Chunk size, lowest byte first; it excludes the padding byte added below.
    for (int shift = 0; shift < 32; shift += 8) body.push_back(static_cast<char>((chunk.data.size() >> shift) & 0xFF));
    body += chunk.data;
    if (chunk.data.size() & 1) body.push_back('\0');
    std::string out = "RIFF";
    // The RIFF size covers all that follows it, padding included. With 300 bytes of bitstream that
    // is 4 + 8 + 300 = 312.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((body.size() >> shift) & 0xFF));
    return out + body;
  }
  ADD_FAILURE() << "no VP8 chunk";
  return {};
}

// exiftool's reading of a file, members named "Group1:Tag".
json exiftool(const fs::path& file) {
  // Error output joins the normal output so that a failure message can show what exiftool said.
  // The quotes keep a path with spaces in one piece.
  const std::string command = "exiftool -j -G1 -a -struct \"" + file.string() + "\" 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return json();
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose returns a wait status, not the exit code, so it has to be unpacked first.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exiftool failed (is it installed?): " << out;
  auto parsed = json::parse(out, nullptr, false);
  // exiftool answers with an array holding one object per file, and one file was asked for.
  EXPECT_TRUE(parsed.is_array() && parsed.size() == 1) << out;
  return parsed.is_array() && !parsed.empty() ? parsed[0] : json();
}

// Runs downloads through the command table, as a caller of save_image_download would, on a
// temporary data folder. A new fixture is built for every test, so stored pictures, tasks and
// saved files do not carry over.
class PictureDownloadTest : public ::testing::Test {
 protected:
  brushloom::testing::TempAppPaths temp;
  brushloom::CommandTable table = brushloom::build_command_table();
  brushloom::CommandContext ctx;

  void SetUp() override {
    ASSERT_TRUE(brushloom::imaging::ensure_vips_started());
    // Set before the paths go to the context, so that downloads land inside the temporary folder,
    // where a test can count them.
    temp.paths.downloads_dir = temp.root.path() / "Downloads";
    ctx.paths = temp.paths;
  }

  // Stores the bytes and answers the picture's id, or an empty string after recording a failure.
  std::string store(const std::string& bytes, const char* mime) {
    brushloom::StoreImageRequest request;
    request.source = "generated";
    auto stored = brushloom::store_image_bytes(temp.paths, request, mime, bytes);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text());
    return stored ? stored->id : std::string();
  }

  json task(const std::string& id, std::vector<std::string> outputs, std::vector<std::string> raw = {},
            std::vector<std::string> inputs = {}) {
    // The requested and the actual size differ, so the value read back shows which one was used.
    // Quality stands only in the requested parameters, which shows that those fill in what the
    // actual ones lack.
    json document = {{"id", id},
                     {"prompt", kPrompt},
                     {"params", {{"size", "1024x1024"}, {"quality", "high"}, {"output_format", "png"}, {"n", 2}}},
                     {"actualParams", {{"size", "1536x1024"}}},
                     {"apiProvider", "backend"},
                     {"apiProviderType", "openai"},
                     {"apiModel", "gpt-image-2"},
                     {"inputImageIds", inputs},
                     {"maskImageId", nullptr},
                     {"maskTargetImageId", nullptr},
                     {"outputImages", outputs},
                     {"status", "done"},
                     {"error", nullptr},
                     {"createdAt", 1714538096789},
                     {"finishedAt", 1714538100000}};
    // A task without raw pictures has no such member at all, as opposed to an empty list.
    if (!raw.empty()) document["rawOutputImages"] = raw;
    EXPECT_TRUE(brushloom::put_task(temp.paths, document));
    return document;
  }

  brushloom::CommandReply call(const json& args) {
    std::optional<brushloom::CommandReply> reply;
    // The callback writes to a local variable by reference, so the command has to answer before
    // dispatch returns. The check below fails if it has not.
    table.dispatch(ctx, "save_image_download", args.dump(), [&](brushloom::CommandReply r) { reply = std::move(r); });
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(brushloom::CommandReply::error("no answer"));
  }

  // Downloads and answers the saved file's path and the answer.
  std::pair<fs::path, json> download(const std::string& image_id, const json& task_id, bool with_metadata = true,
                                     const std::string& stem = "picture") {
    // The task id is passed on as JSON, so a test can send null for "no task known".
    const auto reply = call({{"imageId", image_id}, {"taskId", task_id}, {"fileStem", stem}, {"withMetadata", with_metadata}});
    EXPECT_TRUE(reply.ok) << reply.json;
    const json answer = json::parse(reply.json);
    return {fs::path(answer.value("path", std::string())), answer};
  }
};

// The outside reader finds the prompt as written, the creator tool and the rest of the packet in
// every format the app makes; the image data and decoded pixels are those of the stored file,
// and the stored file is untouched.
TEST_F(PictureDownloadTest, ExiftoolReadsThePromptAndCreatorToolAndTheImageDataIsUnchanged) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;
    const char* extension;
  };
  // Encoded once, so both WebP rows hold the same bitstream and differ only in the container
  // around it.
  const std::string webp = make_picture(ImageFormat::Webp);
  const Case cases[] = {
      {"png", make_picture(ImageFormat::Png), "image/png", "png"},
      {"jpeg", make_picture(ImageFormat::Jpeg), "image/jpeg", "jpeg"},
      {"webp (extended)", webp, "image/webp", "webp"},
      {"webp (simple, gains the extended header)", simple_webp(webp), "image/webp", "webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = store(c.bytes, c.mime);
    // The WebP rows share an extension; the byte count is there to keep their task ids apart.
    const std::string task_id = std::string("task-") + c.extension + std::to_string(c.bytes.size());
    // The task has to name the picture, because a download whose task does not list it is saved
    // without metadata.
    task(task_id, {id});
    const auto [path, answer] = download(id, task_id);
    EXPECT_EQ(answer["metadataWritten"], true) << answer.dump();
    EXPECT_EQ(path.extension(), std::string(".") + c.extension);
    EXPECT_EQ(path.parent_path(), *temp.paths.downloads_dir);

    const json seen = exiftool(path);
    EXPECT_EQ(seen.value("XMP-dc:Description", ""), kPrompt) << seen.dump(1);
    EXPECT_EQ(seen.value("XMP-xmp:CreatorTool", ""), "Brushloom Studio " + std::string(brushloom::transfer_app_version()));
    EXPECT_EQ(seen.value("XMP-iptcExt:DigitalSourceType", ""), brushloom::kTrainedAlgorithmicMedia);
    EXPECT_EQ(seen.value("XMP-brushloom:TaskId", ""), task_id);
    EXPECT_EQ(seen.value("XMP-brushloom:Model", ""), "gpt-image-2");
    EXPECT_EQ(seen.value("XMP-brushloom:Size", ""), "1536x1024");  // what the provider made, not what was asked
    EXPECT_EQ(seen.value("XMP-brushloom:Quality", ""), "high");
    EXPECT_EQ(seen.value("XMP-brushloom:ProviderType", ""), "openai");
    // The format follows the saved file: the JPEG row expects "jpeg" although the task's
    // parameters say "png".
    EXPECT_EQ(seen.value("XMP-brushloom:Format", ""), c.extension);
    // dump() tells the number 2 from the string "2", which would be written with quotes.
    EXPECT_EQ(seen["XMP-brushloom:ImageCount"].dump(), "2");
    EXPECT_TRUE(seen.contains("XMP-xmp:CreateDate")) << seen.dump(1);
    // PNG carries the prompt a second time, in a text chunk outside the XMP packet.
    if (std::string(c.extension) == "png") {
      EXPECT_EQ(seen.value("PNG:Description", ""), kPrompt) << seen.dump(1);
    }

    const std::string saved = brushloom::testing::read_file(path);
    EXPECT_GT(saved.size(), c.bytes.size());
    EXPECT_EQ(image_data(saved), image_data(c.bytes));
    // Decoding goes through the rebuilt container as well, so a file that kept its image data but
    // can no longer be opened fails here.
    EXPECT_EQ(decoded_pixels(saved), decoded_pixels(c.bytes));
    auto record = brushloom::get_image(temp.paths, id);
    ASSERT_TRUE(record && *record);
    // A picture's id is the hash of its bytes, so hashing the stored file again shows that the
    // download did not change it.
    EXPECT_EQ(brushloom::hash_bytes(brushloom::testing::read_file((*record)->file_path)), id);
  }
}

// Which pictures of a task say they are generated, and how; the user's own pictures and anything
// downloaded with the setting off leave as stored.
TEST_F(PictureDownloadTest, SourceTypeFollowsThePicturesPlaceInTheTask) {
  // Ids come from the content, so the four pictures need different bytes; format and quality
  // provide that.
  const std::string picture = store(make_picture(ImageFormat::Png, 90), "image/png");
  const std::string raw = store(make_picture(ImageFormat::Jpeg, 70), "image/jpeg");
  const std::string composite = store(make_picture(ImageFormat::Jpeg, 80), "image/jpeg");
  const std::string plain = store(make_picture(ImageFormat::Jpeg, 60), "image/jpeg");
  // At position 0 the output differs from the raw picture, which makes it a composite. At position
  // 1 both lists hold the same picture, so it counts as purely generated. The PNG is only an
  // input.
  task("masked", {composite, plain}, {raw, plain}, {picture});
  struct Case {
    const char* name;
    std::string image_id;
    json task_id;
    bool with_metadata;
    const char* source_type;  // nullptr: saved as stored
  };
  const Case cases[] = {
      {"composited output", composite, "masked", true, brushloom::kCompositeWithTrainedAlgorithmicMedia},
      {"provider's own image behind it", raw, "masked", true, brushloom::kTrainedAlgorithmicMedia},
      {"output the composite could not be made for", plain, "masked", true, brushloom::kTrainedAlgorithmicMedia},
      {"the user's reference picture", picture, "masked", true, nullptr},
      {"setting off", composite, "masked", false, nullptr},
      {"no task known", composite, nullptr, true, nullptr},
      {"a task that does not name it", composite, "missing-task", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [path, answer] = download(c.image_id, c.task_id, c.with_metadata);
    const std::string saved = brushloom::testing::read_file(path);
    auto record = brushloom::get_image(temp.paths, c.image_id);
    ASSERT_TRUE(record && *record);
    const std::string stored = brushloom::testing::read_file((*record)->file_path);
    if (c.source_type) {
      EXPECT_EQ(answer["metadataWritten"], true);
      EXPECT_EQ(exiftool(path).value("XMP-iptcExt:DigitalSourceType", ""), c.source_type);
      // The container has grown by the metadata, so only the image data can be compared. Without
      // metadata the whole file must match.
      EXPECT_EQ(image_data(saved), image_data(stored));
    } else {
      EXPECT_EQ(answer["metadataWritten"], false);
      EXPECT_EQ(saved, stored);
    }
  }
}

// The description chunk is tEXt (ISO 8859-1) when the prompt fits it, the UTF-8 form otherwise;
// one chunk either way, even when the picture came with a description of its own.
TEST(PictureMetadata, PngDescriptionChunkFitsThePromptsScriptAndReplacesAnEarlierOne) {
  // A plain test without the fixture has to start libvips itself.
  ASSERT_TRUE(brushloom::imaging::ensure_vips_started());
  std::string png = make_picture(ImageFormat::Png);
  // An earlier tEXt "Description" right after the header, as another tool would have left it.
  {
    const std::string data = std::string("Description") + '\0' + "old words";
    std::string chunk;
    // The length counts only the data, highest byte first: 11 for the keyword, 1 for the zero byte
    // and 9 for the words give 21.
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>((data.size() >> shift) & 0xFF));
    chunk += "tEXt" + data;
    // The checksum covers type and data but not the length, hence the offset of 4.
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(chunk.data() + 4), chunk.size() - 4);
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>((crc >> shift) & 0xFF));
    // 8 bytes of signature and 25 of header chunk put the insertion at 33; the header has to
    // remain the first chunk.
    png.insert(8 + 25, chunk);
  }
  struct Case {
    std::string prompt;
    const char* type;
    std::string data;
  };
  // "é" fits ISO 8859-1 and shrinks from two bytes to the single byte E9. In the UTF-8 form five
  // zero bytes follow the keyword: its end, two for "not compressed", and the ends of an empty
  // language and an empty translated keyword. The explicit 16 is needed because a C string would
  // stop at the first zero.
  const Case cases[] = {
      {"a cat in the snow, caf\xC3\xA9 au lait", "tEXt", std::string("Description") + '\0' + "a cat in the snow, caf\xE9 au lait"},
      {kPrompt, "iTXt", std::string("Description\0\0\0\0\0", 16) + kPrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    brushloom::PictureMetadata metadata;
    metadata.prompt = c.prompt;
    metadata.creator_tool = "Brushloom Studio test";
    metadata.digital_source_type = brushloom::kTrainedAlgorithmicMedia;
    auto written = brushloom::embed_picture_metadata(png, metadata);
    ASSERT_TRUE(written) << written.error();
    std::vector<Chunk> descriptions;
    for (const Chunk& chunk : png_chunks(*written)) {
      // The compressed form is counted too, so a leftover description of any of the three kinds
      // would show.
      if ((chunk.type == "tEXt" || chunk.type == "iTXt" || chunk.type == "zTXt") && chunk.data.starts_with("Description")) {
        descriptions.push_back(chunk);
      }
    }
    // Stops the test here, since the lines below read the first element.
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(descriptions[0].type, c.type);
    EXPECT_EQ(descriptions[0].data, c.data);
    EXPECT_EQ(png_chunks(*written)[0].type, "IHDR");
    EXPECT_EQ(image_data(*written), image_data(png));
  }
}

// What cannot carry a packet is refused with a reason and the caller saves the stored bytes: GIF,
// damaged data, and a prompt too long for JPEG's one XMP segment.
TEST_F(PictureDownloadTest, PicturesThatCannotCarryThePacketLeaveAsStored) {
  brushloom::PictureMetadata metadata;
  metadata.prompt = "a cat";
  metadata.digital_source_type = brushloom::kTrainedAlgorithmicMedia;
  EXPECT_FALSE(brushloom::embed_picture_metadata("GIF89a\x01\x00\x01\x00", metadata));
  // 40 bytes hold the signature and the header chunk (33 bytes) and break off inside the next
  // chunk.
  EXPECT_FALSE(brushloom::embed_picture_metadata(make_picture(ImageFormat::Png).substr(0, 40), metadata));

  std::string long_prompt;
  while (long_prompt.size() < 80'000) long_prompt += "很长的提示词 ";
  // A JPEG segment stores its length in 16 bits, so it cannot exceed 65535 bytes, and the prompt
  // alone has at least 80000.
  const std::string jpeg = make_picture(ImageFormat::Jpeg);
  const std::string id = store(jpeg, "image/jpeg");
  json document = task("long", {id});
  document["prompt"] = long_prompt;
  ASSERT_TRUE(brushloom::put_task(temp.paths, document));
  const auto [path, answer] = download(id, "long");
  // download() also expects the command to succeed: being unable to embed is reported in the
  // answer and does not fail the download.
  EXPECT_EQ(answer["metadataWritten"], false);
  EXPECT_FALSE(answer.value("metadataNote", "").empty());
  EXPECT_EQ(brushloom::testing::read_file(path), jpeg);
}

// Two downloads of one picture never share a file; an image that is gone is an error, not a file.
TEST_F(PictureDownloadTest, DownloadsGetNewNamesAndMissingImagesAreErrors) {
  const std::string id = store(make_picture(ImageFormat::Png), "image/png");
  task("t", {id});
  const auto first = download(id, "t", true, "image-1");
  const auto second = download(id, "t", true, "image-1");
  EXPECT_EQ(first.first.filename(), "image-1.png");
  // The number goes before the extension, so the file type stays recognisable.
  EXPECT_EQ(second.first.filename(), "image-1 (1).png");
  EXPECT_EQ(brushloom::testing::read_file(first.first), brushloom::testing::read_file(second.first));

  const auto reply = call({{"imageId", "0000"}, {"taskId", nullptr}, {"fileStem", "x"}, {"withMetadata", true}});
  EXPECT_FALSE(reply.ok);
  // Still two files: the failed call left nothing behind, not even a partial one.
  EXPECT_EQ(std::distance(fs::directory_iterator(*temp.paths.downloads_dir), fs::directory_iterator()), 2);
  // A task id may be a string or null; a number is refused, although the picture exists.
  const auto refused = call({{"imageId", id}, {"taskId", 7}, {"fileStem", "x"}, {"withMetadata", true}});
  EXPECT_FALSE(refused.ok);
}

// XMP dates are local time with the zone's offset, to the millisecond.
TEST(PictureMetadata, DatesAreLocalTimeWithTheirOffset) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  // POSIX zone strings count the hours to add to local time to reach UTC, so their sign is
  // reversed: "-8" means eight hours ahead, and 04:34:56 becomes 12:34:56. The half-hour zone
  // gives 01:04:56, which checks that minutes enter both the time and the offset.
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "2024-05-01T04:34:56.789+00:00"},
      {"<+08>-8", "2024-05-01T12:34:56.789+08:00"},
      {"<-0330>3:30", "2024-05-01T01:04:56.789-03:30"},
  };
  for (const auto& [zone, expected] : cases) {
    setenv("TZ", zone, 1);
    // Makes the C library read the changed variable.
    tzset();
    EXPECT_EQ(brushloom::xmp_date_time(1714538096789), expected) << zone;
  }
  // The zone belongs to the whole process, so it is put back for later tests. A variable that was
  // unset is removed again, not left empty.
  if (saved) setenv("TZ", restore.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
