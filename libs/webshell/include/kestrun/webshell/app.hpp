// The window shell: a builder that takes the application scheme's server,
// the origin test, the permission check, the command handler, plugins and
// the setup step; the built application with its windows and web views; the
// handle that commands and tasks use from any thread; and the run loop with
// its run-event handler.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/webshell/asset.hpp"
#include "kestrun/webshell/call.hpp"
#include "kestrun/webshell/events.hpp"
#include "kestrun/webshell/paths.hpp"
#include "kestrun/webshell/state.hpp"
#include "kestrun/webshell/test_trust.hpp"
#include "kestrun/webshell/window.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::webshell {

namespace detail {
struct Core;
}

enum class PageLoad { Started, Finished };

// What happens in the application's life, told to the run-event handler on
// the main thread.
struct RunEvent {
  enum class Kind {
    Ready,            // the loop is about to run
    CloseRequested,   // a window was asked to close; it closes after the handler
    WindowDestroyed,  // a window is gone
    Exit,             // the application ends; the loop stops after the handler
  };
  Kind kind = Kind::Ready;
  std::string label;  // the window, for the window events
};

// A request of the application scheme answered.
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request for `uri`. Runs on worker threads, so it must be safe to
// call from several at once.
using SchemeHandler = std::function<SchemeResponse(std::string_view uri)>;
// Whether a page address belongs to the application: only such a page may
// call commands, and the web view stays on such pages.
using OriginTest = std::function<bool(std::string_view uri)>;
// The refusal text of a shell operation, or none when it may run.
using PermissionCheck = std::function<std::optional<std::string>(
    std::string_view operation, bool page_is_local, std::string_view window_label)>;
// Shows an address in the desktop's browser.
using BrowserOpener = std::function<void(const std::string& uri)>;

class AppHandle;

// Takes a command call and answers it through its reply, now or later; false
// when it knows no such command (the shell then answers "not found").
using CommandHandler = std::function<bool(const AppHandle&, Call&)>;
// Runs one shell operation that its permission allowed.
using OperationHandler = std::function<void(const AppHandle&, Call&)>;
using PageLoadHook =
    std::function<void(const AppHandle&, const std::string& window, const std::string& uri, PageLoad)>;
// Runs once while the application is built, on the main thread, before any
// window exists. An error fails the build.
using SetupStep = std::function<kestrun::expected<void, std::string>(AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

// Shell operations and a part of the page's script interface that come
// together (the file dialog).
struct Plugin {
  std::string name;
  std::vector<std::pair<std::string, OperationHandler>> operations;
  std::string script;  // statements run after the core wrapper's
};

// A cheap, copyable handle to the running application. emit, run_on_main,
// exit and state are safe from any thread; the window calls belong to the
// main thread. A default-made handle belongs to no application: it has its
// own empty state, and emits go nowhere.
class AppHandle final : public EventSink {
 public:
  AppHandle();
  explicit AppHandle(std::shared_ptr<detail::Core> core);

  // JSON to the listeners of `event` in every application page.
  void emit(std::string_view event, const wire::Value& payload) const override;
  // The same for a payload its writer already wrote as JSON text: it goes as
  // it is. Refused once the application has shut down or no window holds a
  // page ("the application has shut down", "no page is left to receive it").
  kestrun::expected<void, std::string> emit_json(std::string_view event, std::string_view json) const;

  StateRegistry& state() const;
  const PathResolver& paths() const;
  // The local files the page may read through the "asset" scheme.
  AssetScope& asset_scope() const;
  const std::string& identifier() const;

  // Runs `task` on the main thread: now when called there, else soon.
  void run_on_main(std::function<void()> task) const;
  // Ends the application: Exit is told, the windows go, the loop stops.
  void exit(int code = 0) const;
  // Starts the AppImage that APPIMAGE names in this process's place (same
  // pid, this process's arguments). Comes back only when it could not, with
  // why. Any thread.
  std::string restart() const;

  // Main thread only.
  bool has_window(std::string_view label) const;
  bool hide_window(std::string_view label) const;
  bool window_visible(std::string_view label) const;
  // Un-minimises the window, shows it and gives it the focus.
  bool raise_window(std::string_view label) const;
  // Asks the window to close, as its close button does.
  bool close_window(std::string_view label) const;
  // Listeners the window's page holds for `event`.
  std::size_t listener_count(std::string_view label, std::string_view event) const;
  // The address the window's web view shows.
  std::optional<std::string> page_uri(std::string_view label) const;
  // The X11 window id of the window, for tests that look at it from outside.
  std::optional<unsigned long> native_window_id(std::string_view label) const;

  bool operator==(const AppHandle& other) const { return core_ == other.core_; }
  // For the shell's own plugins.
  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  void deliver_later(std::string_view event, std::string script) const;

  std::shared_ptr<detail::Core> core_;
};

struct BuildError {
  std::string message;
  std::string text() const { return message; }
};

class App;

class Builder {
 public:
  // `identifier` is the reverse-domain application identifier; it names the
  // data and cache folders.
  explicit Builder(std::string identifier);
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& window(WindowOptions options);
  // The scheme the application's pages come from ("dovozudi"), registered as
  // secure and CORS-enabled. Beside it the shell registers "asset", which
  // serves the files of the handle's asset scope to that origin.
  Builder& app_scheme(std::string scheme, SchemeHandler handler);
  Builder& origin_test(OriginTest test);
  // Lets a WebDriver (WebKit's automation session) drive the first window;
  // for tests only.
  Builder& automation(bool allowed);
  // Lets the web view trust the tests' certificate authority: at start the
  // certificates of the trust's loopback origins are read, and each one
  // that verifies against its CA file is allowed for its host. For tests
  // only; without it the web view trusts what WebKit trusts.
  Builder& test_trust(TestTrust trust);
  Builder& permission_check(PermissionCheck check);
  Builder& command_handler(CommandHandler handler);
  Builder& on_page_load(PageLoadHook hook);
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupStep step);
  // Where links that ask for a new window go; xdg-open by default.
  Builder& browser_opener(BrowserOpener opener);
  // The core wrapper (core_script() by default).
  Builder& core_script(std::string script);
  Builder& paths(PathResolver paths);
  // State registered before the build; setup may add more.
  StateRegistry& state();

  // Starts GTK, makes the web context with its persistent data in the data
  // and cache folders, runs setup, then makes the windows. Needs the
  // process's main thread.
  kestrun::expected<App, BuildError> build();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  // Closes what is left and drops the managed state, newest first.
  ~App();

  AppHandle handle() const;
  // Runs the event loop on this (the main) thread until the application
  // exits, telling `handler` every run event; gives the exit code.
  int run(RunEventHandler handler = {});

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

// Opens the address with xdg-open when it is http, https or mailto; other
// schemes are refused (logged) so that no page can start local programs.
void open_in_system_browser(const std::string& uri);
// Whether an address may go to the desktop's browser.
bool browser_may_open(std::string_view uri);

}  // namespace kestrun::webshell
