#include "shell/window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "shell/gtk_display.h"

namespace wl::shell {

struct Window::State {
  std::mutex mu;
  bool running = false;
  bool stopped = false;
  // Set while Serve runs; read on the main thread only.
  App* app = nullptr;
  Bridge* bridge = nullptr;
  system::Opener* opener = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

constexpr size_t kMaxBody = 8 << 20;
constexpr auto kClipboardWait = std::chrono::seconds(5);

// Runs fn on the main loop. g_main_context_invoke would run it on the
// calling thread whenever the loop is not running, which GTK must never see.
void OnMainLoop(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkClipboardWriter final : public system::Clipboard {
 public:
  explicit GtkClipboardWriter(std::shared_ptr<Window::State> state) : state_(std::move(state)) {}

  base::Error SetText(std::string_view text) override {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->running) return base::New("set the clipboard: the window is not open");
    }
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    OnMainLoop([done, text = std::string(text)] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
      std::lock_guard lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
    std::unique_lock lock(done->mu);
    if (!done->cv.wait_for(lock, kClipboardWait, [&] { return done->done; })) {
      return base::New("set the clipboard: the window did not answer");
    }
    return {};
  }

 private:
  std::shared_ptr<Window::State> state_;
};

std::string ReadBody(WebKitURISchemeRequest* request, bool& too_large) {
  std::string body;
  too_large = false;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buf[16384];
  while (true) {
    gssize n = g_input_stream_read(in, buf, sizeof(buf), nullptr, nullptr);
    if (n <= 0) break;
    if (body.size() + static_cast<size_t>(n) > kMaxBody) {
      too_large = true;
      break;
    }
    body.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(in);
  return body;
}

void Finish(WebKitURISchemeRequest* request, const Response& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  std::string reason(StatusText(r.status));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), reason.c_str());
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given here replace the type set above, so it goes in again.
  if (!r.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<Window::State*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(kAppOrigin) + "/";
  if (!base::HasPrefix(uri, prefix) || !state->bridge) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the launcher");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  Request req;
  std::string_view rest = uri.substr(kAppOrigin.size());
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  req.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(rest.substr(q + 1));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* id = soup_message_headers_get_one(h, std::string(kCallIdHeader).c_str())) req.call_id = id;
  }
  bool too_large = false;
  req.body = ReadBody(request, too_large);
  if (too_large) {
    Response r;
    r.status = 413;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "request too large\n";
    AddStandardHeaders(r, true);
    Finish(request, r);
    return;
  }
  g_object_ref(request);
  state->bridge->Handle(std::move(req), [request](Response r) {
    // The answer may come on a call's thread; WebKit is touched on the
    // main loop only. An answer that comes after the loop ended is dropped.
    OnMainLoop([request, r = std::move(r)] {
      Finish(request, r);
      g_object_unref(request);
    });
  });
}

void OpenOutside(Window::State* state, const std::string& uri) {
  if (!state->opener || !state->app) return;
  system::Opener* opener = state->opener;
  App* app = state->app;
  base::Error refused = app->Go([opener, app, uri](const base::Context&) {
    if (base::Error err = opener->OpenURL(uri)) app->logger().Warn("open a link in the browser failed", {{"error", err.Text()}});
  });
  if (refused) app->logger().Warn("open a link in the browser failed", {{"error", refused.Text()}});
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<Window::State*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsAppAddress(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  bool web = !system::CheckWebAddress(uri);
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (web && (link || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    OpenOutside(state, uri);
  } else if (state->app) {
    state->app->logger().Warn("refused a navigation away from the launcher",
                              {{"scheme", system::SchemeOf(uri)},
                               {"new_window", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "true" : "false"}});
  }
  return TRUE;
}

// A script's window.open comes here rather than to the policy: no window
// is made, and a web address goes to the browser.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* state = static_cast<Window::State*>(data);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (!system::CheckWebAddress(uri)) {
    OpenOutside(state, uri);
  } else if (state->app) {
    state->app->logger().Warn("refused a navigation away from the launcher",
                              {{"scheme", system::SchemeOf(uri)}, {"new_window", "true"}});
  }
  return nullptr;
}

void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* state = static_cast<Window::State*>(data);
  if (state->app) {
    state->app->logger().Error("the web view's process ended; reloading",
                               {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory"}});
  }
  webkit_web_view_reload(view);
}

// The loss of the display, thrown from Xlib's handler on the window's
// thread and caught in Serve.
struct DisplayLost {};

// The thread that runs GTK while Serve runs, else none; another thread's
// handler call never unwinds into Serve.
std::atomic<std::thread::id> window_thread{};
// Set once the handler is ours: the handlers others set are not put in.
std::atomic<bool> handler_kept{false};

// Xlib's handler of a broken display connection. It never returns: Xlib
// then goes on with the broken connection (GDK aborts on a missing keymap,
// or a write spins for good in _XSend), and GDK's own handler ends the
// process at once, without the closing work. On the window's thread it
// unwinds to Serve, which ends the run; GTK is never touched again. Another
// thread stays here while the window runs; every call it would make on the
// connection fails. Once Serve has returned, only the exit handlers of the
// libraries beneath GTK use the connection: the process ends there.
int OnDisplayLost(Display*) {
  const std::thread::id serving = window_thread.load();
  if (serving == std::thread::id()) ::_exit(1);
  if (std::this_thread::get_id() == serving) throw DisplayLost{};
  OnMainLoop([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
  for (;;) ::pause();
}

// After the display was lost, the process ends straight after main's
// closing work: the exit handlers of the libraries beneath GTK would use
// the broken connection and the locks left held on it.
void EndWithoutExitHandlers() { ::_exit(1); }

}  // namespace
}  // namespace wl::shell

// GDK puts in a handler of its own while it opens the display. This
// definition takes the place of Xlib's for every caller in the process, so
// that once the launcher's handler is in, it stays in: the display can be
// lost at any moment of that opening too.
XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler) {
  using Set = XIOErrorHandler (*)(XIOErrorHandler);
  static const Set xlib = reinterpret_cast<Set>(::dlsym(RTLD_NEXT, "XSetIOErrorHandler"));
  if (wl::shell::handler_kept.load() && handler != wl::shell::OnDisplayLost) return wl::shell::OnDisplayLost;
  return xlib ? xlib(handler) : nullptr;
}

namespace wl::shell {
namespace {

void OnDestroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<Window::State*>(data);
  state->window = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

GdkPixbuf* IconFrom(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

bool IsAppAddress(std::string_view uri) {
  std::string prefix = std::string(kAppOrigin) + "/";
  return base::HasPrefix(uri, prefix);
}

Window::Window(WindowOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()),
      clipboard_(std::make_unique<GtkClipboardWriter>(state_)) {
  if (!options_.assets) options_.assets = &EmbeddedAssets();
}

Window::~Window() = default;

system::Clipboard& Window::clipboard() { return *clipboard_; }

void Window::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  if (state_->running) {
    OnMainLoop([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
}

base::Error Window::Serve(App& app) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return {};
  }
  if (options_.data_dir.empty()) return base::New("open the window: no folder for the web view's storage");
  if (base::Error err = base::MakeDirs(options_.data_dir, 0700)) return base::Wrap(err, "open the window");
  if (!options_.program_name.empty()) g_set_prgname(options_.program_name.c_str());
  if (!options_.application_name.empty()) g_set_application_name(options_.application_name.c_str());
  XSetIOErrorHandler(OnDisplayLost);
  handler_kept.store(true);
  window_thread.store(std::this_thread::get_id());
  base::Error served = ServeOrLose(app);
  window_thread.store(std::thread::id());
  return served;
}

base::Error Window::ServeOrLose(App& app) {
  State* state = state_.get();
  try {
    return ServeOn(app);
  } catch (const DisplayLost&) {
    // What GTK and WebKit hold is left as it is: every call would fail on
    // the broken connection.
    std::atexit(EndWithoutExitHandlers);
    {
      std::lock_guard lock(state->mu);
      state->running = false;
    }
    state->window = nullptr;
    state->view = nullptr;
    state->bridge = nullptr;
    state->app = nullptr;
    return base::New("the window lost its connection to the display");
  }
}

base::Error Window::ServeOn(App& app) {
  State* state = state_.get();
  if (!OpenGtkDisplay()) return base::New("open the window: cannot open the display");

  Bridge bridge(app, *options_.assets, options_.bridge);
  state->app = &app;
  state->bridge = &bridge;
  state->opener = options_.opener;

  std::string own = base::JoinPath(options_.data_dir, "webview");
  std::string data = base::JoinPath(own, "data");
  std::string cache = base::JoinPath(own, "cache");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "wintrope", OnSchemeRequest, state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "wintrope");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "wintrope");

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, options_.developer_extras);
  // New windows never open here: each request reaches the policy below,
  // which sends web addresses to the browser. Letting scripts ask without a
  // click keeps the page's fallback (a window opened after a failed call,
  // outside the click) working; the page may open the browser through
  // Shell.OpenURL anyway.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  GdkRGBA bg{options_.background.r / 255.0, options_.background.g / 255.0, options_.background.b / 255.0,
             options_.background.a / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), state);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), state);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = window;
  state->view = view;
  gtk_window_set_title(GTK_WINDOW(window), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.min_width;
  hints.min_height = options_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  if (GdkPixbuf* icon = IconFrom(options_.icon_png)) {
    // The window system takes a list of sizes; a 1024-pixel image alone is
    // more than an X property may hold.
    GList* icons = nullptr;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
      icons = g_list_append(icons, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
    }
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    g_list_free_full(icons, g_object_unref);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), state);

  std::string start = std::string(kAppOrigin) + (options_.start_path.empty() ? "/" : options_.start_path);
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);

  {
    std::lock_guard lock(state->mu);
    state->running = true;
    if (state->stopped) OnMainLoop([] { gtk_main_quit(); });
  }
  gtk_main();
  {
    std::lock_guard lock(state->mu);
    state->running = false;
  }
  if (state->window) {
    GtkWidget* w = state->window;
    state->window = nullptr;
    g_signal_handlers_disconnect_by_data(w, state);
    gtk_widget_destroy(w);
  }
  state->view = nullptr;
  state->bridge = nullptr;
  state->app = nullptr;
  g_object_unref(context);
  g_object_unref(manager);
  return {};
}

}  // namespace wl::shell
