/*
 * Checks how an image upload goes from a request body to a stored file and its record. A scripted
 * body hands its bytes to the upload function in small pieces, and the query string carries the
 * announced size and the record's fields. The tests then compare the answer's status and JSON with
 * what is on disk and in the image table, for good uploads and for refused ones. The query decoder
 * is also tested by itself, with no store behind it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "image_upload.hpp"
#include "store/images.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using brushloom::testing::files_in;
using brushloom::testing::png_bytes;


// Hands out `content` in pieces of at most `piece` bytes; after `fail_after` bytes (when set) it
// reports a failed read instead.
struct Body {
  explicit Body(std::string text, std::size_t piece_size = 1000, std::optional<std::size_t> fail_at = std::nullopt)
      : content(std::move(text)), piece(piece_size), fail_after(fail_at) {}
  std::string content;
  std::size_t piece;
  std::optional<std::size_t> fail_after;
  // Bytes handed out so far. It never passes the content's length, so the subtraction in the
  // reader cannot wrap. It is kept in the body, so a second reader would go on where the first
  // stopped.
  std::size_t at = 0;
  int reads = 0;

  // The returned reader holds a pointer to this body, so the body must outlive it and must not be
  // moved while it is in use.
  brushloom::BodyReader reader() {
    return [this](char* buffer, std::size_t size) -> std::ptrdiff_t {
      ++reads;
      // Tested before a piece is copied, and pieces are not trimmed to fit: the failure comes at
      // the first call that finds the limit reached. With pieces of 1000 and a limit of 300000,
      // 300 full reads succeed and the next gives -1.
      if (fail_after && at >= *fail_after) return -1;
      // Once the content is used up this is 0, which tells the caller that the body has ended.
      const std::size_t n = std::min({size, piece, content.size() - at});
      std::copy_n(content.data() + at, n, buffer);
      at += n;
      return static_cast<std::ptrdiff_t>(n);
    };
  }
};


class ImageUploadTest : public ::testing::Test {
 protected:
  brushloom::testing::TempAppPaths temp;
  fs::path folder() const { return *temp.paths.pictures_dir / "Brushloom Studio"; }
  std::size_t rows() {
    auto ids = brushloom::get_all_image_ids(temp.paths);
    EXPECT_TRUE(ids.ok());
    // A failed lookup counts as 0 rows, but the expectation above has already marked the test as
    // failed, so a check for zero rows cannot hide it.
    return ids ? ids->size() : 0;
  }
};

TEST_F(ImageUploadTest, StoresTheBytesAsTheyArriveWithTheRecordFieldsOfTheQuery) {
  const std::string png = png_bytes(1536, 1024, 300000);
  Body body{png, 4093};  // pieces that never line up with the store's own chunks
  const fs::path chosen = temp.root.path() / "my pictures ü";
  const std::string query = "token=ignored-here&size=" + std::to_string(png.size()) +
                            "&source=generated&directory=" + [&] {
                              std::string escaped;
                              // Bytes are taken as unsigned char because isalnum is undefined for
                              // negative values and %02X would print a sign-extended number. The
                              // space becomes %20, and each byte of the ü gets its own escape.
                              for (unsigned char c : chosen.string()) {
                                char hex[4];
                                std::snprintf(hex, sizeof hex, "%%%02X", c);
                                escaped += std::isalnum(c) || c == '/' ? std::string(1, static_cast<char>(c)) : hex;
                              }
                              return escaped;
                            }() + "&taskId=Job+%237&index=2&createdAt=1000";
  const auto answer = brushloom::store_uploaded_image(temp.paths, query, body.reader());
  ASSERT_EQ(answer.status, 200) << answer.json;
  const json record = json::parse(answer.json);
  const std::string id = brushloom::hash_bytes(png);
  // The whole object is compared, so an extra field would fail too. The task id and index show
  // only in the file name: "Job+%237" decodes to "Job #7" and is written "Job--7", and index 2
  // becomes "03". The name ends with the first 12 characters of the content's hash.
  EXPECT_EQ(record, json({{"id", id}, {"filePath", (chosen / ("1000_Job--7_03_" + id.substr(0, 12) + ".png")).string()},
                          {"source", "generated"}, {"width", 1536}, {"height", 1024}, {"mimeType", "image/png"},
                          {"createdAt", 1000}}));
  EXPECT_EQ(brushloom::testing::read_file(record["filePath"].get<std::string>()), png);
  EXPECT_EQ(files_in(chosen).size(), 1u);
  EXPECT_EQ(rows(), 1u);
  EXPECT_GT(body.reads, 2);
}

TEST_F(ImageUploadTest, TheTypeComesFromTheBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime_type;
    const char* extension;
  };
  // The lengths are spelled out because the literals contain zero bytes: without them the JPEG
  // would end after its first 4 bytes. No query here names a type, so the expected one can only
  // come from the content.
  const Case cases[] = {
      {"png", png_bytes(2, 2, 10), "image/png", ".png"},
      {"jpeg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20), "image/jpeg", ".jpg"},
      {"gif", std::string("GIF89a\x01\0\x01\0\0\0\0;", 14), "image/gif", ".gif"},
      {"webp", std::string("RIFF\x1A\0\0\0WEBPVP8L\x0D\0\0\0\x2F\0\0\0\x10\x07\x10\x11\x11\x88\x88\xFE\x07\0", 34), "image/webp",
       ".webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Body body{c.bytes};
    const auto answer = brushloom::store_uploaded_image(
        temp.paths, "size=" + std::to_string(c.bytes.size()) + "&source=upload", body.reader());
    ASSERT_EQ(answer.status, 200) << answer.json;
    const json record = json::parse(answer.json);
    EXPECT_EQ(record["mimeType"], c.mime_type);
    EXPECT_EQ(fs::path(record["filePath"].get<std::string>()).extension(), c.extension);
  }
}

TEST_F(ImageUploadTest, BadBodiesAndFieldsLeaveNoFileAndNoRow) {
  const std::string png = png_bytes(4, 4, 700000);
  const std::string size = std::to_string(png.size());
  struct Case {
    const char* name;
    std::string query;
    Body body;
    int status;
    std::string text;
  };
  // Not const, unlike the table of types above, because reading moves each body's position
  // forward. In the case over the limit the body is far smaller than announced, so the 413 must
  // follow from the announced number. The index 4294967296 is 2^32, one more than 32 bits can
  // hold.
  Case cases[] = {
      {"not a picture", "size=700&source=upload", Body{std::string(700, 'a')}, 400,
       "unsupported image: not a PNG, JPEG, WebP or GIF"},
      {"an SVG", "size=40&source=upload", Body{"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}, 400,
       "unsupported image: not a PNG, JPEG, WebP or GIF"},
      {"cut short", "size=" + std::to_string(png.size() + 1) + "&source=upload", Body{png}, 400,
       "image incomplete: received " + size + " of " + std::to_string(png.size() + 1) + " bytes"},
      {"longer than announced", "size=" + std::to_string(png.size() - 5000) + "&source=upload", Body{png}, 400,
       "image incomplete: more than the " + std::to_string(png.size() - 5000) + " bytes announced"},
      {"a read that fails midway", "size=" + size + "&source=upload", Body{png, 1000, 300000}, 400,
       "image incomplete: received 300000 of " + size + " bytes"},
      {"an empty body", "size=" + size + "&source=upload", Body{""}, 400, "image incomplete: received 0 of " + size + " bytes"},
      {"over the limit", "size=" + std::to_string(brushloom::kMaxStoredImageBytes + 1) + "&source=upload", Body{png}, 413,
       "image too large: over 383 MiB"},
      {"no size", "source=upload", Body{png}, 400, "invalid upload field `size`: expected the body's length in bytes"},
      {"a negative size", "size=-1&source=upload", Body{png}, 400,
       "invalid upload field `size`: expected the body's length in bytes"},
      {"no source", "size=" + size, Body{png}, 400, "invalid upload field `source`: expected a text"},
      {"an index too large", "size=" + size + "&source=upload&index=4294967296", Body{png}, 400,
       "invalid upload field `index`: expected an unsigned 32-bit integer"},
      {"a fraction", "size=" + size + "&source=upload&width=1.5", Body{png}, 400,
       "invalid upload field `width`: expected a signed 64-bit integer"},
      {"a bad escape", "size=" + size + "&source=up%2", Body{png}, 400, "invalid upload field `source`: expected a text"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = brushloom::store_uploaded_image(temp.paths, c.query, c.body.reader());
    EXPECT_EQ(answer.status, c.status);
    // Errors are answered as a JSON string, so the expected text is dumped to get the same quotes
    // and escapes.
    EXPECT_EQ(answer.json, json(c.text).dump());
    // All cases share one store, so a file or row left by one would also fail those after it.
    EXPECT_EQ(files_in(folder()), std::vector<fs::path>{});
    EXPECT_EQ(rows(), 0u);
  }
}

TEST(QueryField, DecodesTheFirstValueOfItsName) {
  // The sample has a repeated name, a plus sign for a space, a name without "=", and an escape
  // with one hex digit. That broken value gives nullopt, just as a missing name does, and the
  // later b%61d, which would decode to "bad", does not take its place.
  const std::string_view query = "a=1&name=J%C3%BCrgen+M&name=second&empty=&bare&bad=%4&b%61d=x";
  EXPECT_EQ(brushloom::query_field(query, "a"), "1");
  EXPECT_EQ(brushloom::query_field(query, "name"), "Jürgen M");
  EXPECT_EQ(brushloom::query_field(query, "empty"), "");
  EXPECT_EQ(brushloom::query_field(query, "bare"), "");
  EXPECT_EQ(brushloom::query_field(query, "bad"), std::nullopt);
  EXPECT_EQ(brushloom::query_field(query, "bad"), std::nullopt);
  EXPECT_EQ(brushloom::query_field(query, "missing"), std::nullopt);
  EXPECT_EQ(brushloom::query_field("", "a"), std::nullopt);
}

}  // namespace
