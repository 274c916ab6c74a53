#pragma once
// The table of host commands the page may call, and the dispatcher that checks arguments
// before a body runs. Nothing here depends on the desktop toolkit.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/app_paths.hpp"
#include "task_list_prefetch.hpp"
#include "transfer/transfer_progress.hpp"

namespace brushloom {

class BackendState;

// Decoded pixels as the page hands them over: rows top to bottom, 4 bytes per pixel
// (red, green, blue, alpha, straight alpha), no padding; pixels.size() == width * height * 4.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::string pixels;
};

// What command bodies may ask of the desktop shell.
class HostServices {
 public:
  virtual ~HostServices() = default;
  // Opens the native folder chooser; `done` runs on the UI thread with the path, or nullopt when cancelled.
  virtual void pick_folder(std::function<void(std::optional<std::string>)> done) = 0;
  // Runs blocking work off the UI thread.
  virtual void run_blocking(std::function<void()> work) = 0;
  // Runs `work` on the UI thread (from any thread).
  virtual void post_to_ui(std::function<void()> work) = 0;
  // Puts an image on the clipboard; false when the shell cannot take it.
  virtual bool write_image_to_clipboard(RgbaImage image) = 0;
  // Opens the native save dialog proposing `suggested_name`; `done` runs on the UI thread with the
  // chosen path (replacing an existing file was confirmed there), or nullopt when cancelled.
  virtual void pick_save_file(std::string suggested_name, std::function<void(std::optional<std::string>)> done) {
    (void)suggested_name;
    done(std::nullopt);
  }
  // Opens the native open dialog for a zip archive; `done` as for pick_save_file.
  virtual void pick_archive_file(std::function<void(std::optional<std::string>)> done) { done(std::nullopt); }
};

// One answer: `json` holds the answer's JSON text, or, when !ok, a JSON string with the error text.
struct CommandReply {
  bool ok;
  std::string json;

  static CommandReply value(const nlohmann::json& answer);
  static CommandReply raw(std::string answer_json_text);
  static CommandReply null() { return raw("null"); }
  static CommandReply error(std::string_view text);
};

struct CommandContext {
  AppPaths paths;
  HostServices* services = nullptr;
  std::shared_ptr<BackendState> backend;
  std::shared_ptr<TaskListPrefetch> task_list = std::make_shared<TaskListPrefetch>();
  std::shared_ptr<TransferProgress> transfer = std::make_shared<TransferProgress>();
  // Told the id of every picture a command stores, from any thread, so that its thumbnail is
  // made before its card asks for it.
  std::function<void(std::string id)> image_stored = {};
};

// Returns nullopt when the value is acceptable, else the reason ("invalid type: ..., expected ...").
using ArgCheck = std::function<std::optional<std::string>(const nlohmann::json&)>;
struct ArgSpec {
  std::string key;
  ArgCheck check;
};
ArgCheck expect_string();
// The value of a text argument that `expect_string` has already checked.
inline const std::string& text_arg(const nlohmann::json& args, const char* key) {
  return args.at(key).get_ref<const std::string&>();
}
ArgCheck expect_any();
// An array of strings (ids).
ArgCheck expect_string_list();
// A whole number from 0 to 2^31 - 1 (counts and limits).
ArgCheck expect_count();
inline std::int64_t count_arg(const nlohmann::json& args, const char* key) { return args.at(key).get<std::int64_t>(); }
// serde-style description of a JSON value, e.g. "integer `5`", "string \"x\"", "map".
std::string describe_json_value(const nlohmann::json& value);

// UiThread: the body runs where the call arrives. AsyncWorker: the body starts there and finishes
// from any thread. Worker: the whole call, reading its arguments included, runs on a worker thread
// (without a shell, in place): for calls that carry or read megabytes, which would hold up the window.
enum class RunOn { UiThread, AsyncWorker, Worker };
using Completion = std::function<void(CommandReply)>;
using SyncBody = std::function<CommandReply(CommandContext&, const nlohmann::json& args)>;
using AsyncBody = std::function<void(CommandContext&, const nlohmann::json& args, Completion done)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  RunOn run_on = RunOn::UiThread;
  // One of the two is set: `sync` answers where it runs; `async` must call `done` exactly once,
  // from any thread (a Worker command that ends on the UI thread, or an AsyncWorker one).
  SyncBody sync;
  AsyncBody async;
};

class CommandTable {
 public:
  void add(Command command);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

  // Parses and checks the arguments, then runs the body. Never throws; `done` is called exactly
  // once: synchronously for UI-thread commands, for unknown commands, and for rejected arguments
  // of all but worker commands (whose arguments are read on the worker).
  void dispatch(CommandContext& context, std::string_view name, std::string args_json, Completion done) const;

 private:
  std::vector<Command> commands_;
};

// Builders of the groups of commands; the full table is their union.
void register_storage_commands(CommandTable& table);
void register_image_commands(CommandTable& table);
void register_backend_commands(CommandTable& table);
void register_shell_commands(CommandTable& table);
void register_transfer_commands(CommandTable& table);
CommandTable build_command_table();

}  // namespace brushloom
