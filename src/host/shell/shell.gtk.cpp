// GTK 3 + WebKitGTK 4.1 backend of the desktop shell.
#include "shell.hpp"

#include <gtk/gtk.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <array>
#include <algorithm>
#include <memory>
#include <mutex>
#include <deque>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "downloads.hpp"
#include "navigation_policy.hpp"
#include "web_security.hpp"
#include "store/json_text.hpp"
#include "store/storage.hpp"

namespace brushloom::shell {
namespace {

// The app's pages when WebKit paints without composited layers (see where it is added).
constexpr const char* kSoftwarePaintingStyle =
    "*, ::before, ::after { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }";

// Tells the page how it is painted before its first style is applied, so that surfaces meant to be
// seen through a blur can choose opaque colours where no blur is drawn.
std::string painting_mode_script(bool accelerated) {
  return std::string("document.documentElement && document.documentElement.setAttribute('data-painting', '") +
         (accelerated ? "composited" : "software") + "');";
}

// Owns a heap std::function until GLib is done with it.
struct Task {
  std::function<void()> work;
};

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  try {
    task->work();
  } catch (...) {
    // Nothing may unwind through the GLib main loop.
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

// Runs `work` on the UI thread at the main loop's next turn.
void post_task(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(work)}, delete_task);
}

// A user-script allow-list pattern for the pages of `origin`. WebKit matches a pattern's host
// against the address's host alone, so a pattern with a port never matches anything; the
// bridge script itself checks the whole origin, port included.
std::string user_script_pattern(const std::string& origin) {
  const auto scheme_end = origin.find("://");
  std::string host = origin.substr(scheme_end + 3);
  const auto bracket = host.rfind(']');
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) host.erase(colon);
  return origin.substr(0, scheme_end + 3) + host + "/*";
}

// Hands a string's bytes to GLib without copying them; the string lives until GLib lets go.
GBytes* bytes_from_string(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// Every answer of the app scheme carries the page's content-security policy, errors and pictures
// included: a page opened at any of its addresses (a picture's, an error's) stays bound by it,
// and nothing served there is ever sniffed into another type.
struct ResponseHeaders {
  const std::string& content_security_policy;
  const std::string& allow_origin;
  std::string_view cache_control = "no-store";
};

void finish_with_stream(WebKitURISchemeRequest* request, int status, std::string_view media_type, GInputStream* stream,
                        gint64 size, const ResponseHeaders& extra) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string content_type(media_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", std::string(extra.cache_control).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!extra.allow_origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", extra.allow_origin.c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
  }
  if (!extra.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", extra.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_request(WebKitURISchemeRequest* request, const std::string& content_security_policy, int status,
                    std::string_view media_type, std::string body, const std::string& allow_origin = {}) {
  GBytes* bytes = bytes_from_string(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with_stream(request, status, media_type, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                     {content_security_policy, allow_origin});
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Streams a file answer from its descriptor (WebKit reads it as the page consumes it), or
// answers its error status.
void finish_file_request(WebKitURISchemeRequest* request, const std::string& content_security_policy,
                         FileResponse& answer, const std::string& allow_origin) {
  if (answer.status != 200 || answer.fd < 0) {
    if (answer.fd >= 0) ::close(std::exchange(answer.fd, -1));
    const int status = answer.status == 200 ? 500 : answer.status;
    finish_request(request, content_security_policy, status, "text/plain", status == 404 ? "not found" : "unavailable",
                   allow_origin);
    return;
  }
  const ResponseHeaders headers{content_security_policy, allow_origin, answer.cache_control};
  // A HEAD asks only whether the file is there: WebKit would otherwise read all of it.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "HEAD") == 0) {
    ::close(std::exchange(answer.fd, -1));
    GInputStream* empty = g_memory_input_stream_new();
    finish_with_stream(request, 200, answer.media_type, empty, 0, headers);
    g_object_unref(empty);
    return;
  }
  GInputStream* stream = g_unix_input_stream_new(std::exchange(answer.fd, -1), TRUE);
  finish_with_stream(request, 200, answer.media_type, stream, static_cast<gint64>(answer.size), headers);
  g_object_unref(stream);
}

// WebKitGTK answers prefers-color-scheme from GTK's settings (gtk-application-prefer-dark-theme, a
// theme named "...-dark", GTK_THEME "...:dark"). Desktops that keep the dark preference in the
// settings portal (GNOME 42+, KDE Plasma) never tell GTK 3, so the portal's colour scheme is copied
// into GTK's setting at start and whenever it changes. Without a session bus or portal nothing changes.
constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColourSchemeKey = "color-scheme";

struct ColourScheme {
  gboolean gtk_preference = FALSE;  // what GTK's own configuration said before the portal was asked
};

void apply_portal_colour_scheme(ColourScheme* scheme, GVariant* value) {
  g_autoptr(GVariant) inner = g_variant_ref(value);
  // "Read" wraps the value in one more variant than "SettingChanged" does.
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* unwrapped = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unwrapped;
  }
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) return;
  // 1 = prefer dark; 0 (no preference) and 2 (prefer light) leave GTK's own choice.
  const gboolean dark = g_variant_get_uint32(inner) == 1 ? TRUE : scheme->gtk_preference;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void follow_desktop_colour_scheme() {
  auto* scheme = new ColourScheme{};  // lives as long as the process
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &scheme->gtk_preference, nullptr);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, +[](GObject*, GAsyncResult* result, gpointer preference) {
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return;
    g_dbus_connection_signal_subscribe(
        bus, kPortalBusName, kPortalSettings, "SettingChanged", kPortalPath, kAppearanceNamespace,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer state) {
          const char* name_space = nullptr;
          const char* key = nullptr;
          g_autoptr(GVariant) value = nullptr;
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
          g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
          if (std::strcmp(key, kColourSchemeKey) == 0) apply_portal_colour_scheme(static_cast<ColourScheme*>(state), value);
        },
        preference, nullptr);
    g_dbus_connection_call(
        bus, kPortalBusName, kPortalPath, kPortalSettings, "Read",
        g_variant_new("(ss)", kAppearanceNamespace, kColourSchemeKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, +[](GObject* source, GAsyncResult* reply, gpointer state) {
          g_autoptr(GVariant) answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), reply, nullptr);
          if (!answer) return;
          g_autoptr(GVariant) value = g_variant_get_child_value(answer, 0);
          apply_portal_colour_scheme(static_cast<ColourScheme*>(state), value);
        },
        preference);
    // The reference is kept on purpose: the shared connection must outlive the subscription.
  }, scheme);
}

// The value of the first `token=` field of an address's query, if any.
std::optional<std::string_view> query_token(std::string_view query) {
  for (std::string_view rest = query; !rest.empty();) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.starts_with("token=")) return part.substr(6);
  }
  return std::nullopt;
}

// The query of a request's address, without "?".
std::string request_query(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view full(uri ? uri : "");
  const auto mark = full.find('?');
  return std::string(mark == std::string_view::npos ? std::string_view() : full.substr(mark + 1));
}

// Answers from 64 KiB on are made ASCII on a worker when they arrive on the UI thread: a long
// answer with prompts in other scripts takes milliseconds to escape. Below that the escape costs
// less than handing the text to another thread.
constexpr std::size_t kEscapeOffUiThreadFrom = std::size_t{64} << 10;

}  // namespace

// A request body moved from WebKit's stream (read on the UI thread only) to a reader on another
// thread: slices are read in idle turns of the main loop and queued for `take`.
struct BodyPump : std::enable_shared_from_this<BodyPump> {
  // A turn copies 4 MiB (about a millisecond): no frame is held up, and at the default priority
  // a busy window still moves the body along instead of starving it as an idle source would.
  static constexpr std::size_t kSlice = std::size_t{1} << 20;
  static constexpr int kSlicesPerTurn = 4;

  GInputStream* body = nullptr;  // owned
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> slices;
  std::size_t offset = 0;  // into slices.front()
  bool ended = false, failed = false, cancelled = false;

  ~BodyPump() {
    if (body) g_object_unref(body);
  }

  // Starts reading on the main loop; the pump lives until its last slice is read or it is cancelled.
  void schedule() {
    auto* self = new std::shared_ptr<BodyPump>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
          return (*static_cast<std::shared_ptr<BodyPump>*>(data))->read_some() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<BodyPump>*>(data); });
  }

  // On the UI thread; answers whether there is more to read.
  bool read_some() {
    for (int i = 0; i < kSlicesPerTurn; ++i) {
      {
        std::lock_guard lock(mutex);
        if (cancelled) return false;
      }
      std::string slice(kSlice, '\0');
      GError* error = nullptr;
      const gssize n = body ? g_input_stream_read(body, slice.data(), slice.size(), nullptr, &error) : 0;
      if (n < 0) g_clear_error(&error);
      std::lock_guard lock(mutex);
      if (n < 0) failed = true;
      else if (n == 0) ended = true;
      else {
        slice.resize(static_cast<std::size_t>(n));
        slices.push_back(std::move(slice));
      }
      ready.notify_all();
      if (failed || ended) return false;
    }
    return true;
  }

  // On the reader's thread: waits for bytes; 0 at the end, -1 when the body could not be read.
  std::ptrdiff_t take(char* buffer, std::size_t size) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !slices.empty() || ended || failed; });
    if (slices.empty()) return failed ? -1 : 0;
    const std::string& front = slices.front();
    const std::size_t n = std::min(size, front.size() - offset);
    std::memcpy(buffer, front.data() + offset, n);
    offset += n;
    if (offset == front.size()) {
      slices.pop_front();
      offset = 0;
    }
    return static_cast<std::ptrdiff_t>(n);
  }

  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    slices.clear();
  }
};

struct Shell::Native {
  Options options;
  std::thread::id ui_thread;
  std::string token;
  std::vector<std::string> allowed_origins;  // origins whose pages get the bridge
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  bool exit_requested = false;

  bool is_app_uri(std::string_view uri) const { return is_app_address(uri, allowed_origins); }

  // Answers with the app's content-security policy, as every answer of the scheme does.
  void finish_request(WebKitURISchemeRequest* request, int status, std::string_view media_type, std::string body,
                      const std::string& allow_origin = {}) const {
    shell::finish_request(request, options.content_security_policy, status, media_type, std::move(body), allow_origin);
  }

  void request_exit() {
    if (exit_requested) return;
    exit_requested = true;
    if (options.on_run_event) options.on_run_event(RunEvent::ExitRequested);
    gtk_main_quit();
  }

  // ---- the app scheme: packaged assets and the bridge ------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* self = static_cast<Native*>(user_data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path && g_str_has_prefix(path, kBridgePathPrefix)) {
      self->handle_bridge_request(request);
      return;
    }
    if (path && self->options.accepts_upload && self->options.accepts_upload(path)) {
      self->handle_upload_request(request, path);
      return;
    }
    if (path && self->options.streams && self->options.streams(path)) {
      self->handle_stream_request(request, path);
      return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
      self->finish_request(request, 405, "text/plain", "method not allowed");
      return;
    }
    if (path && self->options.serves_file && self->options.serves_file(path)) {
      self->serve_file(request, path);
      return;
    }
    AssetResponse asset = self->options.serve_asset(path ? path : "/");
    self->finish_request(request, asset.status, asset.media_type, std::move(asset.body));
  }

  // The Access-Control-Allow-Origin an answer gets: none for the app's own origin (or a request
  // without an Origin), the origin itself for the development page, nullopt for any other.
  std::optional<std::string> allowed_cross_origin(WebKitURISchemeRequest* request) const {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (!origin || std::strcmp(origin, kAppOrigin) == 0) return std::string();
    if (!is_app_uri(std::string(origin) + "/")) return std::nullopt;
    return std::string(origin);
  }

  // Files are answered from worker threads and finished here, on the UI thread. Pages of other
  // origins are refused: only the app's own page may read the user's pictures.
  void serve_file(WebKitURISchemeRequest* request, const char* path) {
    const auto allowed = allowed_cross_origin(request);
    if (!allowed) {
      finish_request(request, 403, "text/plain", "forbidden");
      return;
    }
    const std::string allow_origin = *allowed;
    std::string with_query = path;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
      if (const char* query = std::strchr(uri, '?')) with_query += query;
    }
    g_object_ref(request);
    options.serve_file(std::move(with_query), [this, request, allow_origin](FileResponse response) {
      auto finish = [this, request, allow_origin, response = std::move(response)]() mutable {
        finish_file_request(request, options.content_security_policy, response, allow_origin);
        g_object_unref(request);
      };
      post_task(std::move(finish));
    });
  }

  // Large arguments travel as the body of a POST on the app's own scheme instead.
  void handle_bridge_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);

    // Only pages of the app's own origins may call; their requests carry the token that the
    // bridge script (injected into those origins only) holds.
    const auto allowed = allowed_cross_origin(request);
    if (!allowed) {
      finish_request(request, 403, "application/json", "\"forbidden\"");
      return;
    }
    const std::string allow_origin = *allowed;
    const std::string_view full(uri ? uri : "");
    const auto query = full.find("?token=");
    if (!method || std::strcmp(method, "POST") != 0 || query == std::string_view::npos ||
        !constant_time_equal(full.substr(query + 7), token)) {
      finish_request(request, 403, "application/json", "\"forbidden\"", allow_origin);
      return;
    }
    const auto name_start = full.find(kBridgePathPrefix);
    const std::string escaped(full.substr(name_start + std::strlen(kBridgePathPrefix),
                                          query - name_start - std::strlen(kBridgePathPrefix)));
    char* name = g_uri_unescape_string(escaped.c_str(), nullptr);
    const std::string command = name ? name : "";
    g_free(name);

    // The page sends its arguments as a string, which WebKit already holds in this process:
    // reading it here costs a copy, where an asynchronous read costs several main-loop turns
    // on every call.
    std::string args;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      GError* error = nullptr;
      constexpr std::size_t kChunk = 1 << 20;
      for (;;) {
        const std::size_t used = args.size();
        args.resize(used + kChunk);
        gsize read = 0;
        const gboolean ok = g_input_stream_read_all(body, args.data() + used, kChunk, &read, nullptr, &error);
        args.resize(used + read);
        if (!ok) {
          const std::string message = std::string("host bridge: cannot read the request: ") + error->message;
          g_clear_error(&error);
          g_object_unref(body);
          finish_request(request, 400, "application/json", to_compact_json(nlohmann::json(message)), allow_origin);
          return;
        }
        if (read < kChunk) break;
      }
      g_object_unref(body);
    }
    dispatch_request(request, command, std::move(args), allow_origin);
  }

  // The gate of the addresses only the app's own page may use, as the bridge's: one of its
  // origins, one of `methods`, and the page token in `query`. Answers the Access-Control-Allow-
  // Origin to send, or refuses the request (403) and answers nullopt.
  std::optional<std::string> pass_token_gate(WebKitURISchemeRequest* request, std::initializer_list<const char*> methods,
                                             std::string_view query) {
    const auto allowed = allowed_cross_origin(request);
    if (!allowed) {
      finish_request(request, 403, "application/json", "\"forbidden\"");
      return std::nullopt;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const bool method_allowed =
        method && std::any_of(methods.begin(), methods.end(), [&](const char* m) { return std::strcmp(method, m) == 0; });
    const auto given_token = query_token(query);
    if (!method_allowed || !given_token || !constant_time_equal(*given_token, token)) {
      finish_request(request, 403, "application/json", "\"forbidden\"", *allowed);
      return std::nullopt;
    }
    return allowed;
  }

  // Picture bytes from the page, read by the host off this thread as WebKit hands them over.
  // The same gate as the bridge: the app's own origins, with the page token.
  void handle_upload_request(WebKitURISchemeRequest* request, const char* path) {
    const std::string query = request_query(request);
    const auto allowed = pass_token_gate(request, {"PUT", "POST"}, query);
    if (!allowed) return;
    const std::string allow_origin = *allowed;
    // WebKit's body stream may only be read on this thread; the bytes are already in this
    // process, so each read is a copy. It is read in slices between main-loop turns and handed
    // to the host's worker, which hashes and writes them as they come.
    auto pump = std::make_shared<BodyPump>();
    pump->body = webkit_uri_scheme_request_get_http_body(request);
    pump->schedule();
    WebKitURISchemeRequest* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    Upload upload;
    upload.path = path;
    upload.query = query;
    upload.read = [pump](char* buffer, std::size_t size) { return pump->take(buffer, size); };
    upload.respond = [this, held, pump, allow_origin](int status, std::string json) {
      pump->cancel();
      run_on_ui_thread([this, held, allow_origin, status, json = std::move(json)]() mutable {
        finish_request(held, status, "application/json", std::move(json), allow_origin);
        g_object_unref(held);
      });
    };
    options.on_upload(std::move(upload));
  }

  // An answer the host writes as it goes (the whole history): the same gate as the bridge, the
  // app's own origins with the page token; WebKit reads the socket as the page takes the pieces.
  void handle_stream_request(WebKitURISchemeRequest* request, const char* path) {
    const auto allowed = pass_token_gate(request, {"GET"}, request_query(request));
    if (!allowed) return;
    const std::string allow_origin = *allowed;
    StreamResponse answer = options.open_stream(path);
    if (answer.status != 200 || answer.fd < 0) {
      if (answer.fd >= 0) ::close(answer.fd);
      const int status = answer.status == 200 ? 500 : answer.status;
      finish_request(request, status, "application/json", status == 404 ? "\"not found\"" : "\"unavailable\"",
                     allow_origin);
      return;
    }
    GInputStream* stream = g_unix_input_stream_new(answer.fd, TRUE);
    finish_with_stream(request, 200, answer.media_type, stream, -1,
                       {options.content_security_policy, allow_origin, "no-store"});
    g_object_unref(stream);
  }

  // Runs `work` on the UI thread: at once when called there, else at the main loop's next turn.
  void run_on_ui_thread(std::function<void()> work) const {
    if (std::this_thread::get_id() == ui_thread) work();
    else post_task(std::move(work));
  }

  void dispatch_request(WebKitURISchemeRequest* request, const std::string& command, std::string args,
                        const std::string& allow_origin) {
    WebKitURISchemeRequest* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    options.on_bridge_call(BridgeCall{command, std::move(args), [this, held, allow_origin](bool ok, std::string json) {
                                        run_on_ui_thread([this, held, allow_origin, ok, json = std::move(json)]() mutable {
                                          finish_request(held, ok ? 200 : 400, "application/json", std::move(json),
                                                         allow_origin);
                                          g_object_unref(held);
                                        });
                                      }});
  }

  // ---- the bridge: page calls arrive as script messages and are answered through the reply ---

  // Messages are {token, command, args} with `args` already JSON text. A message without the
  // token (from a frame the bridge script was not injected into) is refused.
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer user_data) {
    auto* self = static_cast<Native*>(user_data);
    const auto text_member = [&](const char* name) -> std::optional<std::string> {
      if (!jsc_value_is_object(message)) return std::nullopt;
      JSCValue* member = jsc_value_object_get_property(message, name);
      std::optional<std::string> text;
      if (jsc_value_is_string(member)) {
        gchar* utf8 = jsc_value_to_string(member);
        text = utf8;
        g_free(utf8);
      }
      g_object_unref(member);
      return text;
    };
    const auto token = text_member("token");
    const auto command = text_member("command");
    const auto args = text_member("args");
    if (!token || !constant_time_equal(*token, self->token) || !command || !args) {
      webkit_script_message_reply_return_error_message(reply, "forbidden");
      return TRUE;
    }
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    self->options.on_bridge_call(BridgeCall{*command, std::move(*args), [self, context, reply](bool ok, std::string json) {
      // One string back: "1" or "0" for success or failure, then the JSON text of the answer,
      // in ASCII so that WebKit hands it over at one byte per character. Made on the calling
      // thread when that is a worker (every long answer's), else a long answer on a worker.
      auto hand_over = [self, context, reply, ok](std::string text) {
        text = ascii_json_text(std::move(text));
        text.insert(text.begin(), ok ? '1' : '0');
        self->run_on_ui_thread([context, reply, text = std::move(text)]() mutable {
          return_script_reply(context, reply, std::move(text));
        });
      };
      if (std::this_thread::get_id() == self->ui_thread && json.size() >= kEscapeOffUiThreadFrom) {
        // Held apart from the thread's own copy, so that nothing is lost when no thread can be made.
        auto held = std::make_shared<std::string>(std::move(json));
        try {
          std::thread([hand_over, held] { hand_over(std::move(*held)); }).detach();
          return;
        } catch (const std::system_error&) {
          // No thread to be had: escaped here after all.
        }
        json = std::move(*held);
      }
      hand_over(std::move(json));
    }});
    return TRUE;
  }

  // A long answer is made in a JavaScript context of its own, dropped as soon as WebKit has taken
  // the value: strings made in the shared context of script messages stay until that context's
  // next collection, which a page making small calls now and then can put off indefinitely (two
  // copies of the task list, 50 MB at 25,000 tasks).
  static void return_script_reply(JSCContext* shared, WebKitScriptMessageReply* reply, std::string text) {
    constexpr std::size_t kOwnContextFrom = 1 << 20;
    JSCContext* own = text.size() >= kOwnContextFrom ? jsc_context_new() : nullptr;
    GBytes* bytes = bytes_from_string(std::move(text));
    JSCValue* answer = jsc_value_new_string_from_bytes(own ? own : shared, bytes);
    g_bytes_unref(bytes);  // the string holds a copy of its own
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(shared);
    if (own) {
      g_object_unref(own);
      // The answer passed through the heaps in blocks of every size on its way here; give their
      // freed pages back now, not only those at a heap's end.
      malloc_trim(0);
    }
  }

  // ---- navigation: the window stays on the app origin ----------------------------------------

  static void open_externally(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) g_clear_error(&error);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer user_data) {
    auto* self = static_cast<Native*>(user_data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      const char* uri = webkit_uri_response_get_uri(response);
      SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
      const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
      const bool attachment = disposition && g_str_has_prefix(disposition, "attachment");
      const bool main_resource = webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
      // A response that would replace the app (a data: or blob: address the page navigated to)
      // or that would only be saved is refused: nothing is shown in place of the app and nothing
      // lands in Downloads unasked. Links with a download attribute never get here; WebKit turns
      // them into downloads when the navigation is allowed.
      if (!response_may_load(uri ? uri : "", self->allowed_origins, main_resource, attachment,
                             webkit_response_policy_decision_is_mime_type_supported(response_decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }

    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const NavigationKind kind =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::NewWindow : NavigationKind::Navigation;
    switch (decide_navigation(uri ? uri : "", self->allowed_origins, kind,
                              webkit_navigation_action_is_user_gesture(action))) {
      case NavigationVerdict::Load: webkit_policy_decision_use(decision); break;
      case NavigationVerdict::OpenExternally:
        open_externally(uri);
        webkit_policy_decision_ignore(decision);
        break;
      case NavigationVerdict::Refuse: webkit_policy_decision_ignore(decision); break;
    }
    return TRUE;
  }

  // ---- downloads -------------------------------------------------------------------------------

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer user_data) {
    auto* self = static_cast<Native*>(user_data);
    auto path = reserve_download_path(self->options.downloads_dir, suggested_filename ? suggested_filename : "");
    if (!path) {
      webkit_download_cancel(download);
      return TRUE;
    }
    gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    // The name was reserved by creating the file; the download fills that file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer user_data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), user_data);
  }

  // ---- automation ------------------------------------------------------------------------------

  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer user_data) {
    return static_cast<Native*>(user_data)->web_view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
    auto* self = static_cast<Native*>(user_data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->options.app_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->options.app_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
  }
};

Shell::Shell() : native_(std::make_unique<Native>()) {}
Shell::~Shell() = default;

void Shell::post_to_ui(std::function<void()> work) { post_task(std::move(work)); }

namespace {

// What the chosen path is for: a folder's is shown to the user, so it is made valid UTF-8; a
// file's is opened, so it goes back exactly as the file system has it.
enum class ChosenPath { Shown, Opened };

GtkFileChooserNative* new_chooser(GtkWidget* window, GtkFileChooserAction action) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, window ? GTK_WINDOW(window) : nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  return chooser;
}

void add_archive_filter(GtkFileChooserNative* chooser) {
  GtkFileFilter* archives = gtk_file_filter_new();
  gtk_file_filter_set_name(archives, "ZIP");
  gtk_file_filter_add_pattern(archives, "*.zip");
  gtk_file_filter_add_pattern(archives, "*.ZIP");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), archives);
}

// Shows the chooser and answers the chosen path, or nullopt when it was cancelled; the chooser
// is released once it has answered.
void run_chooser(GtkFileChooserNative* chooser, ChosenPath use, std::function<void(std::optional<std::string>)> done) {
  struct Pending {
    ChosenPath use;
    std::function<void(std::optional<std::string>)> done;
  };
  auto* waiting = new Pending{use, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* pending = static_cast<Pending*>(data);
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         if (pending->use == ChosenPath::Shown) {
                           gchar* valid = g_utf8_make_valid(filename, -1);
                           chosen = valid;
                           g_free(valid);
                         } else {
                           chosen = filename;
                         }
                         g_free(filename);
                       }
                     }
                     try {
                       pending->done(std::move(chosen));
                     } catch (...) {
                     }
                     delete pending;
                     g_object_unref(dialog);
                   }),
                   waiting);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void Shell::pick_folder(std::function<void(std::optional<std::string>)> done) {
  run_chooser(new_chooser(native_->window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER), ChosenPath::Shown, std::move(done));
}

void Shell::pick_save_file(std::string suggested_name, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = new_chooser(native_->window, GTK_FILE_CHOOSER_ACTION_SAVE);
  add_archive_filter(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name.c_str());
  run_chooser(chooser, ChosenPath::Opened, std::move(done));
}

void Shell::pick_archive_file(std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = new_chooser(native_->window, GTK_FILE_CHOOSER_ACTION_OPEN);
  add_archive_filter(chooser);
  run_chooser(chooser, ChosenPath::Opened, std::move(done));
}

bool Shell::write_image_to_clipboard(std::string rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return false;
  }
  GBytes* bytes = bytes_from_string(std::move(rgba));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  if (!pixbuf) return false;
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  g_object_unref(pixbuf);
  return true;
}

int Shell::run(int argc, char** argv, Options options) {
  Native& n = *native_;
  n.options = std::move(options);
  n.ui_thread = std::this_thread::get_id();
  n.token = random_hex_token();
  n.allowed_origins = {kAppOrigin};
  if (const std::string dev_origin = address_origin(n.options.dev_url); !dev_origin.empty()) {
    n.allowed_origins.push_back(dev_origin);
  }

  // The desktop groups a window under its launcher by WM_CLASS (X11) or app id (Wayland), both
  // taken from the program name and class; they must equal the desktop entry's StartupWMClass.
  if (!n.options.app_id.empty()) g_set_prgname(n.options.app_id.c_str());
  gtk_init(&argc, &argv);
  g_set_application_name(n.options.app_name.c_str());
  if (!n.options.app_id.empty()) {
    gdk_set_program_class(n.options.app_id.c_str());
    gtk_window_set_default_icon_name(n.options.app_id.c_str());
  }
  follow_desktop_colour_scheme();

  WebKitWebContext* context = webkit_web_context_get_default();
  // The interface is Chinese whatever the process locale: date fields show 2026/12/16 and the
  // page's default locale is zh-CN (WebKit would otherwise take both from LANG / LC_*).
  const gchar* const page_languages[] = {"zh-CN", nullptr};
  webkit_web_context_set_preferred_languages(context, page_languages);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  webkit_web_context_register_uri_scheme(context, kAppScheme, Native::on_scheme_request, &n, nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(Native::on_download_started), &n);
  if (n.options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(Native::on_automation_started), &n);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> patterns;
  for (const auto& origin : n.allowed_origins) patterns.push_back(user_script_pattern(origin));
  std::vector<const char*> allow_list;
  for (const auto& p : patterns) allow_list.push_back(p.c_str());
  allow_list.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script(n.token, n.allowed_origins).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
  const std::string bridge_signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(content, bridge_signal.c_str(), G_CALLBACK(Native::on_bridge_message), &n);

  WebKitUserScript* painting = webkit_user_script_new(
      painting_mode_script(n.options.accelerated_compositing).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
  webkit_user_content_manager_add_script(content, painting);
  webkit_user_script_unref(painting);

  if (!n.options.accelerated_compositing) {
    // Without composited layers WebKit draws no backdrop filter, yet an element that has one still
    // costs paint time on every frame (about a tenth of a scroll frame through the gallery, whose
    // cards' chips have one). Dropped here, where it could never show.
    WebKitUserStyleSheet* no_backdrops = webkit_user_style_sheet_new(
        kSoftwarePaintingStyle, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER,
        allow_list.data(), nullptr);
    webkit_user_content_manager_add_style_sheet(content, no_backdrops);
    webkit_user_style_sheet_unref(no_backdrops);
  }

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", n.options.dev_url.empty() ? FALSE : TRUE, "javascript-can-access-clipboard", TRUE,
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  if (!n.options.accelerated_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  n.web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                            "settings", settings, "is-controlled-by-automation",
                                            n.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(n.web_view, "decide-policy", G_CALLBACK(Native::on_decide_policy), &n);
  g_signal_connect(n.web_view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* self = static_cast<Native*>(data);
                     if (self->window) gtk_widget_destroy(self->window);
                   }),
                   &n);

  n.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(n.window, n.options.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(n.window), n.options.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(n.window), n.options.window.width, n.options.window.height);
  GdkGeometry hints{};
  hints.min_width = n.options.window.min_width;
  hints.min_height = n.options.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(n.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(n.window), GTK_WIDGET(n.web_view));
  g_signal_connect(n.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Native*>(data);
                     self->window = nullptr;
                     self->request_exit();
                   }),
                   &n);
  // A terminal's Ctrl+C or a session's SIGTERM closes the app the same way the window does.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(signal_number, +[](gpointer data) -> gboolean {
      auto* self = static_cast<Native*>(data);
      if (self->window) gtk_widget_destroy(self->window);
      else self->request_exit();
      return G_SOURCE_CONTINUE;
    }, &n);
  }

  const std::string start_uri = n.options.dev_url.empty() ? std::string(kAppOrigin) + "/" : n.options.dev_url;
  webkit_web_view_load_uri(n.web_view, start_uri.c_str());
  gtk_widget_show_all(n.window);
  if (n.options.on_setup) n.options.on_setup();

  gtk_main();
  if (n.options.on_run_event) n.options.on_run_event(RunEvent::Exit);
  return 0;
}

UserDirs user_dirs(std::string_view app_id) {
  UserDirs dirs;
  if (const gchar* data = g_get_user_data_dir(); data && *data) dirs.data_dir = std::filesystem::path(data) / app_id;
  const gchar* home = g_get_home_dir();
  if (const gchar* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); pictures && *pictures) {
    dirs.pictures_dir = std::filesystem::path(pictures);
  } else if (home && *home) {
    dirs.pictures_dir = std::filesystem::path(home) / "Pictures";
  }
  if (const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); downloads && *downloads) {
    dirs.downloads_dir = downloads;
  } else {
    dirs.downloads_dir = std::filesystem::path(home ? home : "/tmp") / "Downloads";
  }
  if (home && *home) dirs.home_dir = std::filesystem::path(home);
  std::error_code ec;
  dirs.executable_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  return dirs;
}

}  // namespace brushloom::shell
