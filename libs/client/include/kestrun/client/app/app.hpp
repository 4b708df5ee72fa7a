// The process entry and the application's run: the choice between the
// application and the bake tool, logging, the window shell built from the
// generated context (page-load hook, page-lost flag, file dialog, the video
// host in the policies, the updater flag, setup and the command handler)
// and the event loop that ends the process.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/app/context.hpp"
#include "kestrun/client/app/csp.hpp"
#include "kestrun/client/app/embedded.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// ------------------------------------------------------------ process entry

inline constexpr std::string_view footage_bake_word = "footage-bake";
inline constexpr std::string_view version_word = "--version";

struct ModeChoice {
  bool footage_bake = false;
  std::vector<std::string> bake_args;  // the arguments after the mode word
  // "--version" alone: the version is printed and nothing starts, so that
  // an installer or a packaging check can ask without a display.
  bool version = false;
};

// Only an exact first argument "footage-bake" chooses the bake tool, and
// only "--version" as the one argument the version; the application takes
// no arguments at all.
ModeChoice choose_mode(std::span<const std::string> args);

// What "--version" prints: the program's name and version, one line.
std::string version_line();

struct EntryPoints {
  // The bake tool: its arguments in, the process status out.
  std::function<int(std::vector<std::string>)> footage_bake_main;
  // The application; the status if it ever comes back.
  std::function<int()> application;
};

// The process entry over the arguments without the program name; the
// version goes to standard output.
int client_main(std::vector<std::string> args, const EntryPoints& entry);
// With SIGPIPE ignored for the whole process first.
int client_main(int argc, char** argv, const EntryPoints& entry);

// ------------------------------------------------------------ the run

// Managed state: the page lost a running ride to a reload. Registered
// false; the page reads and clears it.
struct PageLost {
  std::atomic<bool> lost{false};
};

// The setup step, given the updater-enabled flag.
using SetupStep = std::function<kestrun::expected<void, std::string>(webshell::AppHandle&, bool updater_enabled)>;
// Spawned for every page load that starts.
using PageReloadTask = std::function<asio::awaitable<void>(webshell::AppHandle)>;

// The page-load hook's task over the application's managed states: a ride
// that was running ends and is recorded, an upload pass starts and the page
// is marked lost.
asio::awaitable<void> page_reload_task(webshell::AppHandle app);

struct RunParts {
  const FileTable* files = nullptr;
  SetupStep setup;
  webshell::CommandHandler command_handler;
  PageReloadTask page_reload_task;
  // How long the exit waits for the usage-analytics sender, at most.
  std::chrono::milliseconds exit_drain_limit{1000};
};

// The policy with the video host's origin added to connect-src and then
// media-src; unchanged when the host gives no origin (video_host_origin).
Policy add_video_host_to_csp(Policy policy, std::string_view host);
// The same for a policy in header syntax ("a b; c d").
std::string add_video_host_to_csp(std::string_view policy, std::string_view host);

// True only with APPIMAGE present (any value, an empty one too: `appimage`
// is its value, none when unset) and an "updater" entry in the plugin
// settings.
bool updater_enabled(std::optional<std::string_view> appimage, const wire::Value& plugins);

// The test setting that lets a WebDriver drive the window.
inline constexpr std::string_view AUTOMATION_VARIABLE = "KESTRUN_TEST_AUTOMATION";
// On only for the value "1": anything else, unset included, keeps it off.
bool automation_allowed(const char* value);

// The page-load hook: a started load stops the route preview and spawns the
// reload task with the application's handle; a finished one does nothing.
void on_page_load(const webshell::AppHandle& app, webshell::PageLoad load,
                  const std::function<void(const webshell::AppHandle&)>& spawn_reload_task);

// The window shell's settings for a configured window.
webshell::WindowOptions window_options(const WindowConfig& window, std::span<const std::uint8_t> icon_rgba);

// Steps 2 to 11 of the run over a made context: the shell, built, with
// setup run. The error is the build's text.
kestrun::expected<webshell::App, std::string> build_application(AppContext& context, RunParts parts);

// The whole run: logging, the context on its own 8 MiB thread, the build and
// the event loop. Failures before the loop end the process with status 101
// and their text on standard error; the loop's end ends it with its code.
[[noreturn]] void run(RunParts parts);

}  // namespace kestrun::client
