#include "platform/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "platform/base/log.hpp"
#include "platform/json/value.hpp"

namespace ombrik::shell {

namespace {

constexpr const char* kScheme = "ombrik";
constexpr std::string_view kOrigin = "ombrik://app";
constexpr const char* kHandler = "ombrik";

// Defines the bridge before any script of the page. The answer is the command's JSON text; a
// rejection carries the error text itself.
constexpr const char* kBridgeScript = R"js((() => {
  const handler = window.webkit.messageHandlers.ombrik;
  const bridge = Object.freeze({
    invoke(command, args) {
      const message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
      return handler.postMessage(message).then(
        (answer) => JSON.parse(answer),
        (error) => { throw (error && typeof error.message === 'string') ? error.message : String(error); });
    },
  });
  Object.defineProperty(window, '__OMBRIK_BRIDGE__', { value: bridge, writable: false, configurable: false });
})();)js";

auto log() {
  return log::logger("ombrik_shell::gtk");
}

bool is_page_uri(std::string_view uri) {
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

// One pending answer of the page: owns one reference to the reply and one to the JavaScript
// context the answer's value is built in (the message's own context lives only as long as the
// signal unless referenced). Not copyable: a copy would drop a reference it never took, and WebKit
// answers `undefined` for a reply whose last reference goes, then frees it under the answer still
// to come.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  // Answers the page once; later calls do nothing.
  void answer(const Reply& answer) {
    if (answered_)
      return;
    answered_ = true;
    if (answer) {
      JSCValue* text = jsc_value_new_string(context_, answer->c_str());
      webkit_script_message_reply_return_value(reply_, text);
      g_object_unref(text);
    } else {
      // The error goes as a C string: a NUL inside (an argument the text repeats) would end it
      // there, so each is shown as U+FFFD and the rest of the text still reaches the page.
      std::string text;
      text.reserve(answer.error().size());
      for (char c : answer.error()) {
        if (c == '\0')
          text += "\xEF\xBF\xBD";
        else
          text += c;
      }
      webkit_script_message_reply_return_error_message(reply_, text.c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

// Where the shell's posts go, shared by the shell and by every answer still to come from another
// thread: it outlives the shell, so that a post after the shell went finds it closed rather than
// freed memory.
class PostBox {
 public:
  // Runs `f` on the UI thread, soon; dropped when the box is closed, now or before it runs.
  static void post(const std::shared_ptr<PostBox>& box, std::function<void()> f);
  // UI thread: what was posted and has not run yet is dropped, and so is everything after.
  void close() { open_.store(false); }

 private:
  std::atomic<bool> open_ = true;
};

void PostBox::post(const std::shared_ptr<PostBox>& box, std::function<void()> f) {
  if (!box->open_.load())
    return;
  struct Posted {
    std::function<void()> f;
    std::shared_ptr<PostBox> box;
  };
  auto* posted = new Posted{std::move(f), box};
  // Always queued, never run in the calling thread: g_main_context_invoke would run it at once
  // on a worker thread whenever the UI thread does not hold the loop (before it starts, after it
  // ends), and the UI thread's own posts would run inside the code that posted them.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        // The box closes on the UI thread, where this runs: open here, the shell is there.
        if (p->box->open_.load())
          p->f();
        return G_SOURCE_REMOVE;
      },
      posted, +[](gpointer data) { delete static_cast<Posted*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

std::chrono::microseconds CrashReloads::ended(std::chrono::microseconds now) {
  if (!last_ || now - *last_ >= kGap) {
    gap_ = kGap;
    last_ = now;
    return {};
  }
  if (now < *last_)
    return *last_ - now;
  auto at = *last_ + gap_;
  gap_ = std::min(gap_ * 2, kMaxGap);
  last_ = at;
  return at - now;
}

struct GtkShell::Impl {
  GtkShellOptions options;
  Handlers handlers;
  GtkShell* owner = nullptr;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_dir;
  int exit_code = 0;
  bool started = false;
  bool activated = false;
  std::optional<Error> setup_error;
  // The page's calls not answered yet, by call number; UI thread only. A call's reply function
  // holds only its number, so the WebKit reply is referenced, answered and released on this
  // thread alone, and a reload of the page drops the calls of the page that went.
  std::unordered_map<std::uint64_t, std::unique_ptr<PendingReply>> pending;
  std::uint64_t next_call = 0;
  // When the page is loaded again after its process ended, and the timer of a reload that waits.
  CrashReloads crash_reloads;
  guint crash_reload_timer = 0;
  // Closed when the loop ends: posts after that are dropped.
  std::shared_ptr<PostBox> posts = std::make_shared<PostBox>();

  void startup();
  void activate();
  void build_window();
  void serve(WebKitURISchemeRequest* request);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void answer(std::uint64_t id, const Reply& answer);
  void drop_pending();
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve(request);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->on_message(value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  return static_cast<GtkShell::Impl*>(data)->decide(decision, type);
}

gboolean on_crash_reload(gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  impl->crash_reload_timer = 0;
  log()->info("la page est rechargée");
  webkit_web_view_reload(impl->view);
  return G_SOURCE_REMOVE;
}

// The page's process ended: its calls have nobody to answer, and the window would go on showing
// a picture of the page that no click reaches. The page is loaded again in a new process, at once
// or, when its process ended soon after the last such reload, later (CrashReloads).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  log()->warn("le processus de la page s'est arrêté");
  impl->drop_pending();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || impl->crash_reload_timer != 0)
    return;
  auto wait = impl->crash_reloads.ended(std::chrono::microseconds(g_get_monotonic_time()));
  if (wait.count() == 0) {
    webkit_web_view_reload(view);
    return;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  log()->warn(
      "la page sera rechargée dans {:.1f} s : son processus s'est arrêté peu après le "
      "dernier rechargement",
      static_cast<double>(ms) / 1000.0);
  impl->crash_reload_timer = g_timeout_add(static_cast<guint>(ms), on_crash_reload, impl);
}

// A WebDriver session drives the main window's view rather than a new one.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  log()->info("session d'automatisation ouverte");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Ombrik Share");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  // A new page replaced the one before it: that page's calls have nobody to answer. Not at the
  // start of the load: until the new page commits, the old one goes on and a load that fails
  // leaves it in place, its calls still waiting for their answers.
  if (event == WEBKIT_LOAD_COMMITTED)
    impl->drop_pending();
  if (event == WEBKIT_LOAD_FINISHED && impl->window != nullptr) {
    log()->debug("page chargée");
    gtk_widget_show_all(impl->window);
  }
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  log()->debug("fenêtre masquée");
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  log()->debug("fenêtre affichée");
  return FALSE;
}

void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ombrik-id"));
  if (id != nullptr && impl->handlers.tray_menu)
    impl->handlers.tray_menu(id);
}

gboolean on_signal(gpointer data) {
  static_cast<GtkShell::Impl*>(data)->owner->quit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Only the page itself is served its files.
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
  const char* from_uri = from != nullptr ? webkit_web_view_get_uri(from) : nullptr;
  std::optional<PageFile> file;
  if (from == view && (from_uri == nullptr || is_page_uri(from_uri)))
    file = options.find_file(path);
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  bool head = method != nullptr && std::string_view(method) == "HEAD";
  auto size = head ? 0 : file->bytes.size();
  // The bytes live as long as the program: no copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), size, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  std::string mime(file->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              options.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Length",
                              std::to_string(file->bytes.size()).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::uint64_t id = ++next_call;
  pending.emplace(id, std::make_unique<PendingReply>(reply, jsc_value_get_context(value)));
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !is_page_uri(uri) || !jsc_value_is_string(value)) {
    answer(id, std::unexpected(std::string("refused")));
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto message = json::parse_value(text);
  g_free(text);
  if (!message || !message->is_object() || !message->contains("command") ||
      !(*message)["command"].is_string()) {
    answer(id, std::unexpected(std::string("invalid bridge message")));
    return;
  }
  Call call;
  call.command = (*message)["command"].get<std::string>();
  call.args = message->contains("args") ? json::to_text((*message)["args"]) : "{}";
  // Answers on the UI thread, once, whatever thread the command finishes on. A reply function
  // dropped unanswered (a handler that lost its call) answers with an error when it goes, so the
  // page's promise always settles. The answer goes through the shell's post box, never through
  // the shell itself: a worker thread may answer while the shell goes, and the box outlives it;
  // the posted answer runs on the UI thread while the box is open, so while the shell is there.
  struct Once {
    Impl* impl;
    std::shared_ptr<PostBox> posts;
    std::uint64_t id;
    std::string name;
    std::atomic<bool> answered = false;
    void send(Reply answer) {
      if (answered.exchange(true))
        return;
      PostBox::post(posts, [impl = impl, id = id, name = name, answer = std::move(answer)] {
        log()->debug("réponse à {}", name);
        impl->answer(id, answer);
      });
    }
    ~Once() { send(std::unexpected(fmt::format("Command {} gave no answer", name))); }
  };
  auto once = std::make_shared<Once>(this, posts, id, call.command);
  // Names only in the log: arguments and answers can carry invitation secrets.
  call.reply = [once](Reply answer) { once->send(std::move(answer)); };
  std::string name = call.command;
  auto reply_fn = call.reply;
  if (!handlers.invoke || !handlers.invoke(std::move(call)))
    reply_fn(std::unexpected(fmt::format("Command {} not found", name)));
}

void GtkShell::Impl::answer(std::uint64_t id, const Reply& answer) {
  auto found = pending.find(id);
  if (found == pending.end())
    return;  // its page went away: nobody waits for it
  auto reply = std::move(found->second);
  pending.erase(found);
  reply->answer(answer);
}

void GtkShell::Impl::drop_pending() {
  if (!pending.empty())
    log()->debug("{} appels de la page abandonnés", pending.size());
  pending.clear();
}

gboolean GtkShell::Impl::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;  // the default: shown
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else (links, new windows, frames elsewhere) leaves the window for the system.
  webkit_policy_decision_ignore(decision);
  if (uri.starts_with("http://") || uri.starts_with("https://")) {
    if (auto opened = open_url(uri); !opened)
      log()->warn("ouverture de l'adresse impossible : {}", opened.error().text());
  }
  return TRUE;
}

void GtkShell::Impl::build_window() {
  window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), options.window_title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), this);

  auto data_dir = (data_home() / options.storage_id).string();
  auto cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / options.storage_id).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The web process measures its own memory by reading /proc/self/smaps, a walk over every
  // mapping that took about a quarter of the shown page's processor time at rest when done every
  // 30 s. This one small page grows slowly: every two minutes is enough.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, 120.0);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.test_automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::ombrik",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);

  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", options.test_automation ? TRUE : FALSE, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript_markup(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, options.test_automation ? TRUE : FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, (std::string(kOrigin) + "/index.html").c_str());
}

void GtkShell::Impl::startup() {
  started = true;
  g_application_hold(G_APPLICATION(app));
  notify_init("Ombrik Share");
  build_window();
  if (handlers.setup) {
    if (auto done = handlers.setup(); !done) {
      setup_error = done.error();
      exit_code = 101;
      g_application_quit(G_APPLICATION(app));
    }
  }
}

void GtkShell::Impl::activate() {
  // The first activation belongs to this start: the window appears once its page has loaded.
  // Later ones come from a second start on the same data folder.
  if (!activated) {
    activated = true;
    return;
  }
  owner->show_main_window();
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options, Handlers handlers) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
    return fail("no graphical display (DISPLAY and WAYLAND_DISPLAY are not set)");
  if (!gtk_init_check(nullptr, nullptr))
    return fail(fmt::format("cannot open the display {}", display != nullptr ? display : wayland));
  // WebKit's sandbox cannot set up its namespaces for root; it stays on for everyone else.
  if (::geteuid() == 0)
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handlers = std::move(handlers);
  auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  shell->impl_->owner = shell.get();
  return shell;
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  impl_->posts->close();
  if (impl_->indicator != nullptr)
    g_object_unref(impl_->indicator);
  if (!impl_->icon_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->icon_dir, ignored);
  }
  if (impl_->app != nullptr) {
    // Gives up the application's bus name, and makes sure the bus has heard it before a
    // restart's new process asks for the same name.
    g_object_unref(impl_->app);
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
}

int GtkShell::run() {
  Impl* impl = impl_.get();
  auto make_app = [&](GApplicationFlags flags) {
    impl->app = gtk_application_new(impl->options.application_id.c_str(), flags);
    g_signal_connect_swapped(impl->app, "startup", G_CALLBACK(+[](Impl* i) { i->startup(); }),
                             impl);
    g_signal_connect_swapped(impl->app, "activate", G_CALLBACK(+[](Impl* i) { i->activate(); }),
                             impl);
  };
  make_app(G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl->app), nullptr, &error)) {
    // Without a session bus there is no uniqueness, but the program still runs.
    log()->warn("pas de bus de session, lancement sans instance unique : {}",
                error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_object_unref(impl->app);
    make_app(G_APPLICATION_NON_UNIQUE);
  }
  if (g_application_get_is_remote(G_APPLICATION(impl->app))) {
    g_application_activate(G_APPLICATION(impl->app));
    return 0;
  }
  guint term = g_unix_signal_add(SIGTERM, on_signal, impl);
  guint interrupt = g_unix_signal_add(SIGINT, on_signal, impl);
  int status = g_application_run(G_APPLICATION(impl->app), 0, nullptr);
  g_source_remove(term);
  g_source_remove(interrupt);
  impl->posts->close();
  impl->drop_pending();
  if (impl->crash_reload_timer != 0) {
    g_source_remove(impl->crash_reload_timer);
    impl->crash_reload_timer = 0;
  }
  if (impl->started && impl->window != nullptr) {
    gtk_widget_destroy(impl->window);
    impl->window = nullptr;
    impl->view = nullptr;
  }
  if (notify_is_initted())
    notify_uninit();
  return impl->started ? impl->exit_code : status;
}

const std::optional<Error>& GtkShell::setup_error() const {
  return impl_->setup_error;
}

void GtkShell::post(std::function<void()> f) {
  PostBox::post(impl_->posts, std::move(f));
}

void GtkShell::show_main_window() {
  if (impl_->window == nullptr)
    return;
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

bool GtkShell::main_window_focused() {
  return impl_->window != nullptr && gtk_widget_get_visible(impl_->window) &&
         gtk_window_is_active(GTK_WINDOW(impl_->window));
}

Result<> GtkShell::set_tray_menu(const std::vector<MenuItem>& items) {
  Impl* impl = impl_.get();
  if (impl->indicator == nullptr) {
    // The indicator takes its image from a file.
    char pattern[] = "/tmp/ombrik-tray-XXXXXX";
    if (const char* runtime = g_get_user_runtime_dir(); runtime != nullptr) {
      std::string dir = std::string(runtime) + "/ombrik-tray-XXXXXX";
      std::vector<char> buffer(dir.begin(), dir.end());
      buffer.push_back('\0');
      if (::mkdtemp(buffer.data()) != nullptr)
        impl->icon_dir = buffer.data();
    }
    if (impl->icon_dir.empty()) {
      if (::mkdtemp(pattern) == nullptr)
        return std::unexpected(Error::from_errno("creating the tray icon's folder", errno));
      impl->icon_dir = pattern;
    }
    auto icon = impl->icon_dir / "ombrik-share.png";
    {
      std::ofstream out(icon, std::ios::binary);
      out.write(impl->options.tray_icon_png.data(),
                static_cast<std::streamsize>(impl->options.tray_icon_png.size()));
      if (!out)
        return fail("writing the tray icon " + icon.string());
    }
    impl->indicator =
        app_indicator_new("main", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(impl->indicator, "Ombrik Share");
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  }
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(entry), "ombrik-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), impl);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(impl->indicator, GTK_MENU(menu));
  impl->menu = menu;
  return {};
}

void GtkShell::set_tray_tooltip(const std::string& text) {
  if (impl_->indicator != nullptr)
    app_indicator_set_title(impl_->indicator, text.c_str());
}

void GtkShell::choose_folder(std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Ombrik Share", impl_->window != nullptr ? GTK_WINDOW(impl_->window) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* f = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                       if (name != nullptr) {
                         chosen = name;
                         g_free(name);
                       }
                     }
                     (*f)(std::move(chosen));
                     delete f;
                     g_object_unref(dialog);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkShell::quit(int code) {
  impl_->exit_code = code;
  if (impl_->app != nullptr)
    g_application_quit(G_APPLICATION(impl_->app));
}

void GtkShell::notify(std::string body) {
  post([body = std::move(body)] {
    // Notification servers may read the body as markup; a member's name or chat text is text.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    NotifyNotification* note = notify_notification_new("Ombrik Share", escaped, nullptr);
    g_free(escaped);
    GError* error = nullptr;
    if (!notify_notification_show(note, &error)) {
      log()->debug("notification non affichée : {}", error != nullptr ? error->message : "");
      g_clear_error(&error);
    }
    g_object_unref(note);
  });
}

}  // namespace ombrik::shell
