// Task and settings documents.
#include "commands.hpp"
#include "store/storage.hpp"

namespace brushloom {
namespace {

// Takes the result by value: the task list is tens of megabytes of text at a long history, and
// it is moved into the reply rather than copied.
template <class T>
CommandReply to_reply(Result<T, StorageError> result) {
  if (!result) return CommandReply::error(result.error().text());
  if constexpr (std::is_same_v<T, Ok>) return CommandReply::null();
  else if constexpr (std::is_same_v<T, std::string>) return CommandReply::raw(std::move(result.value()));
  else return CommandReply::value(result.value());
}

// Every write to the tasks table goes through here: a prefetched task list no longer matches the
// table once a write was tried, whether or not it succeeded.
template <class Write>
CommandReply write_tasks(CommandContext& ctx, Write&& write) {
  auto written = std::forward<Write>(write)(ctx.paths);
  ctx.task_list->invalidate();
  return to_reply(std::move(written));
}

}  // namespace

void register_storage_commands(CommandTable& table) {
  // A long history is tens of megabytes of text: read on a worker, since the UI thread could
  // neither present the window's frames nor answer other calls meanwhile.
  table.add({"get_all_tasks", {}, RunOn::Worker,
             [](CommandContext& ctx, const nlohmann::json&) {
               if (auto documents = ctx.task_list->take()) return CommandReply::raw(task_array_text(*documents));
               return to_reply(get_all_tasks(ctx.paths));
             },
             {}});
  // The tasks among `ids`, for a page that takes in a known set (what an import added) in parts.
  table.add({"get_tasks", {{"ids", expect_string_list()}}, RunOn::Worker,
             [](CommandContext& ctx, const nlohmann::json& args) {
               return to_reply(get_tasks_by_id(ctx.paths, args.at("ids").get<std::vector<std::string>>()));
             },
             {}});
  table.add({"get_recent_tasks", {{"limit", expect_count()}}, RunOn::Worker,
             [](CommandContext& ctx, const nlohmann::json& args) {
               return to_reply(get_recent_tasks(ctx.paths, count_arg(args, "limit")));
             },
             {}});
  table.add({"put_task", {{"task", expect_any()}}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json& args) {
               return write_tasks(ctx, [&](const AppPaths& paths) { return put_task(paths, args.at("task")); });
             },
             {}});
  table.add({"delete_task", {{"id", expect_string()}}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json& args) {
               return write_tasks(ctx, [&](const AppPaths& paths) { return delete_task(paths, text_arg(args, "id")); });
             },
             {}});
  table.add({"clear_tasks", {}, RunOn::UiThread,
             [](CommandContext& ctx, const nlohmann::json&) {
               return write_tasks(ctx, [](const AppPaths& paths) { return clear_tasks(paths); });
             },
             {}});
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
