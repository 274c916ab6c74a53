// The image commands.
#include <cstdint>
#include <limits>

#include "backend.hpp"
#include "commands.hpp"
#include "imaging/composite.hpp"
#include "service_output.hpp"
#include "store/images.hpp"

namespace brushloom {
namespace {

using nlohmann::json;

// Reads the `request` argument of the store commands. Fails with the reason the whole argument
// is refused, worded like the shell's other argument errors. Only members of the request are
// read; `dataUrl` stays a view into `value`. Without `with_data_url` the fields alone are read
// (the picture comes some other way).
Result<StoreImageRequest, std::string> read_store_image_request(const json& value, bool with_data_url = true) {
  if (!value.is_object()) {
    return Unexpected{"invalid type: " + describe_json_value(value) + ", expected struct StoreImageRequest"};
  }
  const auto member = [&](const char* key) -> const json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const auto wrong_type = [](const json& v, const char* expected) {
    return Unexpected{"invalid type: " + describe_json_value(v) + ", expected " + expected};
  };
  const auto wrong_value = [](const json& v, const char* expected) {
    return Unexpected{"invalid value: " + describe_json_value(v) + ", expected " + expected};
  };

  StoreImageRequest request;
  if (with_data_url) {
    const json* data_url = member("dataUrl");
    if (!data_url) return Unexpected{std::string("missing field `dataUrl`")};
    if (!data_url->is_string()) return wrong_type(*data_url, "a string");
    request.data_url = data_url->get_ref<const std::string&>();
  }

  const json* source = member("source");
  if (!source) return Unexpected{std::string("missing field `source`")};
  if (!source->is_string()) return wrong_type(*source, "a string");
  request.source = source->get<std::string>();

  for (auto [key, target] : {std::pair{"directory", &request.directory}, std::pair{"imageId", &request.image_id},
                             std::pair{"taskId", &request.task_id}}) {
    const json* text = member(key);
    if (!text || text->is_null()) continue;
    if (!text->is_string()) return wrong_type(*text, "a string");
    *target = text->get<std::string>();
  }

  // Integers only: a fraction, an exponent or a number past 64 bits arrives here as floating point.
  if (const json* index = member("index"); index && !index->is_null()) {
    if (!index->is_number_integer()) return wrong_type(*index, "u32");
    if (!index->is_number_unsigned() && index->get<std::int64_t>() < 0) return wrong_value(*index, "u32");
    if (index->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return wrong_value(*index, "u32");
    request.index = static_cast<std::uint32_t>(index->get<std::uint64_t>());
  }
  for (auto [key, target] : {std::pair{"createdAt", &request.created_at}, std::pair{"width", &request.width},
                             std::pair{"height", &request.height}}) {
    const json* number = member(key);
    if (!number || number->is_null()) continue;
    if (!number->is_number_integer()) return wrong_type(*number, "i64");
    if (number->is_number_unsigned() &&
        number->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return wrong_value(*number, "i64");
    }
    *target = number->get<std::int64_t>();
  }
  return request;
}

ArgCheck expect_store_image_request(bool with_data_url = true) {
  return [with_data_url](const json& value) -> std::optional<std::string> {
    auto request = read_store_image_request(value, with_data_url);
    if (request) return std::nullopt;
    return request.error();
  };
}

// A job id the service could never have made: refused before anything is asked.
ArgCheck expect_job_id() {
  return [](const json& value) -> std::optional<std::string> {
    if (!value.is_string()) return "invalid type: " + describe_json_value(value) + ", expected a string";
    if (!is_valid_job_id(value.get_ref<const std::string&>())) {
      return "invalid value: " + describe_json_value(value) + ", expected a job id";
    }
    return std::nullopt;
  };
}

// Fetches a finished job's picture from the app's own service and stores it, on the calling
// worker: the bytes go from the service's socket to the image file without crossing the page.
CommandReply store_service_output_command(CommandContext& ctx, const json& args) {
  auto request = read_store_image_request(args.at("request"), false);
  if (!request) return CommandReply::error(request.error());
  if (!ctx.backend) return CommandReply::error(BackendError::state_unavailable().text());
  const BackendStatus status = ctx.backend->status();
  if (!status.usable) return CommandReply::error(BackendError::state_unavailable().text());
  // Only the address this run's own service announced is ever asked.
  if (!status.base_url) return CommandReply::error("本地后端服务未运行");
  const auto index = count_arg(args, "index");
  auto stored = store_service_output(ctx.paths, *status.base_url, ctx.backend->token(), text_arg(args, "jobId"),
                                     static_cast<std::uint32_t>(index), *request);
  if (!stored) return CommandReply::error(stored.error());
  if (ctx.image_stored) ctx.image_stored(stored->id);
  return CommandReply::raw(stored->to_json_text());
}

template <class T>
CommandReply to_reply(const Result<T, ImageError>& result) {
  if (!result) return CommandReply::error(result.error().text());
  if constexpr (std::is_same_v<T, Ok>) {
    return CommandReply::null();
  } else if constexpr (std::is_same_v<T, StoredImage>) {
    return CommandReply::raw(result.value().to_json_text());
  } else if constexpr (std::is_same_v<T, std::optional<StoredImage>>) {
    return result.value() ? CommandReply::raw(result.value()->to_json_text()) : CommandReply::null();
  } else if constexpr (std::is_same_v<T, std::vector<StoredImage>>) {
    std::string text = "[";
    for (const StoredImage& image : result.value()) {
      if (text.size() > 1) text += ',';
      text += image.to_json_text();
    }
    return CommandReply::raw(text + "]");
  } else {
    return CommandReply::value(result.value());
  }
}

CommandReply store_image(CommandContext& ctx, const json& args) {
  auto request = read_store_image_request(args.at("request"));
  if (!request) return CommandReply::error(request.error());  // already refused by the argument check
  auto stored = store_image_from_data_url(ctx.paths, *request);
  if (stored && ctx.image_stored) ctx.image_stored(stored->id);
  return to_reply(std::move(stored));
}

ArgCheck expect_image_format() {
  return [](const json& value) -> std::optional<std::string> {
    if (value.is_string() && imaging::parse_image_format(value.get_ref<const std::string&>())) return std::nullopt;
    return "invalid value: " + describe_json_value(value) + ", expected \"png\", \"jpeg\" or \"webp\"";
  };
}

// The optional members of the composite call: `compression` (an integer 0-100 or null) and
// `directory` (text or null).
Result<imaging::CompositeRequest, std::string> read_composite_request(const json& args) {
  imaging::CompositeRequest request;
  request.target_image_id = text_arg(args, "targetImageId");
  request.mask_image_id = text_arg(args, "maskImageId");
  request.output_image_id = text_arg(args, "outputImageId");
  request.format = *imaging::parse_image_format(text_arg(args, "format"));
  if (auto it = args.find("compression"); it != args.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 100) {
      return Unexpected{"invalid args `compression` for command `composite_masked_output`: invalid value: " +
                        describe_json_value(*it) + ", expected an integer from 0 to 100 or null"};
    }
    request.compression = static_cast<int>(it->get<std::int64_t>());
  }
  if (auto it = args.find("directory"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Unexpected{"invalid args `directory` for command `composite_masked_output`: invalid type: " +
                        describe_json_value(*it) + ", expected a string"};
    }
    request.directory = it->get<std::string>();
  }
  return request;
}

// Decoding, resampling and encoding take a good part of a second for large pictures: the
// work runs on a blocking worker, never on the window's thread.
void composite_masked(CommandContext& ctx, const json& args, Completion done) {
  auto request = read_composite_request(args);
  if (!request) {
    done(CommandReply::error(request.error()));
    return;
  }
  if (!ctx.services) {
    done(CommandReply::error("image worker unavailable"));
    return;
  }
  auto work = [paths = ctx.paths, stored_hook = ctx.image_stored, request = std::move(*request), done]() {
    CommandReply reply = CommandReply::error("internal error");
    try {
      auto stored = imaging::composite_masked_output(paths, request);
      if (stored && stored_hook) stored_hook(stored->id);
      reply = stored ? CommandReply::raw(stored->to_json_text()) : CommandReply::error(stored.error());
    } catch (const std::exception& e) {
      reply = CommandReply::error(std::string("internal error: ") + e.what());
    } catch (...) {
      // Nothing may leave the worker thread; the page gets the generic text.
    }
    done(std::move(reply));
  };
  try {
    ctx.services->run_blocking(std::move(work));
  } catch (...) {
    done(CommandReply::error("image worker unavailable"));
  }
}

}  // namespace

void register_image_commands(CommandTable& table) {
  // A data URL of a big picture takes a fifth of a second to read and store: off the UI thread.
  table.add({"store_image_from_data_url", {{"request", expect_store_image_request()}}, RunOn::Worker, store_image, {}});
  table.add({"put_image_from_data_url", {{"request", expect_store_image_request()}}, RunOn::Worker, store_image, {}});
  table.add({"store_service_output",
             {{"jobId", expect_job_id()}, {"index", expect_count()}, {"request", expect_store_image_request(false)}},
             RunOn::Worker, store_service_output_command, {}});
  table.add({"get_image", {{"id", expect_string()}}, RunOn::UiThread,
             [](CommandContext& ctx, const json& args) { return to_reply(get_image(ctx.paths, text_arg(args, "id"))); },
             {}});
  table.add({"get_all_images", {}, RunOn::UiThread,
             [](CommandContext& ctx, const json&) { return to_reply(get_all_images(ctx.paths)); }, {}});
  // Reads every task document: off the UI thread.
  table.add({"get_unreferenced_images", {}, RunOn::Worker,
             [](CommandContext& ctx, const json&) { return to_reply(get_unreferenced_images(ctx.paths)); }, {}});
  table.add({"get_all_image_ids", {}, RunOn::UiThread,
             [](CommandContext& ctx, const json&) { return to_reply(get_all_image_ids(ctx.paths)); }, {}});
  // A large picture's file takes seconds to read and encode (50 MiB held the window for 9 s): off
  // the UI thread, like the store commands.
  table.add({"read_image_data_url", {{"filePath", expect_string()}}, RunOn::Worker,
             [](CommandContext& ctx, const json& args) {
               auto answer = read_image_data_url_json(ctx.paths, text_arg(args, "filePath"));
               if (!answer) return CommandReply::error(answer.error().text());
               return CommandReply::raw(std::move(*answer));
             },
             {}});
  table.add({"delete_image", {{"id", expect_string()}}, RunOn::UiThread,
             [](CommandContext& ctx, const json& args) { return to_reply(delete_image(ctx.paths, text_arg(args, "id"))); },
             {}});
  table.add({"clear_images", {}, RunOn::UiThread,
             [](CommandContext& ctx, const json&) { return to_reply(clear_images(ctx.paths)); }, {}});
  table.add({"get_default_image_directory", {}, RunOn::UiThread,
             [](CommandContext& ctx, const json&) { return to_reply(get_default_image_directory(ctx.paths)); }, {}});
  table.add({"set_image_directory", {{"directory", expect_string()}}, RunOn::UiThread,
             [](CommandContext& ctx, const json& args) {
               return to_reply(set_image_directory(ctx.paths, text_arg(args, "directory")));
             },
             {}});
  table.add({"composite_masked_output",
             {{"targetImageId", expect_string()},
              {"maskImageId", expect_string()},
              {"outputImageId", expect_string()},
              {"format", expect_image_format()}},
             RunOn::AsyncWorker, {}, composite_masked});
  // The folder chooser runs on the UI thread without blocking it; the answer comes back when
  // the user closes it. Nothing is stored: the page passes the folder on itself.
  table.add({"pick_image_directory", {}, RunOn::AsyncWorker, {},
             [](CommandContext& ctx, const json&, Completion done) {
               HostServices* services = ctx.services;
               if (!services) {
                 done(CommandReply::error("folder chooser unavailable"));
                 return;
               }
               services->post_to_ui([services, done = std::move(done)]() mutable {
                 services->pick_folder([done = std::move(done)](std::optional<std::string> folder) {
                   done(folder ? CommandReply::value(*folder) : CommandReply::null());
                 });
               });
             }});
}

}  // namespace brushloom
