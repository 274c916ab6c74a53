#pragma once
// The image store: image files in a folder on disk, one `images` row per file, and the data
// URLs the page hands over and reads back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_paths.hpp"
#include "store/models.hpp"
#include "store/result.hpp"
#include "store/storage.hpp"

namespace brushloom {

inline constexpr const char* kImageDirectorySettingKey = "imageDirectory";
inline constexpr const char* kDefaultImageFolderName = "Brushloom Studio";
inline constexpr const char* kThumbnailFolderName = "thumbnails";

// The longest data URL `read_image_data_url` answers: 512 MiB of text, a file of 384 MiB. The
// answer reaches the page as one string, which the bridge script slices and JSON-parses, so the
// web view holds it about three times over; WebKit aborts the whole host on a string of 2^31 - 1
// bytes or more. 512 MiB keeps every copy a quarter of that limit and is still some ten times
// the largest image the app makes or takes in practice (a 4K PNG is tens of megabytes).
inline constexpr std::size_t kMaxReadDataUrlBytes = std::size_t{512} << 20;

// Pixel limits of an image put on the clipboard, checked from the file's header before anything
// is decoded: the decoded image takes 4 bytes a pixel, so 2^27 pixels (134 megapixels, enough
// for a 12000 x 9000 photo) need 512 MiB, and no side may pass 16384, the largest texture and
// canvas side most programs that paste it accept.
inline constexpr std::uint64_t kClipboardMaxSide = 16384;
inline constexpr std::uint64_t kClipboardMaxPixels = std::uint64_t{1} << 27;
// The same limits bound the three pictures a masked edit is composited from, read from their
// headers before any pixel is decoded.
inline constexpr bool within_pixel_limits(std::uint64_t width, std::uint64_t height) {
  return width <= kClipboardMaxSide && height <= kClipboardMaxSide && width * height <= kClipboardMaxPixels;
}

struct PixelSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
// The pixel size a PNG, JPEG, GIF or WebP file declares in its header, without decoding it;
// nullopt for other or damaged data.
std::optional<PixelSize> image_pixel_size(std::string_view bytes);
// The size the picture is shown at: its header's, sides swapped where a JPEG's EXIF orientation
// turns it by a quarter. nullopt also for a declared side of 0.
std::optional<PixelSize> image_display_size(std::string_view bytes);

struct ParsedDataUrl {
  std::string mime_type;       // the declared type, ASCII lower case
  std::string_view extension;  // "png", "jpg", "gif" or "webp"
  std::string bytes;           // the decoded payload
};

// "data:" + type + ";base64," + payload. The header is compared exactly, the declared type
// case-insensitively against the five supported types; white space in the payload is ignored
// and the payload must be strict standard Base64.
Result<ParsedDataUrl, ImageError> parse_image_data_url(std::string_view data_url);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string hash_bytes(std::string_view bytes);

// A file-name piece made of ASCII letters, digits, "_" and "-" only: every other character
// becomes "-", "-" is stripped from both ends, the result is cut to `max_length` characters,
// and `fallback` stands in for an empty result. Page-supplied ids pass through this before
// they reach a file name, so they can never name another folder.
std::string safe_token(std::optional<std::string_view> text, std::string_view fallback, std::size_t max_length);

// The media type `read_image_data_url` uses for a file: from its extension, "image/png" when
// there is none or it is not known.
std::string_view mime_type_for_path(std::string_view file_path);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Where thumbnails are kept: the application data folder joined with "thumbnails"; nullopt when
// there is no data folder.
std::optional<std::filesystem::path> thumbnail_folder(const AppPaths& paths);
// Whether `file` names an entry directly inside the thumbnail folder: the only files the store
// ever removes or serves for a thumbnail row, whatever the row says.
bool is_thumbnail_file(const AppPaths& paths, const std::filesystem::path& file);

// The Pictures folder joined with "Brushloom Studio".
Result<std::filesystem::path, ImageError> default_image_directory_path(const AppPaths& paths);

Result<std::optional<StoredImage>, StorageError> get_image_with_conn(Db& db, std::string_view id);
// Newest `createdAt` first.
Result<std::vector<StoredImage>, StorageError> get_all_images_with_conn(Db& db);

// The command bodies.
Result<StoredImage, ImageError> store_image_from_data_url(const AppPaths& paths, const StoreImageRequest& request);
// The same store for content the host made itself: `bytes` of one of the data-URL media types
// (the request's `data_url` is not read).
Result<StoredImage, ImageError> store_image_bytes(const AppPaths& paths, const StoreImageRequest& request,
                                                  std::string_view mime_type, std::string_view bytes);
// The largest picture stored from bytes: the largest file `read_image_data_url` can still answer.
inline constexpr std::uint64_t kMaxStoredImageBytes = kMaxReadDataUrlBytes / 4 * 3 - 64;
// Fills up to `size` bytes of `buffer` from a request body; answers how many (0 at its end), or -1
// when the body cannot be read.
using BodyReader = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;
// The media type a picture's first bytes show ("image/png", "image/jpeg", "image/gif",
// "image/webp"), nullopt for anything else.
std::optional<std::string_view> sniff_image_type(std::string_view head);
// Stores a picture read as it arrives: written to the partial file while it is hashed, its type
// taken from its first bytes. It must be exactly `expected_size` bytes, at most
// kMaxStoredImageBytes, and one of the four formats; otherwise nothing is kept (no file, no row).
// Without `expected_size` (a chunked body) the body ends where `read` answers 0, and a body cut
// short must make `read` answer -1. The request's `data_url` is not read.
Result<StoredImage, ImageError> store_image_stream(const AppPaths& paths, const StoreImageRequest& request,
                                                   std::optional<std::uint64_t> expected_size, const BodyReader& read);
Result<std::optional<StoredImage>, ImageError> get_image(const AppPaths& paths, std::string_view id);
Result<std::vector<StoredImage>, ImageError> get_all_images(const AppPaths& paths);
// Images no stored task names (as a reference, mask, output or raw output), newest first. A long
// history names tens of thousands, and the page looks for the few orphans among what this leaves.
Result<std::vector<StoredImage>, ImageError> get_unreferenced_images(const AppPaths& paths);
Result<std::vector<std::string>, ImageError> get_all_image_ids(const AppPaths& paths);
// Only a file an `images` row names, exactly as the row has it; while the database cannot be
// opened, only a regular file inside the default image folder. Anything else is "not found",
// so the page can never read other files (the database with its settings, keys elsewhere).
Result<std::string, ImageError> read_image_data_url(const AppPaths& paths, std::string_view file_path);
// The same data URL already written as a JSON string, so the bridge can answer it without
// copying and escaping tens of megabytes again.
Result<std::string, ImageError> read_image_data_url_json(const AppPaths& paths, std::string_view file_path);
// Rows go first, in one transaction; files are removed after the commit, so a failure leaves
// at most a file without a row, never a row without its file. The images' thumbnails (rows and
// files) go with them; clearing empties the thumbnail folder.
Result<Ok, ImageError> delete_image(const AppPaths& paths, std::string_view id);
Result<Ok, ImageError> clear_images(const AppPaths& paths);
// The hidden name a file of `kind` ("image", "thumbnail") has while this process writes it:
// ".<kind>-<pid>-<serial>.partial".
std::string partial_file_name(std::string_view kind, unsigned serial);
// Removes the hidden partial files that a store killed mid-write left in the default and the
// configured image folder, and in the thumbnail folder (only names the store itself makes, of
// processes no longer running). Run once at start; answers how many were removed.
std::size_t remove_stale_partial_files(const AppPaths& paths);
Result<std::string, ImageError> get_default_image_directory(const AppPaths& paths);
// The folder new images go to when a request names none: the stored choice, else the default.
Result<std::filesystem::path, ImageError> configured_image_folder(const AppPaths& paths);
Result<Ok, ImageError> set_image_directory(const AppPaths& paths, std::string_view directory);

}  // namespace brushloom
