// Task and settings documents.
#include "commands.hpp"
#include "store/storage.hpp"

namespace brushloom {
namespace {

template <class T>
CommandReply to_reply(const Result<T, StorageError>& result) {
  if (!result) return CommandReply::error(result.error().text());
  if constexpr (std::is_same_v<T, Ok>) return CommandReply::null();
  else if constexpr (std::is_same_v<T, std::string>) return CommandReply::raw(result.value());
  else return CommandReply::value(result.value());
}

}  // namespace

void register_storage_commands(CommandTable& table) {
  table.add({"get_all_tasks", {}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json&) { return to_reply(get_all_tasks(ctx.paths)); }, {}});
  table.add({"get_recent_tasks", {{"limit", expect_count()}}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json& args) {
               return to_reply(get_recent_tasks(ctx.paths, count_arg(args, "limit")));
             },
             {}});
  table.add({"put_task", {{"task", expect_any()}}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json& args) { return to_reply(put_task(ctx.paths, args.at("task"))); },
             {}});
  table.add({"delete_task", {{"id", expect_string()}}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json& args) {
               return to_reply(delete_task(ctx.paths, text_arg(args, "id")));
             },
             {}});
  table.add({"clear_tasks", {}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json&) { return to_reply(clear_tasks(ctx.paths)); }, {}});
  table.add({"get_settings", {{"key", expect_string()}}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json& args) {
               return to_reply(get_settings(ctx.paths, text_arg(args, "key")));
             },
             {}});
  table.add({"put_settings", {{"key", expect_string()}, {"value", expect_any()}}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json& args) {
               return to_reply(put_settings(ctx.paths, text_arg(args, "key"), args.at("value")));
             },
             {}});
  table.add({"clear_settings", {}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json&) { return to_reply(clear_settings(ctx.paths)); }, {}});
}

}  // namespace brushloom
