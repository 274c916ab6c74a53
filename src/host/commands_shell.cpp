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
               if (!ctx.services) return CommandReply::error("clipboard unavailable");
               if (!ctx.services->write_image_to_clipboard(image->bytes)) {
                 return CommandReply::error("the image could not be decoded");
               }
               return CommandReply::null();
             },
             {}});
}

}  // namespace brushloom
