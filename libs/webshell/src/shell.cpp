// The main-thread shell: web context and data manager, the application and
// asset schemes, windows and web views, the bridge's message handler,
// navigation policy, events into the page, fullscreen, drops and the run
// loop.
#include <gdk/gdkx.h>

#include <cmath>
#include <exception>

#include "asset_stream.hpp"
#include "core.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/webshell/drop.hpp"
#include "kestrun/webshell/scripts.hpp"

namespace kestrun::webshell {

namespace detail {

namespace {

constexpr std::string_view kWindowTarget = "kestrun_webshell::window";
constexpr std::string_view kBridgeTarget = "kestrun_webshell::bridge";
constexpr std::string_view kSchemeTarget = "kestrun_webshell::scheme";
constexpr std::string_view kTrustTarget = "kestrun_webshell::trust";
// A window manager that does not confirm fullscreen within this time is
// taken to have refused; the page is answered all the same.
constexpr guint kFullscreenWaitMs = 1000;

// ------------------------------------------------------------ scheme requests

struct SchemeJob {
  // This reference is taken in on_scheme_request and given back in drop_scheme_job, so the request
  // stays alive while a worker thread prepares the answer. The URI and the handler are copied
  // beside it, so the worker never has to touch a WebKit object.
  WebKitURISchemeRequest* request = nullptr;
  std::string uri;
  SchemeHandler handler;
  SchemeResponse response;
};

// GTask calls this when the task lets go of its data, which is after finish_scheme has read the
// job. Nothing else may free the job or release its request.
void drop_scheme_job(gpointer data) {
  auto* job = static_cast<SchemeJob*>(data);
  g_object_unref(job->request);
  delete job;
}

// Runs on a GTask worker thread, so the application's handler must be callable away from the main
// thread. It writes only to the job, which finish_scheme reads later. An exception must not travel
// through GLib's C frames, so it becomes a 500 answer whose plain text body is the error's
// message.
void answer_scheme_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<SchemeJob*>(data);
  try {
    job->response = job->handler(job->uri);
  } catch (const std::exception& error) {
    log::error(kSchemeTarget, "a request of the application scheme failed", {{"uri", job->uri}, {"error", error.what()}});
    job->response = SchemeResponse{500, {{"Content-Type", "text/plain"}}, error.what()};
  }
  // The boolean only marks the task as done. finish_scheme never asks for it and takes the result
  // from the job, so a failed handler also returns TRUE here.
  g_task_return_boolean(task, TRUE);
}

void drop_string(gpointer data) { delete static_cast<std::string*>(data); }

// Answers the request with the status, the headers and the stream's bytes.
void respond(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
             const std::vector<std::pair<std::string, std::string>>& fields) {
  // The response takes its own reference to the stream, so the callers still release theirs after
  // this function returns.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : fields) {
    // WebKit takes the content type through a setter of its own, so that field is passed there as
    // well as among the headers. The comparison ignores case, so "content-type" is found too.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_scheme(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<SchemeJob*>(g_task_get_task_data(G_TASK(result)));
  // The body moves into a string on the heap that the bytes object wraps without copying, and
  // drop_string frees it with the last reference to the bytes. After the move job->response.body
  // no longer holds the content, so the length below is read from the bytes instead.
  auto* body = new std::string(std::move(job->response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), drop_string, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  respond(job->request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), job->response.status,
          job->response.headers);
  // The stream keeps the bytes alive and the response keeps the stream, so releasing both local
  // references here does not cut the answer short while WebKit is still reading.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  // Everything the worker needs is copied out of the request here on the main thread, the handler
  // included, so the job does not depend on the scheme's registration staying in place.
  auto* job = new SchemeJob{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                            webkit_uri_scheme_request_get_uri(request), *handler, {}};
  // Decompressing a large file must not hold up the window.
  GTask* task = g_task_new(nullptr, nullptr, finish_scheme, nullptr);
  // The data must be attached before the task starts, since both the worker and finish_scheme find
  // the job through it. The callback runs in the main context that was the default where the task
  // was made, which brings the answer back to the thread that received the request.
  g_task_set_task_data(task, job, drop_scheme_job);
  g_task_run_in_thread(task, answer_scheme_in_thread);
  // The running task holds a reference of its own, so this gives up only the creator's share.
  g_object_unref(task);
}

void drop_scheme_handler(gpointer data) { delete static_cast<SchemeHandler*>(data); }

// ------------------------------------------------------------ asset requests

// What the asset scheme's handler keeps: the scope and the origin whose
// pages may read the answers.
struct AssetSchemeData {
  // Shared with the core and with each job in flight, so a worker still resolving a path keeps the
  // scope alive even if the context and the shell have gone.
  std::shared_ptr<AssetScope> scope;
  std::string origin;
};

struct AssetJob {
  WebKitURISchemeRequest* request = nullptr;
  AssetSchemeData data;
  AssetRequest asked;
  AssetAnswer answer;
};

void drop_asset_job(gpointer data) {
  auto* job = static_cast<AssetJob*>(data);
  g_object_unref(job->request);
  delete job;
}

void answer_asset_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<AssetJob*>(data);
  // Runs on a worker thread and leaves its result in the job, so the scope is read here while the
  // main thread may be adding to it through on_drop.
  job->answer = answer_asset_request(*job->data.scope, job->asked, job->data.origin);
  g_task_return_boolean(task, TRUE);
}

void finish_asset(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
  AssetAnswer& answer = job->answer;
  // Whether there is a file decides whether there is a body. Without one the length is forced to 0
  // and an empty memory stream is sent, whatever answer.length says, so that the announced length
  // and the stream agree.
  const bool has_body = static_cast<bool>(answer.file);
  const auto length = static_cast<gint64>(has_body ? answer.length : 0);
  // The body is read from the disk as WebKit asks for it, on GLib's workers.
  GInputStream* stream = has_body ? range_stream_new(std::move(answer.file), answer.offset, answer.length)
                                  : g_memory_input_stream_new();
  respond(job->request, stream, length, answer.status, answer.headers);
  g_object_unref(stream);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* job = new AssetJob{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), *static_cast<AssetSchemeData*>(data),
                           {}, {}};
  // The request's fields are copied before the worker starts. A null method or a missing Range
  // header leaves that member of AssetRequest at its initial value.
  job->asked.uri = webkit_uri_scheme_request_get_uri(request);
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) job->asked.method = method;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) job->asked.range = range;
  }
  // Resolving and opening the file may wait on the disk.
  GTask* task = g_task_new(nullptr, nullptr, finish_asset, nullptr);
  g_task_set_task_data(task, job, drop_asset_job);
  g_task_run_in_thread(task, answer_asset_in_thread);
  g_object_unref(task);
}

void drop_asset_scheme_data(gpointer data) { delete static_cast<AssetSchemeData*>(data); }

// ------------------------------------------------------------ replies

// The page's pending promise. Only WebKit's reply object is kept while the
// answer is awaited, never a script value or context: WebKit makes the
// message's value in a script context of its own, which it drops after ten
// idle seconds and makes anew. A kept reference outlived it, and its last
// release, after a long wait, tore down that context's machine while another
// was current, corrupting the engine's string table. The answer therefore
// goes back as the reply's message text, which needs no context at all.
struct PendingReply {
  // Holds a reference of its own, taken in pending_reply, because WebKit's reference lasts only
  // for the signal while the answer may come much later.
  WebKitScriptMessageReply* reply = nullptr;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
};

std::shared_ptr<PendingReply> pending_reply(WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply)};
  // The last owner may let go on whichever thread gave the answer, but the reply object belongs to
  // the main thread. The custom deleter therefore sends the deletion there instead of deleting on
  // the spot.
  return std::shared_ptr<PendingReply>(pending, [](PendingReply* gone) {
    invoke_on_main([gone] { delete gone; });
  });
}

Reply::Sink reply_sink(std::shared_ptr<PendingReply> pending) {
  return [pending = std::move(pending)](Answer answer) {
    // Written where the answer is given; the main thread only hands it on.
    auto text = encode_answer(answer);
    // The callback holds the shared pointer, so the reply object lives until the text has been
    // handed over, even if the sink itself is destroyed first.
    invoke_on_main([pending, text = std::move(text)] {
      // The page's wrapper reads the text from the rejection it makes.
      webkit_script_message_reply_return_error_message(pending->reply, text.c_str());
    });
  };
}

// An empty result covers both a missing property and one that is not a string, so a number under
// the right name counts as absent. An empty string is a value and comes back as such.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  if (!jsc_value_object_has_property(object, name)) return std::nullopt;
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (jsc_value_is_string(value)) {
    // Bytes with a length are used rather than a C string so that a NUL inside the text does not
    // cut it short. The pointer of empty bytes may be null, hence the test before the string is
    // built.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    out = std::string(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
  }
  g_object_unref(value);
  return out;
}

// ------------------------------------------------------------ signals

Window* window_of(gpointer data) { return static_cast<Window*>(data); }

gboolean message_signal(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer data) {
  Window* window = window_of(data);
  window->shell->on_message(*window, message, reply);
  // TRUE tells WebKit that the message has been taken. The answer may follow long after this
  // returns, through the reply that on_message keeps.
  return TRUE;
}

gboolean policy_signal(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
  Window* window = window_of(data);
  // TRUE means the shell has already settled the decision. FALSE hands it back to WebKit, whose
  // default is to let the load go on.
  return window->shell->on_policy(*window, decision, type) ? TRUE : FALSE;
}

GtkWidget* create_signal(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  window_of(data)->shell->on_new_window(action);
  return nullptr;  // never a second web view
}

// The automation session drives the window already open: it asks for a
// browsing context and gets the first window's view.
WebKitWebView* automation_view_signal(WebKitAutomationSession*, gpointer data) {
  // The data here is the Shell itself, passed on from the signal connected in start, while the
  // other signal handlers receive a Window.
  return static_cast<Shell*>(data)->on_automation_view();
}

void automation_started_signal(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view_signal), data);
}

void load_signal(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  Window* window = window_of(data);
  window->shell->on_load(*window, event);
}

gboolean delete_signal(GtkWidget*, GdkEvent*, gpointer data) {
  Window* window = window_of(data);
  window->shell->on_close_requested(*window);
  return FALSE;  // the close goes on
}

void destroy_signal(GtkWidget*, gpointer data) {
  Window* window = window_of(data);
  window->shell->on_destroyed(*window);
}

gboolean state_signal(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  Window* window = window_of(data);
  window->shell->on_state(*window, event->new_window_state);
  return FALSE;
}

gboolean draw_signal(GtkWidget*, cairo_t*, gpointer data) {
  Window* window = window_of(data);
  window->shell->on_painted(*window);
  return FALSE;
}

void drag_data_signal(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                      gpointer data) {
  Window* window = window_of(data);
  window->shell->on_drag_data(*window, selection);
}

gboolean drop_signal(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  Window* window = window_of(data);
  window->shell->on_drop(*window);
  return FALSE;  // the web view still finishes the drop
}

void terminated_signal(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  const char* uri = webkit_web_view_get_uri(view);
  log::error(kWindowTarget, "the page's web process ended",
             {{"window", window_of(data)->options.label}, {"reason", why}, {"uri", uri != nullptr ? uri : ""}});
}

gboolean load_failed_signal(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  log::warn(kWindowTarget, "a page did not load",
            {{"window", window_of(data)->options.label}, {"uri", uri}, {"error", error->message}});
  // FALSE leaves the failure to WebKit, which then shows its own error page.
  return FALSE;
}

gboolean fullscreen_timeout(gpointer data) {
  Window* window = window_of(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first. Otherwise forget or
  // settle_fullscreen would later try to remove a source that no longer exists.
  window->fullscreen_timer = 0;
  // The list is emptied before the replies are resolved, so a request made in response starts a
  // fresh list instead of growing the one being walked. The page gets the same empty result as on
  // success and has to ask window.is_fullscreen to learn which it was.
  auto waiting = std::move(window->fullscreen_waiting);
  window->fullscreen_waiting.clear();
  for (const auto& reply : waiting) reply.resolve(nullptr);
  return G_SOURCE_REMOVE;
}

// Decides between the two ways of set_fullscreen. On X11 the screen is asked whether its window
// manager announces the fullscreen state, and without that the shell covers the monitor itself.
// Other displays are taken to support it.
bool wm_does_fullscreen(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!GDK_IS_X11_DISPLAY(display)) return true;
  return gdk_x11_screen_supports_net_wm_hint(gtk_widget_get_screen(widget),
                                             gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
}

// Rounds to the nearest whole number, with halves away from zero, so 799.5 becomes 800 where a
// plain cast would give 799.
int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

GdkRGBA rgba_of(const Colour& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
}

// CSS wants the colour channels from 0 to 255 but the alpha from 0 to 1, so only the alpha is
// divided. An alpha of 128 is written as 0.501961.
std::string css_colour(const Colour& colour) {
  return "rgba(" + std::to_string(colour.red) + "," + std::to_string(colour.green) + "," +
         std::to_string(colour.blue) + "," + std::to_string(colour.alpha / 255.0) + ")";
}

// The argument object's member, when the payload is JSON.
const wire::Value* argument(const Call& call, std::string_view key) {
  // A payload that is not JSON, or JSON that is not an object, gives null rather than an error.
  // The callers test for null and for the member's kind together, so both mistakes get the same
  // refusal.
  const auto* args = std::get_if<wire::Value>(&call.payload);
  if (args == nullptr || !args->is_object()) return nullptr;
  return args->find(key);
}

}  // namespace

// ------------------------------------------------------------ Shell

Shell::Shell(std::weak_ptr<Core> core, ShellSettings settings)
    : core_(std::move(core)), settings_(std::move(settings)) {
  // The built-in operations join the settings' own table after it has been moved in. emplace
  // leaves an existing key alone, so an operation the application registered under a built-in name
  // keeps its place.
  add_builtin_operations();
}

// Destroying a widget runs on_destroyed, which takes the window out of windows_, and that is what
// ends the loop. With exiting_ already set, on_destroyed stops before it sends events or calls
// exit. The windows go before the contexts and the data manager that their views use.
Shell::~Shell() {
  // Without telling anyone: the application is being taken down.
  exiting_ = true;
  while (!windows_.empty()) gtk_widget_destroy(windows_.back()->widget);
  if (ephemeral_ != nullptr) g_object_unref(ephemeral_);
  if (context_ != nullptr) g_object_unref(context_);
  if (data_ != nullptr) g_object_unref(data_);
}

// core_ is weak, so the shell does not keep the core alive and each use has to lock it. Once the
// core has gone the handle returned here carries none.
AppHandle Shell::handle() const { return AppHandle(core_.lock()); }

void Shell::count_pages() {
  // Called after each change to windows_, so the core's count follows the list. The lock can fail
  // during teardown, when windows are still being destroyed, and then there is nobody left to
  // tell.
  if (auto core = core_.lock()) core->pages = windows_.size();
}

kestrun::expected<void, BuildError> Shell::start() {
  auto core = core_.lock();
  // Both directories are resolved before any WebKit object is made, so a failure here returns with
  // data_ and context_ still null and the destructor has nothing to release for them.
  auto data = core->paths.app_data_dir();
  if (!data) return kestrun::unexpected(BuildError{data.error().text()});
  auto cache = core->paths.app_cache_dir();
  if (!cache) return kestrun::unexpected(BuildError{cache.error().text()});

  data_ = webkit_website_data_manager_new("base-data-directory", data->c_str(), "base-cache-directory",
                                          cache->c_str(), nullptr);
  // The proxy belongs to the data manager and so to all windows in the ordinary context, which
  // means only one can apply. The first window that names a proxy and is not incognito decides. If
  // the second of three ordinary windows names one and the third another, all three use the
  // second's. Incognito windows are skipped because they live in a different context.
  for (const auto& options : settings_.windows) {
    if (!options.proxy_url || options.incognito) continue;
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(options.proxy_url->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data_, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    break;
  }
  context_ = webkit_web_context_new_with_website_data_manager(data_);
  // The schemes must be in place before open_windows builds the first view, because a window's
  // first page may be loaded from them.
  register_scheme(context_);
  if (settings_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(automation_started_signal), this);
    log::warn(kWindowTarget, "the web view accepts an automation session (a test setting)", {});
  }
  trust_test_certificates();
  return {};
}

// Does nothing unless the settings ask for it. The probes are started here and their answers come
// to the callback below, so start does not report how they went.
void Shell::trust_test_certificates() {
  if (!settings_.test_trust) return;
  log::warn(kTrustTarget, "the web view may trust the test certificate authority on loopback (a test setting)",
            {{"file", settings_.test_trust->ca_file}});
  for (const auto& origin : settings_.test_trust->origins) {
    // Each probe holds the context: a shell gone before the answer leaves nothing dangling.
    auto* context = WEBKIT_WEB_CONTEXT(g_object_ref(context_));
    probe_test_certificate(origin, settings_.test_trust->ca_file,
                           [context, origin](kestrun::expected<TrustedCertificate, std::string> probed) {
                             // There are two ways to end without a certificate. The probe itself
                             // may fail, or it may return PEM text that does not parse. Both give
                             // null here, and the warning below tells them apart by its error
                             // text.
                             GTlsCertificate* certificate =
                                 probed ? g_tls_certificate_new_from_pem(probed->pem.c_str(), -1, nullptr) : nullptr;
                             if (certificate != nullptr) {
                               // The exception covers this certificate on this one host, and only
                               // in the ordinary context. The ephemeral context of incognito
                               // windows does not receive it.
                               webkit_web_context_allow_tls_certificate_for_host(context, certificate,
                                                                                 probed->host.c_str());
                               g_object_unref(certificate);
                               log::info(kTrustTarget, "the web view trusts a certificate of the test authority",
                                         {{"origin", origin}});
                             } else {
                               log::warn(kTrustTarget, "the web view does not trust the peer's certificate",
                                         {{"origin", origin},
                                          {"error", probed ? std::string("it does not read") : probed.error()}});
                             }
                             // Balances the reference taken before the probe. The callback
                             // releases it on both outcomes and so counts on being called exactly
                             // once for each origin.
                             g_object_unref(context);
                           });
  }
}

WebKitWebView* Shell::on_automation_view() {
  if (windows_.empty()) return nullptr;
  // The front window is the first one built, which is also the one whose view build_window marked
  // as controlled by automation. With no window open the session gets null.
  return windows_.front()->view;
}

void Shell::register_scheme(WebKitWebContext* context) {
  // An empty scheme name switches off both schemes, since the asset scheme is registered from here
  // and builds its allowed origin from this name.
  if (settings_.scheme.empty()) return;
  // Each context gets its own copy of the handler, which WebKit frees through drop_scheme_handler
  // together with the registration.
  webkit_web_context_register_uri_scheme(context, settings_.scheme.c_str(), on_scheme_request,
                                         new SchemeHandler(settings_.scheme_handler), drop_scheme_handler);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure: AudioWorklet, crypto.randomUUID and the clipboard need a secure
  // context. CORS-enabled: module scripts and fetch work.
  webkit_security_manager_register_uri_scheme_as_secure(security, settings_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings_.scheme.c_str());
  register_asset_scheme(context);
}

void Shell::register_asset_scheme(WebKitWebContext* context) {
  auto core = core_.lock();
  const std::string name(asset_scheme);
  webkit_web_context_register_uri_scheme(context, name.c_str(), on_asset_request,
                                         new AssetSchemeData{core->assets, settings_.scheme + "://localhost"},
                                         drop_asset_scheme_data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

WebKitWebContext* Shell::context_for(const WindowOptions& options) {
  if (!options.incognito) return context_;
  // The ephemeral context is made when the first incognito window needs it and is then shared by
  // the later ones. Schemes are registered per context, so it needs its own registration before a
  // view can load from it.
  if (ephemeral_ == nullptr) {
    ephemeral_ = webkit_web_context_new_ephemeral();
    register_scheme(ephemeral_);
  }
  return ephemeral_;
}

void Shell::open_windows() {
  for (const auto& options : settings_.windows) build_window(options);
}

void Shell::build_window(const WindowOptions& options) {
  // The Window lives on the heap because its address is handed to signals and timers as their
  // data. Moving the owning pointer into windows_, or erasing a neighbour there, does not change
  // that address.
  auto owned = std::make_unique<Window>();
  Window* window = owned.get();
  window->shell = this;
  window->options = options;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(widget);
  window->widget = widget;
  gtk_window_set_title(gtk_window, options.title.c_str());
  gtk_window_set_default_size(gtk_window, pixels(options.size.width), pixels(options.size.height));
  gtk_window_set_resizable(gtk_window, options.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(gtk_window, options.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(gtk_window, options.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(gtk_window, options.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(gtk_window, options.focus ? TRUE : FALSE);
  // GTK reads only the members whose flag is set, so a window with just a minimum size passes
  // GDK_HINT_MIN_SIZE and its zero maximum is ignored. With neither limit the hints are not set at
  // all.
  GdkGeometry geometry{};
  int hints = 0;
  if (options.min_size) {
    geometry.min_width = pixels(options.min_size->width);
    geometry.min_height = pixels(options.min_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (options.max_size) {
    geometry.max_width = pixels(options.max_size->width);
    geometry.max_height = pixels(options.max_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (options.position) gtk_window_move(gtk_window, pixels(options.position->width), pixels(options.position->height));
  if (options.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  // The pixbuf reads height rows of width times 4 bytes, so the buffer must have exactly that
  // size. A 32 by 32 icon needs 4096 bytes. An icon that does not fit is passed over without an
  // error and the window opens without it.
  if (options.icon && options.icon->width > 0 && options.icon->height > 0 &&
      options.icon->rgba.size() == static_cast<std::size_t>(options.icon->width * options.icon->height * 4)) {
    GBytes* pixels_bytes = g_bytes_new(options.icon->rgba.data(), options.icon->rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels_bytes, GDK_COLORSPACE_RGB, TRUE, 8, options.icon->width,
                                                options.icon->height, options.icon->width * 4);
    gtk_window_set_icon(gtk_window, icon);
    g_object_unref(icon);
    g_bytes_unref(pixels_bytes);
  }
  if (options.transparent) {
    // The visual has to be chosen before the window is realized, so this comes ahead of showing
    // it. A screen without an alpha visual leaves the default one in place.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  // The window's own colour shows until the web view first draws.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + css_colour(options.background) + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  window->content = webkit_user_content_manager_new();
  // Connected before the channel is registered, so that no message can arrive without a listener.
  // The signal's detail is the channel's name, which keeps messages of other channels away from
  // message_signal.
  g_signal_connect(window->content, ("script-message-with-reply-received::" + std::string(bridge_channel)).c_str(),
                   G_CALLBACK(message_signal), window);
  // The null world name stands for the page's own script world, which is also where the document
  // script runs, so the wrapper can reach the channel.
  webkit_user_content_manager_register_script_message_handler_with_reply(window->content,
                                                                         std::string(bridge_channel).c_str(), nullptr);
  // Injected at document start, ahead of the page's own scripts, and only into the top frame, so
  // embedded frames do not receive it. The two null lists mean that no address is singled out or
  // excluded.
  WebKitUserScript* script =
      webkit_user_script_new(settings_.document_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(window->content, script);
  webkit_user_script_unref(script);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(web_settings, options.javascript ? TRUE : FALSE);
  webkit_settings_set_enable_developer_extras(web_settings, options.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);
  // window.open never makes a web view here (it goes to the browser), so
  // the page's own code may call it outside a click.
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, TRUE);
  webkit_settings_set_enable_webgl(web_settings, TRUE);
  webkit_settings_set_enable_webaudio(web_settings, TRUE);
  if (options.user_agent) webkit_settings_set_user_agent(web_settings, options.user_agent->c_str());

  // The context and the automation flag can only be given while the view is constructed, hence
  // g_object_new with all of them at once. windows_ is still empty while the first window is being
  // built, because the window joins the list further down, so only that first view is marked as
  // controlled.
  GtkWidget* view = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(options), "user-content-manager", window->content, "settings",
      web_settings, "is-controlled-by-automation", settings_.automation && windows_.empty() ? TRUE : FALSE, nullptr));
  g_object_unref(web_settings);
  window->view = WEBKIT_WEB_VIEW(view);
  GdkRGBA background = rgba_of(options.background);
  // The view paints over the window, so it too needs a clear background before anything behind the
  // window can show through.
  if (options.transparent) background.alpha = 0;
  webkit_web_view_set_background_color(window->view, &background);
  gtk_container_add(GTK_CONTAINER(widget), view);

  g_signal_connect(view, "decide-policy", G_CALLBACK(policy_signal), window);
  g_signal_connect(view, "create", G_CALLBACK(create_signal), window);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_signal), window);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_signal), window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(terminated_signal), window);
  // Connected to run after the view's own drawing, so on_painted hears of a frame that has been
  // drawn rather than of one about to be.
  g_signal_connect_after(view, "draw", G_CALLBACK(draw_signal), window);
  if (options.drag_drop) {
    g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_signal), window);
    g_signal_connect(view, "drag-drop", G_CALLBACK(drop_signal), window);
  }
  g_signal_connect(widget, "delete-event", G_CALLBACK(delete_signal), window);
  g_signal_connect(widget, "destroy", G_CALLBACK(destroy_signal), window);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(state_signal), window);

  // From here on windows_ owns the window and find can return it. This comes before the window is
  // shown or loaded, because the events that follow and the operations the page calls look the
  // window up by its label.
  windows_.push_back(std::move(owned));
  count_pages();
  if (options.maximized) gtk_window_maximize(gtk_window);
  gtk_widget_show(view);
  if (options.visible) gtk_widget_show(widget);
  // Nobody waits for this answer, so the reply gets a sink that discards it. The window goes
  // through the same path as a request from the page, including the covering used without window
  // manager support.
  if (options.fullscreen) set_fullscreen(*window, true, Reply(options.label, [](Answer) {}));
  log::debug(kWindowTarget, "window opened", {{"window", options.label}, {"uri", options.url}});
  // The load comes last, when the handlers, the document script and the entry in windows_ are all
  // in place for its first events.
  webkit_web_view_load_uri(window->view, options.url.c_str());
}

// Returns the first window with this label, or null. The pointer is borrowed and valid only until
// that window is destroyed, so callers look it up again for each call instead of keeping it.
Window* Shell::find(std::string_view label) {
  for (auto& window : windows_) {
    if (window->options.label == label) return window.get();
  }
  return nullptr;
}

bool Shell::page_is_local(const Window& window) const {
  const char* uri = webkit_web_view_get_uri(window.view);
  // Judges the page shown at this moment, not the address the window was opened with. Without a
  // URI or without an origin test the answer is no, so a missing setting closes the door rather
  // than opening it.
  return uri != nullptr && settings_.origin_test && settings_.origin_test(uri);
}

void Shell::tell(RunEvent::Kind kind, std::string label) {
  // The handler is set only by run, so an event raised earlier, while the windows are being opened
  // for instance, is dropped.
  if (!handler_) return;
  RunEvent event{kind, std::move(label)};
  handler_(handle(), event);
}

int Shell::run(RunEventHandler handler) {
  handler_ = std::move(handler);
  // The handler may call exit while it is being told of Ready. exiting_ is then set before the
  // loop starts, so gtk_main is skipped and the code given to exit is returned at once.
  tell(RunEvent::Kind::Ready);
  if (!exiting_) {
    looping_ = true;
    gtk_main();
    looping_ = false;
  }
  return exit_code_;
}

// Only the first call counts. After exit(3), the destruction of the windows cannot replace the
// code with 0, because on_destroyed stops when exiting_ is set. The handler hears of Exit while
// the windows are still open, and a call to exit from inside it returns immediately.
void Shell::exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  if (auto core = core_.lock()) core->closed = true;
  exit_code_ = code;
  tell(RunEvent::Kind::Exit);
  while (!windows_.empty()) gtk_widget_destroy(windows_.back()->widget);
  // gtk_main_quit needs a running loop. When exit is called from the Ready event there is none
  // yet, and run sees exiting_ instead.
  if (looping_) gtk_main_quit();
}

// ------------------------------------------------------------ the bridge

void Shell::on_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // A message that is not an object leaves all of these members empty. It then takes the same
  // route of checks as any other and is answered under the name "?".
  BridgeMessage posted;
  std::optional<std::string> frame_key;
  if (jsc_value_is_object(message)) {
    posted.name = string_property(message, "name");
    frame_key = string_property(message, "frame");
    posted.json = string_property(message, "json");
    posted.bytes_base64 = string_property(message, "bytes");
    posted.headers_json = string_property(message, "headers");
  }
  // The reply is made before any check, so that each early return below can still reject the
  // page's promise instead of leaving it pending.
  Reply answer(posted.name.value_or("?"), reply_sink(pending_reply(reply)));
  // Frames inside the page see the channel too; only the top frame's
  // wrapper knows the key. Anything else is refused before it is read.
  if (frame_key != settings_.frame_key) {
    log::warn(kBridgeTarget, "a call from outside the page's own frame was refused",
              {{"window", window.options.label}});
    answer.reject(wire::Value(not_allowed_text(posted.name.value_or("?"))));
    return;
  }
  auto decoded = decode_message(posted);
  if (!decoded) {
    log::warn(kBridgeTarget, "a call could not be read", {{"error", decoded.error()}});
    answer.reject(wire::Value(decoded.error()));
    return;
  }
  Call call{std::move(decoded->name), std::move(decoded->payload), window.options.label, answer};
  // Whether the page is local is settled here, when the message arrives. A navigation that happens
  // while the operation runs does not change the verdict for this call.
  dispatch(window, call, page_is_local(window));
}

void Shell::dispatch(Window& window, Call& call, bool local) {
  const AppHandle app = handle();
  try {
    if (is_shell_operation(call.name)) {
      // A refusal text means no and an empty result means yes. Without a permission check the text
      // is always set, so no shell operation can run. The check is told whether the page is local
      // and decides for itself, while the commands further down are closed to foreign pages
      // outright.
      std::optional<std::string> refusal =
          settings_.permission_check ? settings_.permission_check(call.name, local, window.options.label)
                                     : std::optional<std::string>(not_allowed_text(call.name));
      if (refusal) {
        call.reply.reject(wire::Value(*refusal));
        return;
      }
      // Looked up only after permission was given, so a page that may not use an operation is told
      // so and does not learn whether it exists.
      auto operation = settings_.operations.find(call.name);
      if (operation == settings_.operations.end()) {
        call.reply.reject(wire::Value(not_found_text(call.name)));
        return;
      }
      operation->second(app, call);
      return;
    }
    if (!local) {
      log::warn(kBridgeTarget, "a command from a page of another origin was refused",
                {{"command", call.name}, {"uri", webkit_web_view_get_uri(window.view)}});
      call.reply.reject(wire::Value(not_allowed_text(call.name)));
      return;
    }
    // The handler returns true when it knows the command and is then responsible for the answer,
    // which may come after dispatch has returned. False, or no handler at all, makes the shell
    // reject the call here.
    const bool known = settings_.command_handler && settings_.command_handler(app, call);
    if (!known) {
      log::debug(kBridgeTarget, "no handler knows the command", {{"command", call.name}});
      call.reply.reject(wire::Value(not_found_text(call.name)));
    }
  } catch (const std::exception& error) {
    // This runs below a C signal callback of WebKit, which an exception must not cross. Whatever
    // an operation or a command handler throws as a std::exception ends here as a rejection the
    // page can read.
    log::error(kBridgeTarget, "a call failed", {{"command", call.name}, {"error", error.what()}});
    call.reply.reject(wire::Value("Command " + call.name + " failed: " + error.what()));
  }
}

void Shell::add_builtin_operations() {
  auto& ops = settings_.operations;
  ops.emplace("event.listen", [this](const AppHandle&, Call& call) {
    Window* window = find(call.window);
    const wire::Value* event = argument(call, "event");
    if (window == nullptr || event == nullptr || !event->is_string()) {
      call.reply.reject(wire::Value("Command event.listen needs the name of an event"));
      return;
    }
    // Identifiers count up per window, so a page may listen to the same event twice and remove one
    // without losing the other. The number returned is what event.unlisten expects.
    const std::uint64_t id = window->next_listener++;
    window->listeners.emplace(id, event->as_string());
    call.reply.resolve(wire::Value(id));
  });
  ops.emplace("event.unlisten", [this](const AppHandle&, Call& call) {
    Window* window = find(call.window);
    const wire::Value* id = argument(call, "id");
    // Only an unsigned integer can be a listener's identifier. A wrong kind, an unknown number or
    // a window that has gone changes nothing, and the call still resolves, so unlistening twice
    // does no harm.
    if (window != nullptr && id != nullptr && id->kind() == wire::Value::Kind::unsigned_integer) {
      window->listeners.erase(id->as_u64());
    }
    call.reply.resolve(nullptr);
  });
  ops.emplace("window.set_fullscreen", [this](const AppHandle&, Call& call) {
    Window* window = find(call.window);
    const wire::Value* on = argument(call, "fullscreen");
    if (window == nullptr || on == nullptr || !on->is_bool()) {
      call.reply.reject(wire::Value("Command window.set_fullscreen needs fullscreen: true or false"));
      return;
    }
    // The reply goes along because the answer may have to wait for the window manager, and
    // set_fullscreen resolves it on each of its paths.
    set_fullscreen(*window, on->as_bool(), call.reply);
  });
  ops.emplace("window.is_fullscreen", [this](const AppHandle&, Call& call) {
    Window* window = find(call.window);
    // A window that has gone in the meantime reads as not fullscreen instead of failing.
    call.reply.resolve(wire::Value(window != nullptr && is_fullscreen(*window)));
  });
  ops.emplace("window.close", [](const AppHandle& app, Call& call) {
    call.reply.resolve(nullptr);
    // After the answer has left: closing takes the page with it.
    invoke_later([app, label = call.window] { app.close_window(label); });
  });
}

void Shell::deliver(std::span<const EventOutbox::Pending> events) {
  for (const auto& window : windows_) {
    // Only the application's own pages hear the core's events.
    if (window->listeners.empty() || !page_is_local(*window)) continue;
    const auto listening = [&](std::string_view event) {
      // The table is keyed by identifier, so names are compared one by one. One match is enough,
      // and two listeners for the same event still lead to a single script.
      for (const auto& [id, name] : window->listeners) {
        if (name == event) return true;
      }
      return false;
    };
    // A lone event, the usual case, goes without a copy.
    const bool alone = events.size() == 1;
    // Several events are joined into one script holding those this window listens to, which saves
    // an evaluation for each. An empty script means that none of them concerned it.
    const std::string joined = alone ? std::string() : batch_script(events, listening);
    // Both branches name existing strings of the same type, so the reference binds directly to the
    // event's script and nothing is copied.
    const std::string& script = alone ? events.front().script : joined;
    if (alone ? !listening(events.front().event) : script.empty()) continue;
    // Nothing waits for the result, so no callback is given. The length is passed explicitly, and
    // WebKit does not have to look for the end of the text.
    webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// ------------------------------------------------------------ navigation

bool Shell::on_policy(Window& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // This test has to come first. A response decision is of another class than a navigation
  // decision, so the cast below holds only for the two remaining types.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    send_to_browser(uri);
    return true;
  }
  // The window's own address is compared as a whole string, so it loads even when the origin test
  // would reject it. An address that differs by one character has to pass that test, so a page
  // opened this way cannot simply lead on to its neighbours.
  const bool allowed = uri == window.options.url || uri == "about:blank" || uri == "about:srcdoc" ||
                       (settings_.origin_test && settings_.origin_test(uri));
  if (allowed) return false;
  log::info(kWindowTarget, "refused a navigation away from the application",
            {{"window", window.options.label}, {"uri", uri}});
  webkit_policy_decision_ignore(decision);
  return true;
}

// A request that still reaches WebKit's create signal takes the same way out as one caught in
// on_policy. create_signal then returns null, so no view is made here.
void Shell::on_new_window(WebKitNavigationAction* action) {
  send_to_browser(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
}

void Shell::send_to_browser(const std::string& uri) {
  log::info(kWindowTarget, "a link for a new window goes to the desktop's browser", {{"uri", uri}});
  if (settings_.opener) settings_.opener(uri);
}

void Shell::on_load(Window& window, WebKitLoadEvent event) {
  const char* current = webkit_web_view_get_uri(window.view);
  const std::string uri = current != nullptr ? current : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Clearing both flags arms on_painted again, so each load is reported as painted once.
      window.load_finished = false;
      window.painted = false;
      if (settings_.page_load) settings_.page_load(handle(), window.options.label, uri, PageLoad::Started);
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document: the old one's listeners went with it.
      window.listeners.clear();
      break;
    case WEBKIT_LOAD_FINISHED:
      window.load_finished = true;
      if (settings_.page_load) settings_.page_load(handle(), window.options.label, uri, PageLoad::Finished);
      // A page that does not change after loading might not be drawn again by itself, and
      // on_painted accepts only a draw that follows this point.
      gtk_widget_queue_draw(GTK_WIDGET(window.view));
      break;
    default:
      break;
  }
}

void Shell::on_painted(Window& window) {
  if (!window.load_finished || window.painted) return;
  window.painted = true;
  const char* uri = webkit_web_view_get_uri(window.view);
  log::debug(kWindowTarget, "page painted", {{"window", window.options.label}, {"uri", uri != nullptr ? uri : ""}});
}

// ------------------------------------------------------------ windows

void Shell::on_close_requested(Window& window) { tell(RunEvent::Kind::CloseRequested, window.options.label); }

// The window's address is the data of the timer and of all three sets of signals. They are cut off
// before the Window is freed, since a late signal would otherwise reach freed memory. The last
// line returns the content manager's reference held since build_window.
void Shell::forget(Window& window) {
  if (window.fullscreen_timer != 0) g_source_remove(window.fullscreen_timer);
  window.fullscreen_timer = 0;
  g_signal_handlers_disconnect_by_data(window.content, &window);
  g_signal_handlers_disconnect_by_data(window.view, &window);
  g_signal_handlers_disconnect_by_data(window.widget, &window);
  g_object_unref(window.content);
}

void Shell::on_destroyed(Window& window) {
  std::unique_ptr<Window> gone;
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == &window) {
      // The window leaves the list before anything else runs, so the count, find and the loops
      // that wait for an empty list see it as gone. The local pointer keeps it alive for the steps
      // that follow.
      gone = std::move(*it);
      windows_.erase(it);
      break;
    }
  }
  if (!gone) return;
  count_pages();
  forget(*gone);
  // Copied because the event below is sent after the Window has been freed.
  const std::string label = gone->options.label;
  // Answers still waiting for the window manager settle now.
  for (const auto& reply : gone->fullscreen_waiting) reply.resolve(nullptr);
  gone.reset();
  if (exiting_) return;
  tell(RunEvent::Kind::WindowDestroyed, label);
  // Closing the last window ends the application with code 0. This comes after the event, so a
  // handler that calls exit with a code of its own has already won, and this call then returns
  // without effect.
  if (windows_.empty()) exit(0);
}

// ------------------------------------------------------------ fullscreen

bool Shell::is_fullscreen(const Window& window) const {
  return window.covering || (window.state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void Shell::set_fullscreen(Window& window, bool on, Reply reply) {
  GtkWindow* gtk_window = GTK_WINDOW(window.widget);
  if (!wm_does_fullscreen(window.widget)) {
    // No window manager to ask: cover the monitor, and give the old place
    // back when asked.
    if (on && !window.covering) {
      // The place is saved before the move and only when not yet covering, so asking twice does
      // not overwrite it with the monitor's size. A window of 800 by 600 at 100, 50 that covers a
      // screen of 1920 by 1080 returns to exactly that size and place.
      gtk_window_get_position(gtk_window, &window.before_covering.x, &window.before_covering.y);
      gtk_window_get_size(gtk_window, &window.before_covering.width, &window.before_covering.height);
      GdkRectangle monitor{};
      GdkDisplay* display = gtk_widget_get_display(window.widget);
      GdkWindow* native = gtk_widget_get_window(window.widget);
      // A window that has not been realized has no native window yet, so the primary monitor is
      // used, and the first one if there is no primary.
      GdkMonitor* found = native != nullptr ? gdk_display_get_monitor_at_window(display, native)
                                            : gdk_display_get_primary_monitor(display);
      if (found == nullptr) found = gdk_display_get_monitor(display, 0);
      if (found != nullptr) gdk_monitor_get_geometry(found, &monitor);
      window.covering = true;
      gtk_window_move(gtk_window, monitor.x, monitor.y);
      gtk_window_resize(gtk_window, monitor.width, monitor.height);
    } else if (!on && window.covering) {
      window.covering = false;
      gtk_window_move(gtk_window, window.before_covering.x, window.before_covering.y);
      gtk_window_resize(gtk_window, window.before_covering.width, window.before_covering.height);
    }
    // There is no confirmation to wait for in this mode. covering is already up to date, so a read
    // right after sees the new value.
    reply.resolve(nullptr);
    return;
  }
  // No state change would follow a request for the state the window already has, and the reply
  // would only be answered when the timer ran out.
  if (is_fullscreen(window) == on) {
    reply.resolve(nullptr);
    return;
  }
  // Answered once the window manager has done it, so that a read right
  // after sees the new state.
  window.fullscreen_waiting.push_back(std::move(reply));
  // One timer serves all waiting replies and is not restarted. If a second request comes 400 ms
  // after the first, both are answered no later than 1000 ms after the first. The reply is queued
  // before the window manager is asked, so its confirmation finds it in the list.
  if (window.fullscreen_timer == 0) {
    window.fullscreen_timer = g_timeout_add(kFullscreenWaitMs, fullscreen_timeout, &window);
  }
  if (on) {
    gtk_window_fullscreen(gtk_window);
  } else {
    gtk_window_unfullscreen(gtk_window);
  }
}

void Shell::on_state(Window& window, GdkWindowState state) {
  const bool was = (window.state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Stored before the replies are settled, so that is_fullscreen already gives the new state when
  // the page hears back. Events that change only other bits, such as focus or maximized, leave the
  // waiting replies alone.
  window.state = state;
  if (was != ((state & GDK_WINDOW_STATE_FULLSCREEN) != 0)) settle_fullscreen(window);
}

void Shell::settle_fullscreen(Window& window) {
  // The timer must not fire for replies already given, and a later request has to be able to start
  // a new one, which it does only when the id is 0.
  if (window.fullscreen_timer != 0) g_source_remove(window.fullscreen_timer);
  window.fullscreen_timer = 0;
  auto waiting = std::move(window.fullscreen_waiting);
  window.fullscreen_waiting.clear();
  for (const auto& reply : waiting) reply.resolve(nullptr);
}

// ------------------------------------------------------------ drops

void Shell::on_drag_data(Window& window, GtkSelectionData* data) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  std::vector<std::string> list;
  for (gchar** uri = uris; *uri != nullptr; ++uri) list.emplace_back(*uri);
  g_strfreev(uris);
  auto paths = dropped_paths(list);
  // The data signal comes before the drop, so the paths wait in the window until on_drop takes
  // them. Data without usable paths does not wipe out a list received earlier.
  if (!paths.empty()) window.dropped = std::move(paths);
}

void Shell::on_drop(Window& window) {
  if (window.dropped.empty()) return;
  // Taken out of the window so that the next drop does not report the same files again.
  auto paths = std::move(window.dropped);
  window.dropped.clear();
  // The page may then ask the commands to read what the desktop dropped.
  AppHandle app = handle();
  // The paths enter the scope before the event is sent, because the page may ask for a file as
  // soon as it hears of the drop.
  for (const auto& path : paths) app.asset_scope().add_chosen(path);
  app.emit(drag_drop_event, drop_payload(paths));
}

}  // namespace detail

// Gives nothing when there is no shell, when the label is unknown, when the window has not been
// realized and so has no native window, or when the display is not X11, as under Wayland.
std::optional<unsigned long> AppHandle::native_window_id(std::string_view label) const {
  detail::Window* window = core_->shell ? core_->shell->find(label) : nullptr;
  if (window == nullptr) return std::nullopt;
  GdkWindow* native = gtk_widget_get_window(window->widget);
  if (native == nullptr || !GDK_IS_X11_WINDOW(native)) return std::nullopt;
  return static_cast<unsigned long>(gdk_x11_window_get_xid(native));
}

}  // namespace kestrun::webshell
