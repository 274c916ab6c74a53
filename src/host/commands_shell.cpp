// Shell operations the page may use beside the host commands: writing an image to the clipboard.
#include <climits>
#include <cstdint>

#include "commands.hpp"
#include "store/base64.hpp"
#include "store/images.hpp"
#include "store/models.hpp"

namespace brushloom {
namespace {

ArgCheck expect_dimension() {
  return [](const nlohmann::json& value) -> std::optional<std::string> {
    // A row of 4-byte pixels must fit the toolkit's int row stride.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= INT_MAX / 4) {
      return std::nullopt;
    }
    return "invalid value: " + describe_json_value(value) + ", expected a positive pixel count";
  };
}

}  // namespace

void register_shell_commands(CommandTable& table) {
  // The page decodes the image itself (it reads every format the web view shows, WebP
  // included) and sends straight RGBA pixels; the host only wraps them for the clipboard.
  // The pixels of a big picture take a while to read and decode (64 MB of text at 12 megapixels):
  // on a worker; the toolkit's clipboard itself belongs to the UI thread.
  table.add({"plugin:clipboard|write_image",
             {{"rgba", expect_string()}, {"width", expect_dimension()}, {"height", expect_dimension()}},
             RunOn::Worker,
             {},
             [](CommandContext& ctx, const nlohmann::json& args, Completion done) {
               const std::string& text = text_arg(args, "rgba");
               const auto width = args.at("width").get<std::uint64_t>();
               const auto height = args.at("height").get<std::uint64_t>();
               if (!within_pixel_limits(width, height)) {
                 done(CommandReply::error("image too large for the clipboard: " + std::to_string(width) + "x" +
                                          std::to_string(height) + " pixels (at most " +
                                          std::to_string(kClipboardMaxSide) + " a side and " +
                                          std::to_string(kClipboardMaxPixels) + " in all)"));
                 return;
               }
               // Checked on the encoded length, before anything is decoded or allocated.
               const std::uint64_t size = width * height * 4;
               if (text.size() != base64::encoded_length(size)) {
                 done(CommandReply::error("the image pixels do not match its size"));
                 return;
               }
               auto pixels = base64::decode(text);
               if (!pixels) {
                 done(CommandReply::error(ImageError::base64(pixels.error().message()).text()));
                 return;
               }
               HostServices* services = ctx.services;
               if (!services) {
                 done(CommandReply::error("clipboard unavailable"));
                 return;
               }
               services->post_to_ui([services, image = RgbaImage{static_cast<int>(width), static_cast<int>(height),
                                                                  std::move(*pixels)},
                                     done = std::move(done)]() mutable {
                 if (!services->write_image_to_clipboard(std::move(image))) {
                   done(CommandReply::error("the clipboard did not take the image"));
                 } else {
                   done(CommandReply::null());
                 }
               });
             }});
}

}  // namespace brushloom
