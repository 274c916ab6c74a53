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
  table.add({"plugin:clipboard|write_image",
             {{"rgba", expect_string()}, {"width", expect_dimension()}, {"height", expect_dimension()}},
             RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json& args) {
               const std::string& text = text_arg(args, "rgba");
               const auto width = args.at("width").get<std::uint64_t>();
               const auto height = args.at("height").get<std::uint64_t>();
               if (width > kClipboardMaxSide || height > kClipboardMaxSide || width * height > kClipboardMaxPixels) {
                 return CommandReply::error("image too large for the clipboard: " + std::to_string(width) + "x" +
                                            std::to_string(height) + " pixels (at most " +
                                            std::to_string(kClipboardMaxSide) + " a side and " +
                                            std::to_string(kClipboardMaxPixels) + " in all)");
               }
               // Checked on the encoded length, before anything is decoded or allocated.
               const std::uint64_t size = width * height * 4;
               if (text.size() != base64::encoded_length(size)) {
                 return CommandReply::error("the image pixels do not match its size");
               }
               auto pixels = base64::decode(text);
               if (!pixels) return CommandReply::error(ImageError::base64(pixels.error().message()).text());
               if (!ctx.services) return CommandReply::error("clipboard unavailable");
               RgbaImage image{static_cast<int>(width), static_cast<int>(height), std::move(*pixels)};
               if (!ctx.services->write_image_to_clipboard(std::move(image))) {
                 return CommandReply::error("the clipboard did not take the image");
               }
               return CommandReply::null();
             },
             {}});
}

}  // namespace brushloom
