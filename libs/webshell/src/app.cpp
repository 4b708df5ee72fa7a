// The builder, the built application, its handle, and the crossing of work
// to the main thread.
#include "kestrun/webshell/app.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/webshell/scripts.hpp"

namespace kestrun::webshell {

namespace detail {

namespace {

// Assembles the application from collected settings and carries work from other threads to the GTK
// main thread. Builder gathers options until build() moves them into a shared Core, starts the
// Shell, runs the setup step and opens the windows, in that order. App takes the Core down when it
// ends, while AppHandles share it and may outlive the App, so their calls test for a shell before
// using it. Events pass through the Core's outbox, and the main thread delivers them in batches.
std::atomic<std::thread::id> main_thread_id{};

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // One run only: removing the source makes GLib call drop_task(), which frees the function.
  return G_SOURCE_REMOVE;
}

// Being the source's destroy notify, this also frees a task whose source is removed before it ever
// ran.
void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// build() calls this, so the thread that builds is the main thread. Until then the stored id is
// the default one, which matches no running thread, and invoke_on_main() queues its tasks.
void set_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

// On the main thread the task has finished when this returns. From another thread it is only
// queued, so the caller must not count on its effects yet, nor let it refer to its own locals.
void invoke_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  invoke_later(std::move(task));
}

// Queues even when called on the main thread, so there the task runs only after control is back in
// the loop.
void invoke_later(std::function<void()> task) {
  // An idle source of the default context always runs on the thread that
  // runs the main loop, which g_main_context_invoke does not promise while
  // the loop is not running.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), drop_task);
}

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "kestrun_webshell::window";

std::string lower_scheme(std::string_view uri) {
  std::string out;
  for (char c : uri) {
    if (c == ':') break;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- AppHandle

AppHandle::AppHandle() : core_(std::make_shared<detail::Core>(PathResolver(""))) {}

AppHandle::AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

void AppHandle::emit(std::string_view event, const wire::Value& payload) const {
  // The JSON is written on the caller's thread; only the hand-over runs on
  // the main thread.
  deliver_later(event, delivery_script(event, payload));
}

// Success means only that the event was handed on; whether a page listens to it is not told here.
kestrun::expected<void, std::string> AppHandle::emit_json(std::string_view event, std::string_view json) const {
  if (core_->closed) return kestrun::unexpected(std::string("the application has shut down"));
  if (core_->pages == 0) return kestrun::unexpected(std::string("no page is left to receive it"));
  deliver_later(event, delivery_script(event, json));
  return {};
}

void AppHandle::deliver_later(std::string_view event, std::string script) const {
  // Only the first of a batch schedules the take; the others ride with it.
  if (!core_->outbox.put(std::string(event), std::move(script))) return;
  // The task holds its own share of the Core, so it stays valid when the handle is gone before the
  // loop gets to it. Events taken after the shell is gone are dropped.
  detail::invoke_on_main([core = core_] {
    const auto events = core->outbox.take();
    if (core->shell) core->shell->deliver(events);
  });
}

StateRegistry& AppHandle::state() const { return core_->state; }

const PathResolver& AppHandle::paths() const { return core_->paths; }

AssetScope& AppHandle::asset_scope() const { return *core_->assets; }

const std::string& AppHandle::identifier() const { return core_->paths.identifier(); }

void AppHandle::run_on_main(std::function<void()> task) const { detail::invoke_on_main(std::move(task)); }

void AppHandle::exit(int code) const {
  detail::invoke_on_main([core = core_, code] {
    if (core->shell) core->shell->exit(code);
  });
}

// This and the window methods below use the shell on the calling thread, without the crossing that
// exit() makes. GTK is not thread-safe, so other threads should reach them through run_on_main().
bool AppHandle::has_window(std::string_view label) const {
  return core_->shell && core_->shell->find(label) != nullptr;
}

bool AppHandle::hide_window(std::string_view label) const {
  detail::Window* window = core_->shell ? core_->shell->find(label) : nullptr;
  if (window == nullptr) return false;
  // The widget is hidden, not destroyed, so the label is still found and raise_window() can show
  // it again.
  gtk_widget_hide(window->widget);
  // Unmapped on the display now, not at the next turn of the loop.
  gdk_display_flush(gtk_widget_get_display(window->widget));
  return true;
}

bool AppHandle::window_visible(std::string_view label) const {
  detail::Window* window = core_->shell ? core_->shell->find(label) : nullptr;
  // This reads GTK's visible flag, so a minimised window still counts as visible; an unknown label
  // gives false.
  return window != nullptr && gtk_widget_get_visible(window->widget);
}

bool AppHandle::raise_window(std::string_view label) const {
  detail::Window* window = core_->shell ? core_->shell->find(label) : nullptr;
  if (window == nullptr) return false;
  // Deiconify undoes minimising, show undoes hide_window(), and present asks for the window to
  // come to the front.
  gtk_window_deiconify(GTK_WINDOW(window->widget));
  gtk_widget_show(window->widget);
  gtk_window_present(GTK_WINDOW(window->widget));
  return true;
}

bool AppHandle::close_window(std::string_view label) const {
  detail::Window* window = core_->shell ? core_->shell->find(label) : nullptr;
  if (window == nullptr) return false;
  // Acts like the user's close button, so a handler may still refuse; true tells only that the
  // window was found.
  gtk_window_close(GTK_WINDOW(window->widget));
  return true;
}

std::size_t AppHandle::listener_count(std::string_view label, std::string_view event) const {
  detail::Window* window = core_->shell ? core_->shell->find(label) : nullptr;
  if (window == nullptr) return 0;
  std::size_t count = 0;
  for (const auto& [id, name] : window->listeners) count += name == event ? 1 : 0;
  return count;
}

std::optional<std::string> AppHandle::page_uri(std::string_view label) const {
  detail::Window* window = core_->shell ? core_->shell->find(label) : nullptr;
  if (window == nullptr) return std::nullopt;
  // The text belongs to the web view, hence the copy. It is null while no address is set, which
  // gives none just as an unknown label does.
  const char* uri = webkit_web_view_get_uri(window->view);
  return uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
}

// ---------------------------------------------------------------- Builder

struct Builder::Parts {
  std::string identifier;
  // When set, this replaces the resolver build() would make from `identifier`, and
  // AppHandle::identifier() then answers with this resolver's own.
  std::optional<PathResolver> paths;
  detail::ShellSettings shell;
  std::vector<Plugin> plugins;
  SetupStep setup;
  // The qualifier reaches the free function; unqualified, the name would find this member.
  std::string core_script = std::string(webshell::core_script());
  // Holds objects registered before a Core exists; build() moves them over.
  StateRegistry state;
};

Builder::Builder(std::string identifier) : parts_(std::make_unique<Parts>()) {
  parts_->identifier = std::move(identifier);
}
// Defaulted here, where Parts is complete, because deleting it needs its full definition.
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

// Each call adds a window. Only this and plugin() accumulate; the other setters replace what an
// earlier call gave.
Builder& Builder::window(WindowOptions options) {
  parts_->shell.windows.push_back(std::move(options));
  return *this;
}

Builder& Builder::app_scheme(std::string scheme, SchemeHandler handler) {
  parts_->shell.scheme = std::move(scheme);
  parts_->shell.scheme_handler = std::move(handler);
  return *this;
}

Builder& Builder::origin_test(OriginTest test) {
  parts_->shell.origin_test = std::move(test);
  return *this;
}

Builder& Builder::automation(bool allowed) {
  parts_->shell.automation = allowed;
  return *this;
}

Builder& Builder::test_trust(TestTrust trust) {
  parts_->shell.test_trust = std::move(trust);
  return *this;
}

Builder& Builder::permission_check(PermissionCheck check) {
  parts_->shell.permission_check = std::move(check);
  return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
  parts_->shell.command_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  parts_->shell.page_load = std::move(hook);
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  parts_->setup = std::move(step);
  return *this;
}

Builder& Builder::browser_opener(BrowserOpener opener) {
  parts_->shell.opener = std::move(opener);
  return *this;
}

Builder& Builder::core_script(std::string script) {
  parts_->core_script = std::move(script);
  return *this;
}

Builder& Builder::paths(PathResolver paths) {
  parts_->paths = std::move(paths);
  return *this;
}

StateRegistry& Builder::state() { return parts_->state; }

// Call it once, on the thread that will run the loop: it moves the collected parts out of the
// builder.
kestrun::expected<App, BuildError> Builder::build() {
  detail::set_main_thread();
  // Unlike gtk_init(), this returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    if (display == nullptr) display = std::getenv("DISPLAY");
    return kestrun::unexpected(
        BuildError{"cannot open display: " + std::string(display != nullptr ? display : "")});
  }

  auto core = std::make_shared<detail::Core>(parts_->paths ? std::move(*parts_->paths)
                                                           : PathResolver(parts_->identifier));
  core->state.absorb(parts_->state);

  detail::ShellSettings settings = std::move(parts_->shell);
  if (!settings.opener) settings.opener = open_in_system_browser;
  std::vector<std::string> script_parts;
  for (auto& plugin : parts_->plugins) {
    for (auto& [name, operation] : plugin.operations) settings.operations.emplace(name, std::move(operation));
    if (!plugin.script.empty()) script_parts.push_back(std::move(plugin.script));
  }
  // Made before the script because the same key must go into both the settings and the script the
  // pages send it from.
  settings.frame_key = new_frame_key();
  settings.document_script = document_script(parts_->core_script, script_parts, settings.frame_key);

  core->shell = std::make_unique<detail::Shell>(core, std::move(settings));
  // Made before start() so that each early return below destroys it, and ~App takes down the shell
  // and the state.
  App app(core);
  if (auto started = core->shell->start(); !started) return kestrun::unexpected(started.error());

  // Setup runs with the shell started but no window open yet, so what it registers is in place
  // before the first page loads.
  if (parts_->setup) {
    AppHandle handle(core);
    auto done = parts_->setup(handle);
    if (!done) return kestrun::unexpected(BuildError{done.error()});
  }
  core->shell->open_windows();
  return app;
}

// ---------------------------------------------------------------- App

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    App ending(std::move(core_));  // taken down as a destroyed App would be
    core_ = std::move(other.core_);
  }
  return *this;
}

App::~App() {
  if (!core_) return;
  // Set before the teardown, so a handle still held elsewhere gets an error from emit_json() from
  // here on.
  core_->closed = true;
  // The windows and web views go first, then the state, newest first.
  core_->shell.reset();
  // Cleared by hand because a remaining AppHandle keeps the Core, and its registry with it, alive.
  core_->state.clear();
}

AppHandle App::handle() const { return AppHandle(core_); }

int App::run(RunEventHandler handler) {
  // A moved-from App has a null core_ and must not be run.
  if (!core_->shell) return 0;
  return core_->shell->run(std::move(handler));
}

// ---------------------------------------------------------------- browser

bool browser_may_open(std::string_view uri) {
  // "mailto" alone gives 6 characters of 6 and is refused although the name is on the list;
  // "mailto:a" gives 6 of 8 and passes.
  const std::string scheme = lower_scheme(uri);
  if (scheme.size() == uri.size()) return false;  // no ':' at all
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void open_in_system_browser(const std::string& uri) {
  if (!browser_may_open(uri)) {
    log::warn(kTarget, "a link of this kind is not opened", {{"uri", uri}});
    return;
  }
  // Without a shell; GLib reaps the child.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  GError* error = nullptr;
  // Success means that xdg-open was started, not that a browser showed the address.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    log::warn(kTarget, "the desktop's browser could not be started",
              {{"uri", uri}, {"error", error != nullptr ? error->message : "unknown"}});
    if (error != nullptr) g_error_free(error);
  }
}

}  // namespace kestrun::webshell
