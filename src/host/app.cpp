#include "app.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "assets.hpp"
#include "backend.hpp"
#include "commands.hpp"
#include "history_stream.hpp"
#include "image_routes.hpp"
#include "image_upload.hpp"
#include "process.posix.hpp"
#include "rendering.hpp"
#include "runtime_log.hpp"
#include "store/images.hpp"
#include "store/storage.hpp"
#include "shell/shell.hpp"
#include "web_security.hpp"

namespace brushloom {
namespace {

// The memory budget the page's script heap is sized for (1 GiB), in bytes.
constexpr const char* kScriptHeapRamBytes = "1073741824";

// Command bodies reach the shell through this narrow interface only.
class ShellServices final : public HostServices {
 public:
  explicit ShellServices(shell::Shell& shell) : shell_(shell) {}
  void pick_folder(std::function<void(std::optional<std::string>)> done) override { shell_.pick_folder(std::move(done)); }
  void run_blocking(std::function<void()> work) override { std::thread(std::move(work)).detach(); }
  void post_to_ui(std::function<void()> work) override { shell_.post_to_ui(std::move(work)); }
  bool write_image_to_clipboard(RgbaImage image) override {
    return shell_.write_image_to_clipboard(std::move(image.pixels), image.width, image.height);
  }
  void pick_save_file(std::string suggested_name, std::function<void(std::optional<std::string>)> done) override {
    shell_.pick_save_file(std::move(suggested_name), std::move(done));
  }
  void pick_archive_file(std::function<void(std::optional<std::string>)> done) override {
    shell_.pick_archive_file(std::move(done));
  }

 private:
  shell::Shell& shell_;
};

shell::AssetResponse serve_asset(std::string_view path) {
  const assets::Asset& asset = assets::resolve(path);
  auto body = assets::decompress(asset);
  if (!body) return {500, "text/plain", "damaged asset"};
  return {200, std::string(assets::media_type(asset.path)), std::move(*body)};
}

// Checks the embedded page once, on a thread with an 8 MiB stack as the web view's own
// start-up code expects, before any window exists.
void check_packaged_page() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  bool intact = false;
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* result) -> void* {
        bool all = true;
        for (const assets::Asset& asset : assets::kAssets) all = all && assets::decompress(asset).has_value();
        *static_cast<bool*>(result) = all;
        return nullptr;
      },
      &intact);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!intact) {
    std::fprintf(stderr, "error: the generated context failed during creation (damaged packaged assets)\n");
    std::exit(101);
  }
}

}  // namespace

int run(int argc, char** argv) {
  // Blocks of a megabyte and more (the task list is tens of them at a long history, and is copied
  // on its way to the page) get pages of their own, returned as soon as they are freed. Left to
  // itself glibc raises this threshold to the largest block freed so far, and from the first task
  // list on keeps such blocks in its heaps, where a worker's freed answer can stay resident.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The page's script engine sizes its heap from the machine's memory, and on a machine with tens
  // of gigabytes it lets garbage grow by hundreds of megabytes between full collections. Scrolling
  // a long history makes that much (every card mounted and dropped on the way), and the web
  // process kept it. Sized for a 1 GiB budget it collects in step and stays near its live size.
  // The web process inherits this; a value already in the environment wins.
  setenv("JSC_forceRAMSize", kScriptHeapRamBytes, 0);
  // The one piece of shared state: command bodies, the start-up launch thread, the output readers
  // and the exit hook all reach the same supervisor.
  auto backend = std::make_shared<BackendState>();
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  check_packaged_page();

  const shell::UserDirs dirs = shell::user_dirs(kBundleIdentifier);
  shell::Shell shell;
  ShellServices services(shell);
  auto context = std::make_shared<CommandContext>();
  context->paths.data_dir = dirs.data_dir;
  context->paths.pictures_dir = dirs.pictures_dir;
  context->paths.executable_dir = dirs.executable_dir;
  {
    const char* state_home = std::getenv("XDG_STATE_HOME");
    const std::string home = dirs.home_dir ? dirs.home_dir->string() : std::string();
    context->paths.state_dir = runtime_log::state_folder(
        state_home ? std::optional<std::string_view>(state_home) : std::nullopt,
        dirs.home_dir ? std::optional<std::string_view>(home) : std::nullopt);
  }
  context->paths.downloads_dir = dirs.downloads_dir;
  context->paths.resource_dir = (dirs.executable_dir.parent_path() / BRUSHLOOM_RESOURCE_SUBDIR).lexically_normal();
  context->services = &services;
  context->backend = backend;
  // Earlier versions left the data and the runtime log readable by other users; a store killed
  // mid-write left its hidden partial file behind.
  tighten_app_data_permissions(context->paths);
  runtime_log::tighten_existing_logs(context->paths);
  (void)remove_stale_partial_files(context->paths);
  services.run_blocking([list = context->task_list, paths = context->paths] {
    // Behind the window's own start-up: the read-ahead only helps if it takes idle time.
    yield_cores_to_window();
    list->fill([&paths] { return get_all_task_documents(paths); });
  });
  const BackendHost supervisor{backend, context->paths};
  const CommandTable commands = build_command_table();

  shell::Options options;
  options.app_id = kBundleIdentifier;
  options.app_name = kProductName;
  options.app_version = BRUSHLOOM_VERSION;
  options.window = {"main", kProductName, 1280, 820, 960, 640};
  options.automation = automation;
  {
    const char* forced = std::getenv("BRUSHLOOM_HARDWARE_ACCELERATION");
    const CompositingChoice compositing =
        choose_compositing(forced ? std::optional<std::string_view>(forced) : std::nullopt, "/dev/dri");
    options.accelerated_compositing = compositing.mode == Compositing::Accelerated;
    runtime_log::write_line(context->paths, std::string(options.accelerated_compositing ? "GPU compositing: "
                                                                                          : "software painting: ") +
                                                std::string(compositing.reason));
  }
  options.content_security_policy = page_content_security_policy(BRUSHLOOM_RELEASE_API_URL);
  if (const char* dev_url = std::getenv("BRUSHLOOM_DEV_URL"); dev_url && *dev_url) options.dev_url = dev_url;
  options.downloads_dir = dirs.downloads_dir;
  options.serve_asset = serve_asset;
  // Thumbnails are decoded here; libvips threads each one further, so a few workers are enough.
  // Shared with the upload threads, which may still finish a store as the window closes.
  auto image_routes =
      std::make_shared<ImageRouteWorkers>(context->paths, std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  context->image_stored = [image_routes](std::string id) { image_routes->prepare_thumbnail(std::move(id)); };
  options.serves_file = is_image_route;
  options.serve_file = [image_routes](std::string path, std::function<void(shell::FileResponse)> answer) {
    image_routes->submit(std::move(path), [answer = std::move(answer)](FileAnswer file) {
      answer({file.status, std::move(file.media_type), file.file.release(), file.size, kImageCacheControl});
    });
  };
  options.accepts_upload = [](std::string_view path) { return path.starts_with(kStorePathPrefix); };
  options.on_upload = [&services, image_routes, paths = context->paths](shell::Upload upload) {
    // Hashed and written on a worker: a picture of tens of megabytes never holds up the window.
    services.run_blocking([paths, image_routes, upload = std::move(upload)] {
      std::string stored_id;
      const UploadAnswer answer = upload.path == kStoreImagePath
                                      ? store_uploaded_image(paths, upload.query, upload.read, &stored_id)
                                      : UploadAnswer{404, "\"not found\""};
      upload.respond(answer.status, answer.json);
      // Its card asks for the thumbnail next: have it made by then.
      if (!stored_id.empty()) image_routes->prepare_thumbnail(std::move(stored_id));
    });
  };
  options.streams = [](std::string_view path) { return path == kTaskHistoryPath; };
  options.open_stream = [&services, list = context->task_list, paths = context->paths](std::string_view) {
    UniqueFd reader =
        open_task_history(paths, list, [&services](std::function<void()> work) { services.run_blocking(std::move(work)); });
    if (!reader) return shell::StreamResponse{500, "application/json", -1};
    return shell::StreamResponse{200, kTaskHistoryMediaType, reader.release()};
  };
  options.on_bridge_call = [&](shell::BridgeCall call) {
    auto respond = std::move(call.respond);
    // Async commands finish on worker threads; the shell hands their answers over on the UI thread.
    commands.dispatch(*context, call.command, std::move(call.args_json),
                      [respond](CommandReply reply) { respond(reply.ok, std::move(reply.json)); });
  };
  options.on_setup = [supervisor] {
    // Launch the service shortly after start so that it is usually up before the first request;
    // if the page asks earlier, this finds it running and changes nothing.
    try {
      std::thread(run_startup_launch, supervisor, std::chrono::seconds(5)).detach();
    } catch (const std::system_error&) {
      std::fprintf(stderr, "failed to spawn thread\n");
      std::abort();
    }
  };
  options.on_run_event = [supervisor](shell::RunEvent event) {
    switch (event) {
      case shell::RunEvent::ExitRequested:
      case shell::RunEvent::Exit: stop_backend_service(supervisor); break;
    }
  };
  return shell.run(argc, argv, std::move(options));
}

}  // namespace brushloom
