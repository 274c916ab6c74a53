// Shell operations the page may use beside the host commands: writing an image to the clipboard.
#include "commands.hpp"
#include "store/images.hpp"

namespace brushloom {

void register_shell_commands(CommandTable& table) {
  // The clipboard takes the encoded image as the page has it; the shell decodes it.
  table.add({"plugin:clipboard|write_image", {{"dataUrl", expect_string()}}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json& args) {
               auto image = parse_image_data_url(text_arg(args, "dataUrl"));
               if (!image) return CommandReply::error(image.error().text());
               // The size comes from the header: a small file can declare a huge image, and
               // decoding it first would take the memory and the time the limit is there to spare.
               const std::optional<PixelSize> size = image_pixel_size(image->bytes);
               if (!size || size->width == 0 || size->height == 0) {
                 return CommandReply::error("the image could not be decoded");
               }
               if (size->width > kClipboardMaxSide || size->height > kClipboardMaxSide ||
                   size->width * size->height > kClipboardMaxPixels) {
                 return CommandReply::error("image too large for the clipboard: " + std::to_string(size->width) + "x" +
                                            std::to_string(size->height) + " pixels (at most " +
                                            std::to_string(kClipboardMaxSide) + " a side and " +
                                            std::to_string(kClipboardMaxPixels) + " in all)");
               }
               if (!ctx.services) return CommandReply::error("clipboard unavailable");
               if (!ctx.services->write_image_to_clipboard(image->bytes)) {
                 return CommandReply::error("the image could not be decoded");
               }
               return CommandReply::null();
             },
             {}});
}

}  // namespace brushloom
