// Thumbnails and the image addresses: made from real pictures that libvips draws here, checked
// by decoding what comes back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "image_routes.hpp"
#include "imaging/thumbnails.hpp"
#include "imaging/vips_support.hpp"
#include "store/base64.hpp"
#include "store/images.hpp"
#include "store/storage.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using brushloom::AppPaths;
using brushloom::Db;
using brushloom::Statement;
using brushloom::imaging::ImageRef;
using brushloom::imaging::ThumbnailFailure;

namespace {

// ---- fixtures drawn with libvips ---------------------------------------------------------------

// A horizontal ramp, so that a picture turned on its side is told apart by its size.
ImageRef ramp(int width, int height, int bands = 3) {
  ImageRef xyz, x, scaled, out;
  // vips_xyz draws an image whose pixels hold their own coordinates. Band 0 is x, so the
  // brightness below depends on the column alone.
  EXPECT_EQ(vips_xyz(xyz.out(), width, height, nullptr), 0);
  EXPECT_EQ(vips_extract_band(xyz.get(), x.out(), 0, nullptr), 0);
  // Stretches 0..width-1 over 0..255: at width 500 the factor is 255/499, so the last column is
  // white. The max keeps a one-pixel width from dividing by zero.
  EXPECT_EQ(vips_linear1(x.get(), scaled.out(), 255.0 / std::max(1, width - 1), 0.0, "uchar", TRUE, nullptr), 0);
  // A single band goes back without the sRGB tag, which describes three colour bands; the 16-bit
  // grey case sets its own tag.
  if (bands == 1) return scaled;
  // The same band serves as each channel. The array has four entries, so bands must not exceed 4.
  VipsImage* copies[4] = {scaled.get(), scaled.get(), scaled.get(), scaled.get()};
  EXPECT_EQ(vips_bandjoin(copies, out.out(), bands, nullptr), 0);
  ImageRef srgb;
  // Copying with a new interpretation changes the tag and leaves the pixels alone; it marks the
  // joined bands as colour.
  EXPECT_EQ(vips_copy(out.get(), srgb.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  return srgb;
}

// libvips picks the format from the file's extension, so callers choose PNG, JPEG, WebP or GIF
// through the name. A failed ASSERT leaves this function but not the calling test, which goes on
// with the failure recorded.
void save(const ImageRef& image, const fs::path& file) {
  fs::create_directories(file.parent_path());
  ASSERT_EQ(vips_image_write_to_file(image.get(), file.c_str(), nullptr), 0) << brushloom::imaging::take_vips_error();
}

// Two frames stacked: black, then white.
void save_two_frame_gif(int width, int height, const fs::path& file) {
  ImageRef black, white, frames, rgb, paged;
  ASSERT_EQ(vips_black(black.out(), width, height, "bands", 3, nullptr), 0);
  // Computes 0 * 1 + 255 for each band, which turns the black frame white.
  ASSERT_EQ(vips_linear1(black.get(), white.out(), 1.0, 255.0, "uchar", TRUE, nullptr), 0);
  ASSERT_EQ(vips_join(black.get(), white.get(), frames.out(), VIPS_DIRECTION_VERTICAL, nullptr), 0);
  ASSERT_EQ(vips_cast_uchar(frames.get(), rgb.out(), nullptr), 0);
  ASSERT_EQ(vips_copy(rgb.get(), paged.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  // To libvips the frames are one tall image; page-height tells the GIF saver where to cut it. At
  // height 60 the 120 rows become two frames, and without the field they would be one. It is set
  // on a copy of its own, so the images it was drawn from keep their metadata.
  vips_image_set_int(paged.get(), "page-height", height);
  save(paged, file);
}

// What decoding a file showed. The zeros and the empty loader name remain when the file could not
// be opened, so size checks fail as well.
struct Decoded {
  int width = 0, height = 0;
  double mean = 0;
  std::string loader;
};

Decoded decode(const fs::path& file) {
  Decoded decoded;
  // The loader is chosen from the file's content, not its name, which lets the tests check the
  // real format of a thumbnail.
  ImageRef image(vips_image_new_from_file(file.c_str(), nullptr));
  if (!image) {
    ADD_FAILURE() << "cannot decode " << file << ": " << brushloom::imaging::take_vips_error();
    return decoded;
  }
  decoded.width = vips_image_get_width(image.get());
  decoded.height = vips_image_get_height(image.get());
  // Opening a file may read no more than its header. The average needs every pixel, so this also
  // proves that the whole picture decodes, and it tells a black frame from a white one.
  EXPECT_EQ(vips_avg(image.get(), &decoded.mean, nullptr), 0);
  const char* loader = nullptr;
  // The string belongs to the image, so it is copied before the image is released on return.
  if (vips_image_get_string(image.get(), "vips-loader", &loader) == 0) decoded.loader = loader;
  return decoded;
}

// ---- the store as the tests see it -------------------------------------------------------------

void add_image_row(const AppPaths& paths, const std::string& id, const fs::path& file, const std::string& mime,
                   std::optional<std::int64_t> width = std::nullopt, std::optional<std::int64_t> height = std::nullopt) {
  // Inserts the row directly, so that a test can record what it likes: a wrong type, no size, or a
  // file that does not exist.
  auto db = brushloom::open_db(paths);
  ASSERT_TRUE(db);
  auto stmt = Statement::prepare(*db,
      "INSERT INTO images (id, file_path, source, width, height, mime_type, created_at) VALUES (?1, ?2, 'generated', ?3, ?4, ?5, 1)");
  ASSERT_TRUE(stmt);
  stmt->bind_text(1, id);
  stmt->bind_text(2, file.native());
  stmt->bind_optional_int64(3, width);
  stmt->bind_optional_int64(4, height);
  stmt->bind_text(5, mime);
  // Checks that the statement ran. An INSERT yields no row, so the inner value of the result says
  // nothing here.
  ASSERT_TRUE(stmt->step());
}

// The row that ensure_thumbnail is expected to leave behind, compared by the tests with its return
// value and with the file itself.
struct ThumbnailRow {
  std::string file_path;
  std::int64_t width = 0, height = 0, version = 0, created_at = 0;
};

std::optional<ThumbnailRow> thumbnail_row(const AppPaths& paths, const std::string& id) {
  auto db = brushloom::open_db(paths);
  auto stmt = Statement::prepare(*db,
      "SELECT file_path, width, height, thumbnail_version, created_at FROM image_thumbnails WHERE id = ?1");
  stmt->bind_text(1, id);
  // The result has two layers: the outer one says whether the statement ran, the inner one whether
  // there is a row. An id without a thumbnail ends here with nullopt.
  if (!*stmt->step()) return std::nullopt;
  return ThumbnailRow{std::string(stmt->column_text(0)), *stmt->column_optional_int64(1),
                      *stmt->column_optional_int64(2), *stmt->column_optional_int64(3), *stmt->column_optional_int64(4)};
}

// Changes rows behind the store's back to reach states that its own calls would not leave, such as
// an outdated thumbnail_version.
void exec(const AppPaths& paths, const char* sql) {
  auto db = brushloom::open_db(paths);
  ASSERT_TRUE(db->exec(sql)) << sql;
}

// Bare names from this folder level alone, sorted because directory order is unspecified. A folder
// that does not exist gives an empty list, so tests can poll it before the first thumbnail is
// there.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads from the descriptor's current position until the end or an error, and leaves closing it to
// the owner.
std::string read_all(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

// googletest builds a new fixture for each test, so every test starts with a folder tree of its
// own and sees no pictures or thumbnails from another.
class ThumbnailTest : public ::testing::Test {
 protected:
  // libvips is set up per process, so once for the suite is enough.
  static void SetUpTestSuite() { ASSERT_TRUE(brushloom::imaging::ensure_vips_started()); }

  brushloom::testing::TempAppPaths temp;
  const AppPaths& paths = temp.paths;
  fs::path pictures() const { return *paths.pictures_dir; }
  fs::path thumbnails() const { return *brushloom::thumbnail_folder(paths); }

  // A PNG ramp recorded under `id`.
  fs::path add_png(const std::string& id, int width = 800, int height = 600) {
    // The id becomes part of the path: "a/b c" puts "b c.png" into a subfolder "a", which save()
    // creates.
    const fs::path file = pictures() / (id + ".png");
    save(ramp(width, height), file);
    // The row gets the true size, so ensure_thumbnail has no missing size to fill in for these
    // pictures.
    add_image_row(paths, id, file, "image/png", width, height);
    return file;
  }
};

// ---- thumbnails ----------------------------------------------------------------------------------

struct PictureCase {
  // Serves as trace text, image id and file stem, so two cases must not share a name.
  const char* name;
  std::function<void(const fs::path&)> make;  // writes the picture
  const char* extension;
  int thumbnail_width, thumbnail_height;  // expected; 0 when no thumbnail may be made
  // Looked at for refused pictures alone. Cases that succeed pass {} here just to reach the two
  // sizes after it.
  ThumbnailFailure failure = ThumbnailFailure::NotFound;
  int source_width = 0, source_height = 0;  // upright size filled into a row stored without one
};

// Sends each picture through ensure_thumbnail and compares the returned value, the decoded file
// and the database row. The expected sizes fit the upright picture into 384 by 384 and never
// enlarge it: 1200x800 is scaled by 0.32 to 384x256, 600x1800 becomes 128x384, and 3x2 stays 3x2.
TEST_F(ThumbnailTest, MakesSmallUprightThumbnailsOfEachFormatAndRefusesTheRest) {
  const std::vector<PictureCase> cases = {
      {"png_landscape", [](auto& f) { save(ramp(1200, 800), f); }, "png", 384, 256, {}, 1200, 800},
      {"png_portrait", [](auto& f) { save(ramp(600, 1800), f); }, "png", 128, 384, {}, 600, 1800},
      {"png_rgba_grey16", [](auto& f) {
         // One grey band widened to 16 bits and tagged to match, so this PNG has neither three
         // channels nor 8-bit samples.
         ImageRef grey = ramp(500, 250, 1), wide;
         ASSERT_EQ(vips_cast_ushort(grey.get(), wide.out(), nullptr), 0);
         ImageRef tagged;
         ASSERT_EQ(vips_copy(wide.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_GREY16, nullptr), 0);
         save(tagged, f);
       }, "png", 384, 192, {}, 500, 250},
      {"jpeg_large", [](auto& f) { save(ramp(4000, 3000), f); }, "jpg", 384, 288, {}, 4000, 3000},
      {"webp_square", [](auto& f) { save(ramp(1000, 1000), f); }, "webp", 384, 384, {}, 1000, 1000},
      {"tiny_png_not_upscaled", [](auto& f) { save(ramp(3, 2), f); }, "png", 3, 2, {}, 3, 2},
      {"gif_first_frame", [](auto& f) { save_two_frame_gif(100, 60, f); }, "gif", 100, 60, {}, 100, 60},
      {"jpeg_exif_turned", [](auto& f) {
         // The pixels are stored 300 wide and 200 high; orientation 6 makes the upright picture
         // 200 by 300. Both expected sizes are the upright ones, and nothing is scaled because 300
         // is below 384.
         ImageRef image = ramp(300, 200), tagged;
         ASSERT_EQ(vips_copy(image.get(), tagged.out(), nullptr), 0);
         vips_image_set_int(tagged.get(), "orientation", 6);  // shown turned a quarter clockwise
         save(tagged, f);
       }, "jpg", 200, 300, {}, 200, 300},
      {"not_a_picture", [](auto& f) { brushloom::testing::write_file(f, "plain text, not pixels"); }, "png", 0, 0,
       ThumbnailFailure::Undecodable},
      {"truncated_png", [](auto& f) {
         // Half of the file still holds a good header with the size, but the pixel data stops
         // early. A check of the header alone would let this picture through.
         save(ramp(400, 400), f);
         const std::string whole = brushloom::testing::read_file(f);
         brushloom::testing::write_file(f, whole.substr(0, whole.size() / 2));
       }, "png", 0, 0, ThumbnailFailure::Undecodable},
      {"svg_refused", [](auto& f) {
         // The file is well-formed SVG under a .png name, so the refusal has to come from its
         // content.
         brushloom::testing::write_file(f, R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)");
       }, "png", 0, 0, ThumbnailFailure::Undecodable},
      {"empty_file", [](auto& f) { brushloom::testing::write_file(f, ""); }, "png", 0, 0, ThumbnailFailure::Undecodable},
      {"missing_file", [](auto&) {}, "png", 0, 0, ThumbnailFailure::NotFound},
      {"folder_not_file", [](auto& f) { fs::create_directories(f); }, "png", 0, 0, ThumbnailFailure::NotFound},
      {"fifo_not_file", [](auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "png", 0, 0, ThumbnailFailure::NotFound},
  };
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // mkfifo does not create parent folders, and TempAppPaths does not create Pictures, so the
    // folder must be there before make runs.
    fs::create_directories(pictures());
    const fs::path file = pictures() / (std::string(c.name) + "." + c.extension);
    c.make(file);
    // Every row claims image/png, even for the JPEG, WebP and GIF files, so these cases also show
    // that a wrong recorded type does not stop a thumbnail.
    add_image_row(paths, c.name, file, "image/png");  // stored without a size
    auto thumbnail = brushloom::imaging::ensure_thumbnail(paths, c.name);
    // Two kinds of refusal are told apart: a path that is no regular file is NotFound, and a file
    // whose content does not decode is Undecodable. Opening the FIFO for a plain read would block
    // for lack of a writer, so that case would hang rather than fail if its type went unchecked.
    if (c.thumbnail_width == 0) {
      ASSERT_FALSE(thumbnail);
      EXPECT_EQ(thumbnail.error().kind, c.failure) << thumbnail.error().detail;
      // A refusal must leave no row, or a later request could take it for a finished thumbnail.
      EXPECT_FALSE(thumbnail_row(paths, c.name));
      continue;
    }
    ASSERT_TRUE(thumbnail) << thumbnail.error().detail;
    EXPECT_TRUE(thumbnail->generated);
    EXPECT_EQ(thumbnail->media_type, "image/webp");
    EXPECT_EQ(thumbnail->file.parent_path(), thumbnails());
    // The file is decoded again so that the returned sizes are checked against real pixels.
    const Decoded decoded = decode(thumbnail->file);
    EXPECT_EQ(decoded.loader, "webpload");
    EXPECT_EQ(decoded.width, c.thumbnail_width);
    EXPECT_EQ(decoded.height, c.thumbnail_height);
    EXPECT_EQ(thumbnail->width, c.thumbnail_width);
    EXPECT_EQ(thumbnail->height, c.thumbnail_height);
    // The first frame is 0 and the second 255. Using the second, or a blend of both, would give a
    // mean far above 16, while the margin allows for small changes from WebP encoding.
    if (std::string_view(c.name) == "gif_first_frame") {
      EXPECT_LT(decoded.mean, 16.0) << "not the black first frame";
    }

    const auto row = thumbnail_row(paths, c.name);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->file_path, thumbnail->file.native());
    EXPECT_EQ(row->version, brushloom::imaging::kThumbnailVersion);
    EXPECT_EQ(row->width, c.thumbnail_width);
    EXPECT_EQ(row->height, c.thumbnail_height);
    // Here too the outer value is the success of the query and the inner one the presence of the
    // row.
    auto image = brushloom::get_image(paths, c.name);
    ASSERT_TRUE(image && *image);
    // The row began without a size and must now hold that of the source, not of the thumbnail:
    // 4000 by 3000 for jpeg_large, whose thumbnail is 384 by 288.
    EXPECT_EQ((*image)->width, c.source_width);
    EXPECT_EQ((*image)->height, c.source_height);
  }
  // Only finished thumbnails, no partial files, in a folder only the user may enter.
  for (const std::string& name : names_in(thumbnails())) EXPECT_TRUE(name.ends_with(".webp")) << name;
  struct stat info {};
  ASSERT_EQ(::stat(thumbnails().c_str(), &info), 0);
  // st_mode also carries the file type; the mask leaves the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ThumbnailTest, UnknownIdAndRecordedSizeAreLeftAlone) {
  auto unknown = brushloom::imaging::ensure_thumbnail(paths, "no such image");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ThumbnailFailure::NotFound);

  // A size the page recorded is its own; only a missing one is filled in.
  add_png("sized", 800, 600);
  // 8 by 6 differs from the real 800 by 600 on purpose, so an overwritten size would show.
  exec(paths, "UPDATE images SET width = 8, height = 6 WHERE id = 'sized'");
  ASSERT_TRUE(brushloom::imaging::ensure_thumbnail(paths, "sized"));
  auto image = brushloom::get_image(paths, "sized");
  EXPECT_EQ((*image)->width, 8);
  EXPECT_EQ((*image)->height, 6);
}

// A thumbnail is reused while its row has the current version and names an existing file in the
// thumbnail folder. The test first shows the reuse, then breaks one of these conditions at a time
// and expects a remake.
TEST_F(ThumbnailTest, KeepsAThumbnailUntilTheRecipeChangesOrItsFileGoes) {
  add_png("kept");
  auto first = brushloom::imaging::ensure_thumbnail(paths, "kept");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->generated);
  const auto row = *thumbnail_row(paths, "kept");
  struct stat before {};
  ASSERT_EQ(::stat(first->file.c_str(), &before), 0);

  auto again = brushloom::imaging::ensure_thumbnail(paths, "kept");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->generated);
  EXPECT_EQ(again->file, first->file);
  EXPECT_EQ(again->width, first->width);
  EXPECT_EQ(thumbnail_row(paths, "kept")->created_at, row.created_at);
  struct stat after {};
  ASSERT_EQ(::stat(first->file.c_str(), &after), 0);
  // An equal path could hide a file replaced under the same name; an equal inode number shows that
  // the file is still the one made first.
  EXPECT_EQ(after.st_ino, before.st_ino);

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // The changes run in this order against one id, each starting from the thumbnail that the
  // previous remake left.
  const std::vector<Change> changes = {
      {"older recipe", [&] { exec(paths, "UPDATE image_thumbnails SET thumbnail_version = 0"); }},
      {"file removed", [&] { fs::remove(first->file); }},
      // A row naming a file outside the thumbnail folder is never served or trusted.
      {"file elsewhere", [&] {
         // The file outside must exist, so that the remake is caused by where it lies and not by
         // its absence.
         brushloom::testing::write_file(pictures() / "elsewhere.webp", "not ours");
         exec(paths, ("UPDATE image_thumbnails SET file_path = '" + (pictures() / "elsewhere.webp").native() + "'").c_str());
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    auto remade = brushloom::imaging::ensure_thumbnail(paths, "kept");
    ASSERT_TRUE(remade) << remade.error().detail;
    EXPECT_TRUE(remade->generated);
    // add_png drew 800 by 600, which fits the box as 384 by 288.
    EXPECT_EQ(decode(remade->file).width, 384);
    EXPECT_EQ(thumbnail_row(paths, "kept")->version, brushloom::imaging::kThumbnailVersion);
    EXPECT_EQ(thumbnail_row(paths, "kept")->file_path, remade->file.native());
  }
  // Replacing the row must neither overwrite nor delete the file it used to name.
  EXPECT_EQ(brushloom::testing::read_file(pictures() / "elsewhere.webp"), "not ours");
  // Three remakes later there is still one file, so none of them left an older copy behind.
  EXPECT_EQ(names_in(thumbnails()).size(), 1u);
}

// Eight threads ask for the same missing thumbnail. The large source makes the work last long
// enough for the calls to overlap; one caller must make the thumbnail and the other seven must be
// given it.
TEST_F(ThumbnailTest, ConcurrentRequestsMakeOneThumbnail) {
  add_png("shared", 3000, 2000);
  constexpr int kCallers = 8;
  std::atomic<int> made{0}, found{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto thumbnail = brushloom::imaging::ensure_thumbnail(paths, "shared");
      // A failed call adds to neither counter, so the totals of 1 and 7 below also show that no
      // call failed.
      if (!thumbnail) return;
      (thumbnail->generated ? made : found)++;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(found.load(), kCallers - 1);
  EXPECT_EQ(names_in(thumbnails()).size(), 1u);
}

// Three images take three ways out: "first" is deleted as it is, "second" after its row was
// pointed at a foreign file, and "third" goes with the clearing of the whole store.
TEST_F(ThumbnailTest, DeletingAndClearingImagesTakesTheirThumbnails) {
  add_png("first");
  add_png("second");
  add_png("third");
  std::map<std::string, fs::path> files;
  for (const char* id : {"first", "second", "third"}) files[id] = brushloom::imaging::ensure_thumbnail(paths, id)->file;

  ASSERT_TRUE(brushloom::delete_image(paths, "first"));
  EXPECT_FALSE(fs::exists(files["first"]));
  EXPECT_FALSE(thumbnail_row(paths, "first"));
  EXPECT_TRUE(fs::exists(files["second"]));
  EXPECT_TRUE(thumbnail_row(paths, "second"));

  // A thumbnail row naming a file outside the thumbnail folder loses its row, not that file.
  brushloom::testing::write_file(pictures() / "keep.webp", "someone else's");
  exec(paths, ("UPDATE image_thumbnails SET file_path = '" + (pictures() / "keep.webp").native() + "' WHERE id = 'second'").c_str());
  ASSERT_TRUE(brushloom::delete_image(paths, "second"));
  EXPECT_TRUE(fs::exists(pictures() / "keep.webp"));
  EXPECT_FALSE(thumbnail_row(paths, "second"));

  // Clearing leaves no thumbnail file at all, stray ones included.
  brushloom::testing::write_file(thumbnails() / "stray.webp", "left by a crash");
  // "third" still has its thumbnail, so clearing meets a recorded file as well as the unrecorded
  // one.
  ASSERT_TRUE(brushloom::clear_images(paths));
  EXPECT_EQ(names_in(thumbnails()), std::vector<std::string>{});
  auto db = brushloom::open_db(paths);
  auto count = Statement::prepare(*db, "SELECT COUNT(*) FROM image_thumbnails");
  ASSERT_TRUE(count->step());
  // COUNT(*) yields a row even for an empty table, so the 0 is a value read from the database.
  EXPECT_EQ(count->column_optional_int64(0), 0);
}

TEST_F(ThumbnailTest, NewContentUnderAKnownIdDropsItsThumbnail) {
  // Encodes the picture as PNG in memory and wraps it in the data URL form that
  // store_image_from_data_url takes.
  const auto data_url = [](const ImageRef& image) {
    void* buffer = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(vips_pngsave_buffer(image.get(), &buffer, &length, nullptr), 0);
    std::string url = "data:image/png;base64," +
                      brushloom::base64::encode(std::string_view(static_cast<const char*>(buffer), length));
    // libvips allocated the buffer with GLib, so g_free releases it, after the bytes were copied
    // into the URL.
    g_free(buffer);
    return url;
  };
  brushloom::StoreImageRequest request;
  request.source = "upload";
  request.image_id = "named";
  const std::string wide = data_url(ramp(500, 100)), tall = data_url(ramp(100, 500));
  request.data_url = wide;
  auto stored = brushloom::store_image_from_data_url(paths, request);
  ASSERT_TRUE(stored) << stored.error().detail;
  auto first = brushloom::imaging::ensure_thumbnail(paths, "named");
  ASSERT_TRUE(first);
  // 500 by 100 scaled by 384/500 gives a height of 76.8, rounded to 77. The tall picture below
  // gives the same numbers with the sides exchanged.
  EXPECT_EQ(first->height, 77);

  // The same bytes again keep it.
  ASSERT_TRUE(brushloom::store_image_from_data_url(paths, request));
  EXPECT_TRUE(thumbnail_row(paths, "named"));

  request.data_url = tall;
  // Storing other bytes has to drop the thumbnail at once. Id and version would still match, so
  // the next ensure_thumbnail would otherwise reuse the old picture.
  ASSERT_TRUE(brushloom::store_image_from_data_url(paths, request));
  EXPECT_FALSE(thumbnail_row(paths, "named"));
  EXPECT_FALSE(fs::exists(first->file));
  auto second = brushloom::imaging::ensure_thumbnail(paths, "named");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->width, 77);
  EXPECT_EQ(second->height, 384);
}

// The ids whose thumbnails were recorded, first made first.
std::vector<std::string> thumbnails_in_order_made(const AppPaths& paths) {
  std::vector<std::string> order;
  auto db = brushloom::open_db(paths);
  EXPECT_TRUE(db);
  // A fatal ASSERT needs a function that returns void, so this one records the failure and returns
  // what it has.
  if (!db) return order;
  // Rows inserted one after another get rising rowids here, which gives the order even where two
  // created_at values are equal.
  auto stmt = Statement::prepare(*db, "SELECT id FROM image_thumbnails ORDER BY rowid");
  EXPECT_TRUE(stmt);
  // stmt does not change inside the loop; the test keeps a failed prepare out, and the break ends
  // the loop after the last row or on an error.
  while (stmt) {
    auto row = stmt->step();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    order.emplace_back(stmt->column_text(0));
  }
  return order;
}

// ---- the addresses -------------------------------------------------------------------------------

TEST(ImageRouteTest, ParsesOnlyWellFormedIds) {
  // A case without a kind is an address that must be refused; its id is not looked at.
  struct Case {
    std::string_view path;
    std::optional<brushloom::ImageRouteKind> kind;
    std::string id;
  };
  using enum brushloom::ImageRouteKind;
  // The id is the one segment after the prefix, with its escapes decoded: a%2Fb%20c%25 becomes
  // "a/b c%". An escaped slash therefore belongs to the id, while a bare one makes the address
  // invalid. Also refused are an empty id, an escape that is cut short or not hexadecimal, and an
  // escaped zero byte.
  const Case cases[] = {
      {"/__images__/abc123", Image, "abc123"},
      {"/__thumbnails__/abc123", Thumbnail, "abc123"},
      {"/__images__/a%2Fb%20c%25", Image, "a/b c%"},
      {"/__images__/%E5%9B%BE%e7%89%87", Image, "\xE5\x9B\xBE\xE7\x89\x87"},
      {"/__images__/..", Image, ".."},  // an id, never a path
      {"/__images__/", std::nullopt, ""},
      {"/__images__/a/b", std::nullopt, ""},
      {"/__images__/%zz", std::nullopt, ""},
      {"/__images__/ab%4", std::nullopt, ""},
      {"/__images__/ab%", std::nullopt, ""},
      {"/__images__/a%00b", std::nullopt, ""},
      {"/__images__", std::nullopt, ""},
      {"/__imagesx/abc", std::nullopt, ""},
      {"/index.html", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto route = brushloom::parse_image_route(c.path);
    // Fatal on a mismatch, because the lines below read c.kind whenever there is a route.
    ASSERT_EQ(route.has_value(), c.kind.has_value());
    if (!route) continue;
    EXPECT_EQ(route->kind, *c.kind);
    EXPECT_EQ(route->id, c.id);
  }
  // is_image_route looks at the prefix alone, so it accepts an address whose empty id
  // parse_image_route refuses. The prefix has to stand at the very start, as the /assets/ case
  // shows.
  EXPECT_TRUE(brushloom::is_image_route("/__images__/"));
  EXPECT_TRUE(brushloom::is_image_route("/__thumbnails__/x"));
  EXPECT_FALSE(brushloom::is_image_route("/assets/__images__/x"));
}

// Tests the two functions behind the workers' order: image_job_class ranks a request by its
// address, and next_image_job picks the class to serve from the numbers waiting.
TEST(ImageRouteTest, RanksRequestsByAddressAndTakesTheFirstWaitingClass) {
  using enum brushloom::ImageJobClass;
  // The parameter must be named exactly "ahead", with or without a value and in any position:
  // "?x=1&ahead" counts, "?aheadx" does not.
  const std::pair<std::string_view, brushloom::ImageJobClass> classes[] = {
      {"/__thumbnails__/abc", ShownThumbnail},
      {"/__thumbnails__/abc?ahead", AheadThumbnail},
      {"/__thumbnails__/abc?ahead=1", AheadThumbnail},
      {"/__thumbnails__/abc?x=1&ahead", AheadThumbnail},
      {"/__thumbnails__/abc?aheadx", ShownThumbnail},
      {"/__thumbnails__/abc?", ShownThumbnail},
      {"/__images__/abc", Image},
      {"/__images__/abc?ahead", Image},  // full pictures have one rank
  };
  for (const auto& [path, expected] : classes) {
    SCOPED_TRACE(path);
    EXPECT_EQ(brushloom::image_job_class(path), expected);
  }
  // Waiting: shown thumbnails, full images, thumbnails ahead, made ahead.
  using Waiting = std::array<std::size_t, brushloom::kImageJobClasses>;
  // The first position that is not zero wins, however long the later queues are: {0, 3, 1, 9}
  // gives Image although nine jobs wait behind it.
  const std::pair<Waiting, std::optional<brushloom::ImageJobClass>> order[] = {
      {{0, 0, 0, 0}, std::nullopt},
      {{1, 1, 1, 1}, ShownThumbnail},
      {{0, 3, 1, 9}, Image},
      {{0, 0, 2, 9}, AheadThumbnail},
      {{0, 0, 0, 1}, Prepared},
      {{5, 0, 0, 1}, ShownThumbnail},
  };
  for (const auto& [waiting, expected] : order) {
    EXPECT_EQ(brushloom::next_image_job(waiting), expected);
  }
}

// Follows an address through parsing, row lookup and file opening to the bytes that are sent. An
// address that cannot be served must give a plain-text 404 without a file.
TEST_F(ThumbnailTest, AddressesAnswerTheRowsFileOrItsThumbnailOr404) {
  const fs::path png = add_png("a/b c", 1000, 500);  // an id that must be escaped
  const fs::path jpeg = pictures() / "photo.jpg";
  save(ramp(640, 480), jpeg);
  add_image_row(paths, "photo", jpeg, "image/jpeg");
  add_image_row(paths, "gone", pictures() / "gone.png", "image/png");
  brushloom::testing::write_file(pictures() / "bad.png", "not a picture");
  add_image_row(paths, "bad", pictures() / "bad.png", "image/png");
  // A row can only name a file; whatever the id says, no other file is reached.
  brushloom::testing::write_file(*paths.data_dir / "secret.txt", "secret");

  // A case sets same_bytes_as when the stored file must come back unchanged, or thumbnail_width
  // when the body must decode to a thumbnail of that width.
  struct Case {
    std::string path;
    int status;
    std::string media_type;
    std::optional<fs::path> same_bytes_as;
    int thumbnail_width = 0;
  };
  const Case cases[] = {
      {"/__images__/a%2Fb%20c", 200, "image/png", png},
      {"/__images__/photo", 200, "image/jpeg", jpeg},
      {"/__thumbnails__/a%2Fb%20c", 200, "image/webp", std::nullopt, 384},
      {"/__thumbnails__/photo", 200, "image/webp", std::nullopt, 384},
      {"/__images__/unknown", 404, "text/plain", std::nullopt},
      {"/__thumbnails__/unknown", 404, "text/plain", std::nullopt},
      {"/__images__/gone", 404, "text/plain", std::nullopt},
      {"/__thumbnails__/gone", 404, "text/plain", std::nullopt},
      {"/__images__/bad", 200, "image/png", pictures() / "bad.png"},  // bytes as stored
      {"/__thumbnails__/bad", 404, "text/plain", std::nullopt},
      {"/__images__/..%2Fsecret.txt", 404, "text/plain", std::nullopt},
      {"/__images__/" + (*paths.data_dir / "secret.txt").native(), 404, "text/plain", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    brushloom::FileAnswer answer = brushloom::answer_image_route(paths, c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.media_type, c.media_type);
    EXPECT_EQ(static_cast<bool>(answer.file), c.status == 200);
    if (!answer.file) continue;
    const std::string body = read_all(answer.file.get());
    // The announced size must match what the descriptor delivers.
    EXPECT_EQ(body.size(), answer.size);
    if (c.same_bytes_as) {
      EXPECT_EQ(body, brushloom::testing::read_file(*c.same_bytes_as));
    }
    if (c.thumbnail_width) {
      // decode() needs a path, so the body goes into a scratch file outside the picture and
      // thumbnail folders.
      brushloom::testing::write_file(temp.root.path() / "answer.webp", body);
      EXPECT_EQ(decode(temp.root.path() / "answer.webp").width, c.thumbnail_width);
    }
  }
}

// Sends 14 requests to three workers: six thumbnails, six pictures, one repeat and one unknown id.
// The statuses are collected per address, so a lost answer and a doubled one would both show.
TEST_F(ThumbnailTest, WorkersAnswerEveryRequestOnce) {
  for (int i = 0; i < 6; ++i) add_png("p" + std::to_string(i), 900, 300);
  std::vector<std::string> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back("/__thumbnails__/p" + std::to_string(i));
    requests.push_back("/__images__/p" + std::to_string(i));
  }
  requests.push_back("/__thumbnails__/p0");  // a repeat, answered from the first
  requests.push_back("/__images__/missing");

  // These are declared outside the inner block because the callbacks refer to them; they must
  // outlive the workers. The callbacks come from several threads, hence the mutex.
  std::mutex mutex;
  std::map<std::string, std::vector<int>> statuses;
  std::promise<void> all_done;
  std::size_t answered = 0;
  {
    brushloom::ImageRouteWorkers workers(paths, 3);
    for (const std::string& path : requests) {
      workers.submit(path, [&, path](brushloom::FileAnswer answer) {
        std::lock_guard lock(mutex);
        statuses[path].push_back(answer.status);
        // A promise takes one value and throws on a second; the comparison is true for exactly one
        // answer.
        if (++answered == requests.size()) all_done.set_value();
      });
    }
    // The time limit turns a lost answer into a failure instead of a hang.
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  // The workers were destroyed with the block above, so the map is read without the lock.
  EXPECT_EQ(statuses["/__images__/missing"], std::vector<int>{404});
  EXPECT_EQ(statuses["/__thumbnails__/p0"], (std::vector<int>{200, 200}));
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(statuses["/__images__/p" + std::to_string(i)], std::vector<int>{200});
    EXPECT_EQ(statuses["/__thumbnails__/p" + std::to_string(i)], std::vector<int>{200});
  }
  // Seven thumbnail requests were sent, but the repeat of p0 shares a file with the first.
  EXPECT_EQ(names_in(thumbnails()).size(), 6u);
}

TEST_F(ThumbnailTest, WorkersRunBehindTheWindowsThreadsAndSoDoTheThreadsTheyStart) {
  add_png("p0", 900, 300);
  // getpriority may return -1 as a real value, so an error can be recognised through errno alone,
  // which has to be cleared first.
  errno = 0;
  // Linux keeps a nice value per thread, and a thread id here reads the value of that one thread.
  const int window = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ASSERT_EQ(errno, 0);
  std::promise<std::pair<int, int>> seen;
  {
    brushloom::ImageRouteWorkers workers(paths, 1);
    workers.submit("/__thumbnails__/p0", [&](brushloom::FileAnswer answer) {
      // A thread started from the worker, as libvips starts its own, inherits its step.
      int started = 0;
      std::thread([&] { started = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }).join();
      // Nice values run from -20 to 19, so -100 marks a failed request and cannot be mistaken for
      // a priority.
      seen.set_value({answer.status == 200 ? getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) : -100, started});
    });
    auto answered = seen.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Workers run ten steps behind, capped at 19, the largest nice value: 0 gives 10, and 12 gives
    // 19.
    const int behind = std::min(window + 10, 19);
    EXPECT_EQ(answered.get(), std::make_pair(behind, behind));
  }
  // Starting workers must not have slowed the thread that created them.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), window);
}

TEST_F(ThumbnailTest, ARequestForAThumbnailBeingMadeWaitsAsideAndTheOtherWorkerGoesOn) {
  add_png("slow", 6000, 6000);
  add_png("quick", 90, 60);
  std::mutex mutex;
  std::vector<std::string> answered;
  std::vector<int> statuses;
  std::promise<void> both;
  {
    brushloom::ImageRouteWorkers workers(paths, 2);
    // One worker starts on the large picture ahead of any request for it.
    workers.prepare_thumbnail("slow");
    // Lets a worker take up the prepared picture first. Without the pause both requests could
    // arrive while it is still queued, and they rank before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Its tile asks for it, then another tile for a small one: the second worker must not wait
    // for the first picture with it.
    for (const char* path : {"/__thumbnails__/slow", "/__thumbnails__/quick"}) {
      workers.submit(path, [&, path = std::string(path)](brushloom::FileAnswer answer) {
        std::lock_guard lock(mutex);
        answered.push_back(path);
        statuses.push_back(answer.status);
        if (answered.size() == 2) both.set_value();
      });
    }
    ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  }
  // "quick" was asked for second but is answered first. Had the other worker blocked on "slow",
  // its answer would have come afterwards.
  EXPECT_EQ(answered, (std::vector<std::string>{"/__thumbnails__/quick", "/__thumbnails__/slow"}));
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  EXPECT_EQ(names_in(thumbnails()).size(), 2u);
}

// Queues one or two jobs of each class while the single worker is held, then lets it go, so that
// the order of the answers follows from rank and not from timing.
TEST_F(ThumbnailTest, WorkersTakeShownThumbnailsThenImagesThenRowsAheadThenPrepared) {
  for (int i = 0; i < 6; ++i) add_png("p" + std::to_string(i), 900, 300);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked;
  std::promise<void> all_answered;
  std::mutex mutex;
  std::vector<std::string> answered;
  std::vector<int> statuses;
  {
    brushloom::ImageRouteWorkers workers(paths, 1);
    workers.submit("/__images__/p5", [&](brushloom::FileAnswer) {
      blocked.set_value();
      released.wait();
    });
    // The worker now sits inside the p5 callback, so whatever is submitted from here on stays
    // queued until release.
    blocked.get_future().wait();
    // Queued in the reverse of the order they are to be taken in.
    workers.prepare_thumbnail("p0");
    const std::vector<std::string> requests = {"/__thumbnails__/p1?ahead", "/__thumbnails__/p2?ahead",
                                               "/__images__/p3", "/__thumbnails__/p4"};
    for (const std::string& path : requests) {
      // total is captured by value because requests ends with this block; what is captured by
      // reference is declared outside it.
      workers.submit(path, [&, path, total = requests.size()](brushloom::FileAnswer answer) {
        std::lock_guard lock(mutex);
        answered.push_back(path);
        statuses.push_back(answer.status);
        if (answered.size() == total) all_answered.set_value();
      });
    }
    release.set_value();
    ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // A prepared thumbnail has no callback, so its completion is seen by polling the folder, for
    // at most 600 waits of 100 ms, or one minute.
    for (int waited = 0; names_in(thumbnails()).size() < 4 && waited < 600; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Within the ahead class p1 comes before p2, the order in which they were asked for.
  EXPECT_EQ(answered, (std::vector<std::string>{"/__thumbnails__/p4", "/__images__/p3", "/__thumbnails__/p1?ahead",
                                                "/__thumbnails__/p2?ahead"}));
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200}));
  // The thumbnail made ahead came last, and a ranked address made the same thumbnail as a plain one.
  EXPECT_EQ(names_in(thumbnails()).size(), 4u);
  // p3 is absent because just its full picture was requested, which makes no thumbnail.
  const std::vector<std::string> order = thumbnails_in_order_made(paths);
  EXPECT_EQ(order, (std::vector<std::string>{"p4", "p1", "p2", "p0"}));
}

TEST_F(ThumbnailTest, ThumbnailsMadeAheadWaitForRequestsAndGoNewestFirst) {
  for (int i = 0; i < 5; ++i) add_png("p" + std::to_string(i), 900, 300);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked;
  std::promise<std::size_t> made_before_request;
  {
    brushloom::ImageRouteWorkers workers(paths, 1);
    // The one worker is held inside an answer while the rest is queued.
    workers.submit("/__images__/p4", [&](brushloom::FileAnswer) {
      blocked.set_value();
      released.wait();
    });
    blocked.get_future().wait();
    // These are queued before the request for p3, so if p3 comes first it is due to its class and
    // not to its arrival.
    for (const char* id : {"p0", "p1", "p2"}) workers.prepare_thumbnail(id);
    // The count is taken inside the callback, while the only worker is still busy with this answer
    // and cannot have begun another thumbnail.
    workers.submit("/__thumbnails__/p3",
                   [&](brushloom::FileAnswer) { made_before_request.set_value(names_in(thumbnails()).size()); });
    release.set_value();
    auto requested = made_before_request.get_future();
    ASSERT_EQ(requested.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(requested.get(), 1u);  // only the requested one: it went before those made ahead
    for (int waited = 0; names_in(thumbnails()).size() < 4 && waited < 600; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const std::vector<std::string> order = thumbnails_in_order_made(paths);
  // Prepared jobs leave their queue last in, first out: queued as p0, p1, p2, they are made as p2,
  // p1, p0.
  EXPECT_EQ(order, (std::vector<std::string>{"p3", "p2", "p1", "p0"}));
}

}  // namespace
