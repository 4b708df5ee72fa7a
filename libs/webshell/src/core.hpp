// Inside the shell: the core that handles share, the main-thread shell with
// its windows and web views, and the way work crosses to the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/webshell/app.hpp"
#include "kestrun/webshell/asset.hpp"
#include "kestrun/webshell/test_trust.hpp"

namespace kestrun::webshell::detail {

class Shell;
struct Core;

// Marks the calling thread as the one GTK runs on.
void set_main_thread();
bool on_main_thread();
// Runs `task` on the main thread: at once when called there, otherwise from
// the main loop soon.
void invoke_on_main(std::function<void()> task);
// Runs `task` from the main loop, after what is running now.
void invoke_later(std::function<void()> task);

struct ShellSettings {
  std::vector<WindowOptions> windows;
  std::string scheme;
  SchemeHandler scheme_handler;
  OriginTest origin_test;
  PermissionCheck permission_check;
  CommandHandler command_handler;
  PageLoadHook page_load;
  std::map<std::string, OperationHandler, std::less<>> operations;
  std::string document_script;
  // What the top frame's wrapper sends with every call (document_script holds it).
  std::string frame_key;
  BrowserOpener opener;
  // The web view accepts WebKit's automation session (WebDriver), for tests.
  bool automation = false;
  // The tests' certificate authority, whose loopback peers the web view may trust.
  std::optional<TestTrust> test_trust;
};

// One window, its web view and what the shell keeps of its page.
struct Window {
  Shell* shell = nullptr;
  WindowOptions options;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Listeners the page holds, by the id the shell gave; reset with each
  // new document.
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::string> listeners;
  GdkWindowState state = static_cast<GdkWindowState>(0);
  // Set when there is no window manager to make the window fullscreen, so
  // the shell covers the monitor itself.
  bool covering = false;
  GdkRectangle before_covering{};
  std::vector<Reply> fullscreen_waiting;
  guint fullscreen_timer = 0;
  std::vector<std::string> dropped;
  bool load_finished = false;
  bool painted = false;
};

class Shell {
 public:
  Shell(std::weak_ptr<Core> core, ShellSettings settings);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The web context with its data manager and the application scheme.
  kestrun::expected<void, BuildError> start();
  void open_windows();
  int run(RunEventHandler handler);
  void exit(int code);

  Window* find(std::string_view label);
  AppHandle handle() const;
  // One script evaluation per listening page for the whole batch.
  void deliver(std::span<const EventOutbox::Pending> events);
  bool page_is_local(const Window& window) const;

  // Shell operations of the core wrapper.
  void set_fullscreen(Window& window, bool on, Reply reply);
  bool is_fullscreen(const Window& window) const;

  // Signal handlers.
  void on_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  bool on_policy(Window& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_new_window(WebKitNavigationAction* action);
  void on_load(Window& window, WebKitLoadEvent event);
  void on_close_requested(Window& window);
  void on_destroyed(Window& window);
  void on_state(Window& window, GdkWindowState state);
  void on_painted(Window& window);
  void on_drag_data(Window& window, GtkSelectionData* data);
  void on_drop(Window& window);
  WebKitWebView* on_automation_view();

 private:
  void tell(RunEvent::Kind kind, std::string label = {});
  void dispatch(Window& window, Call& call, bool local);
  void add_builtin_operations();
  void settle_fullscreen(Window& window);
  void send_to_browser(const std::string& uri);
  WebKitWebContext* context_for(const WindowOptions& options);
  void register_scheme(WebKitWebContext* context);
  void register_asset_scheme(WebKitWebContext* context);
  void trust_test_certificates();
  void build_window(const WindowOptions& options);
  void forget(Window& window);
  void count_pages();

  std::weak_ptr<Core> core_;
  ShellSettings settings_;
  WebKitWebsiteDataManager* data_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebContext* ephemeral_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  RunEventHandler handler_;
  bool exiting_ = false;
  bool looping_ = false;
  int exit_code_ = 0;
};

// What every handle of one application shares.
struct Core {
  explicit Core(PathResolver resolver) : paths(std::move(resolver)) {}
  PathResolver paths;
  StateRegistry state;
  // Shared with the asset scheme's worker threads.
  std::shared_ptr<AssetScope> assets = std::make_shared<AssetScope>();
  // Touched on the main thread only.
  std::unique_ptr<Shell> shell;
  // What an emit on any thread can tell of the main thread's shell: whether
  // the application has shut down, and how many windows hold a page.
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> pages{0};
  // Emitted events the main thread has yet to take.
  EventOutbox outbox;
};

}  // namespace kestrun::webshell::detail
