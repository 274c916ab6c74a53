#pragma once
// The desktop shell: one native window holding the system web view, the app's own URL scheme,
// the page bridge, and the few platform services the host needs. Toolkit types stay behind
// `Native`; a macOS backend implements this same interface in its own file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brushloom::shell {

inline constexpr const char* kAppScheme = "brushloom";
inline constexpr const char* kAppOrigin = "brushloom://localhost";
inline constexpr const char* kBridgeHandlerName = "brushloomHost";
inline constexpr const char* kBridgePathPrefix = "/__bridge__/";

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

struct AssetResponse {
  int status = 200;
  std::string media_type;
  std::string body;
};

// A file answered on the app scheme: streamed from the descriptor, never read whole.
struct FileResponse {
  int status = 404;
  std::string media_type;
  int fd = -1;  // for status 200: an open regular file, read from its start; the shell closes it
  std::uint64_t size = 0;
  std::string cache_control;
};

// One page-to-host call. `args_json` is valid only during the `on_bridge_call` callback;
// `respond` must be called exactly once, from any thread: the answer is made ready for the page
// on the calling thread (for the whole history that takes tens of milliseconds, better spent on a
// worker than on the window's thread) and handed over on the UI thread.
struct BridgeCall {
  std::string command;
  std::string args_json;
  std::function<void(bool ok, std::string json)> respond;
};

// A request body the app's own page sends (PUT or POST, carrying the page token) to an address
// `accepts_upload` picks out. `read` fills up to `size` bytes and answers how many (0 at the end,
// -1 on failure); it may be called from any one thread at a time until `respond` is called, which
// must happen exactly once, from any thread.
struct Upload {
  std::string path;
  std::string query;  // the address's query, without "?"
  std::function<std::ptrdiff_t(char* buffer, std::size_t size)> read;
  std::function<void(int status, std::string json)> respond;
};

// An answer of unknown length on the app scheme, read from a descriptor as the host writes into it
// (a socket): the page reads it as a stream while it is still being written.
struct StreamResponse {
  int status = 404;
  std::string media_type;
  int fd = -1;  // for status 200: the reading end; the shell closes it
};

enum class RunEvent { ExitRequested, Exit };

struct Options {
  std::string app_id;  // the desktop entry's name: window class, program name and icon name
  std::string app_name;
  std::string app_version;
  WindowConfig window;
  std::string dev_url;      // empty: the packaged page at brushloom://localhost/
  std::string content_security_policy;  // sent with every response of the app scheme
  bool automation = false;  // let WebKitWebDriver drive the window
  bool accelerated_compositing = true;  // false: WebKit paints without composited layers
  std::filesystem::path downloads_dir;
  std::function<AssetResponse(std::string_view path)> serve_asset;
  // Paths answered with files off the UI thread (stored images): `serves_file` picks them out,
  // `serve_file` answers each by calling `answer` once, on any thread; its path carries the
  // address's query, if any ("/x?y").
  std::function<bool(std::string_view path)> serves_file;
  std::function<void(std::string path, std::function<void(FileResponse)> answer)> serve_file;
  std::function<void(BridgeCall)> on_bridge_call;
  std::function<bool(std::string_view path)> accepts_upload;
  std::function<void(Upload)> on_upload;
  // GET addresses answered as a stream, for the app's own page with the page token only:
  // `streams` picks them out; `open_stream` answers on the UI thread, at once.
  std::function<bool(std::string_view path)> streams;
  std::function<StreamResponse(std::string_view path)> open_stream;
  std::function<void()> on_setup;                // after the window exists, on the UI thread
  std::function<void(RunEvent)> on_run_event;    // never prevents exit
};

// The user's folders as the platform reports them.
struct UserDirs {
  std::optional<std::filesystem::path> data_dir;  // per-user application data for `app_id`
  std::optional<std::filesystem::path> pictures_dir;
  std::filesystem::path downloads_dir;
  std::filesystem::path executable_dir;
  std::optional<std::filesystem::path> home_dir;
};
UserDirs user_dirs(std::string_view app_id);

class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until the window is closed; returns the process exit status.
  int run(int argc, char** argv, Options options);

  void post_to_ui(std::function<void()> work);
  void pick_folder(std::function<void(std::optional<std::string>)> done);
  // Save and open dialogs for history archives (*.zip); `done` gets the path, nullopt when cancelled.
  void pick_save_file(std::string suggested_name, std::function<void(std::optional<std::string>)> done);
  void pick_archive_file(std::function<void(std::optional<std::string>)> done);
  // `rgba`: width * height straight-alpha RGBA pixels, rows without padding.
  bool write_image_to_clipboard(std::string rgba, int width, int height);

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

// The script that defines `window.__BRUSHLOOM_HOST__` in pages of the allowed origins.
std::string bridge_script(const std::string& token, const std::vector<std::string>& allowed_origins);

}  // namespace brushloom::shell
