// The process entry, the run and the window shell built from the context.
#include "kestrun/client/app/app.hpp"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "kestrun/client/app/awake.hpp"
#include "kestrun/client/app/origin.hpp"
#include "kestrun/client/route_editor/preview.hpp"
#include "kestrun/client/app/page_server.hpp"
#include "kestrun/client/app/permissions.hpp"
#include "kestrun/client/worlds/video_host.hpp"
#include "kestrun/client/online/social_feed.hpp"
#include "kestrun/client/app/upload_hook.hpp"
#include "kestrun/client/session/ride_end.hpp"
#include "kestrun/client/session/ride_events.hpp"
#include "kestrun/runtime/file_io.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/runtime/test_settings.hpp"
#include "kestrun/transport/tls.hpp"
#include "kestrun/version.hpp"
#include "kestrun/webshell/dialog.hpp"
#include "kestrun/webshell/glib_log.hpp"
#include "kestrun/webshell/scripts.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kApplicationTarget = "kestrun_client::app";
constexpr std::array<std::string_view, 2> kVideoDirectives = {"connect-src", "media-src"};

// The address a window loads: the page of the application's origin, or a
// full address as it is.
std::string page_address(std::string_view page) {
  if (page.find("://") != std::string_view::npos) return std::string(page);
  std::string address(app_origin);
  address += '/';
  address += page.starts_with('/') ? page.substr(1) : page;
  return address;
}

[[noreturn]] void end_start(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(101);
}

// SIGINT and SIGTERM end the application as closing its window does, so
// that a running ride is recorded first. The handler only writes a byte;
// a thread of its own turns it into the exit.
int exit_signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  const char byte = 1;
  const int saved = errno;
  (void)!::write(exit_signal_pipe[1], &byte, 1);
  errno = saved;
}

void watch_exit_signals(webshell::AppHandle app) {
  if (::pipe2(exit_signal_pipe, O_CLOEXEC) != 0) {
    log::warn(kApplicationTarget, "SIGINT and SIGTERM will end the application at once", {{"err", std::strerror(errno)}});
    return;
  }
  std::thread([app = std::move(app)] {
    char byte = 0;
    // Any end of the wait, a byte, the pipe's end or an error, ends the application.
    (void)runtime::read_full(exit_signal_pipe[0], {&byte, 1});
    log::info(kApplicationTarget, "asked to end by a signal");
    app.exit(0);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Before the exit drains the analytics: a running ride is ended and
// recorded, within a bound, and the social feed's pollers are stopped.
webshell::RunEventHandler with_ride_end_on_exit(webshell::RunEventHandler inner) {
  return [inner = std::move(inner)](const webshell::AppHandle& app, const webshell::RunEvent& event) {
    if (event.kind == webshell::RunEvent::Kind::Exit) {
      if (auto* ride = app.state().try_get<RideSessionState>()) {
        std::function<void(std::optional<OwnRide>)> presence;
        if (auto* feed = app.state().try_get<SocialFeed>()) {
          presence = [feed](std::optional<OwnRide> place) { feed->set_presence(std::move(place)); };
        }
        runtime::Runtime& rt = runtime::Runtime::shared();
        (void)end_ride_before_exit(*ride, rt.clock(), rt.executor(), presence, RIDE_END_ON_EXIT_LIMIT);
      }
      // A poller thread left running would outlive the runtime it uses.
      if (auto* feed = app.state().try_get<SocialFeed>()) {
        if (!feed->stop_and_wait(SOCIAL_STOP_ON_EXIT_LIMIT)) {
          log::warn(kApplicationTarget, "a social feed poller was still running at the end");
        }
      }
    }
    if (inner) inner(app, event);
  };
}

}  // namespace

// ------------------------------------------------------------ process entry

ModeChoice choose_mode(std::span<const std::string> args) {
  if (args.size() == 1 && args.front() == version_word) {
    ModeChoice choice;
    choice.version = true;
    return choice;
  }
  if (args.empty() || args.front() != footage_bake_word) return {};
  return ModeChoice{true, std::vector<std::string>(args.begin() + 1, args.end())};
}

std::string version_line() { return "dovozudi " + std::string(kestrun::version) + "\n"; }

int client_main(std::vector<std::string> args, const EntryPoints& entry) {
  ModeChoice choice = choose_mode(args);
  args.clear();  // the application never reads them
  if (choice.version) {
    const std::string line = version_line();
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    return written ? 0 : 1;
  }
  if (choice.footage_bake) return entry.footage_bake_main(std::move(choice.bake_args));
  return entry.application();
}

int client_main(int argc, char** argv, const EntryPoints& entry) {
  // A write to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return client_main(std::move(args), entry);
}

// ------------------------------------------------------------ policies

Policy add_video_host_to_csp(Policy policy, std::string_view host) {
  auto origin = video_host_origin(host);
  if (!origin) return policy;
  for (auto directive : kVideoDirectives) {
    auto it = policy.find(directive);
    if (it == policy.end()) it = policy.emplace(std::string(directive), "'self'").first;
    it->second += ' ';
    it->second += *origin;
  }
  return policy;
}

std::string add_video_host_to_csp(std::string_view policy, std::string_view host) {
  auto origin = video_host_origin(host);
  if (!origin) return std::string(policy);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto end = policy.find(';', start);
    pieces.emplace_back(trim_unicode_space(policy.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (auto directive : kVideoDirectives) {
    bool found = false;
    for (auto& piece : pieces) {
      const std::string_view name = std::string_view(piece).substr(0, piece.find(' '));
      if (name != directive) continue;
      piece += ' ';
      piece += *origin;
      found = true;
      break;
    }
    if (!found) pieces.push_back(std::string(directive) + " 'self' " + *origin);
  }
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += pieces[i];
  }
  return joined;
}

bool automation_allowed(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

bool updater_enabled(std::optional<std::string_view> appimage, const wire::Value& plugins) {
  return appimage.has_value() && plugins.is_object() && plugins.find("updater") != nullptr;
}

// ------------------------------------------------------------ the shell

void on_page_load(const webshell::AppHandle& app, webshell::PageLoad load,
                  const std::function<void(const webshell::AppHandle&)>& spawn_reload_task) {
  if (load != webshell::PageLoad::Started) return;
  // A new page has no preview view: the preview's snapshots would go on
  // and mix into a ride.
  stop_application_preview(app);
  spawn_reload_task(app);
}

webshell::WindowOptions window_options(const WindowConfig& window, std::span<const std::uint8_t> icon_rgba) {
  webshell::WindowOptions options;
  options.label = window.label;
  options.url = page_address(window.page);
  options.title = window.title;
  options.size = window.size;
  options.min_size = window.min_size;
  options.max_size = window.max_size;
  options.position = window.position;
  options.center = window.center;
  options.resizable = window.resizable;
  options.decorations = window.decorations;
  options.transparent = window.transparent;
  options.background = window.background_color;
  if (icon_rgba.size() == window_icon_bytes) {
    options.icon = webshell::Icon{static_cast<int>(window_icon_side), static_cast<int>(window_icon_side),
                               std::vector<std::uint8_t>(icon_rgba.begin(), icon_rgba.end())};
  }
  options.fullscreen = window.fullscreen;
  options.maximized = window.maximized;
  options.visible = window.visible;
  options.focus = window.focus;
  options.always_on_top = window.always_on_top;
  options.skip_taskbar = window.skip_taskbar;
  options.drag_drop = window.drag_drop_enabled;
  options.javascript = window.javascript_enabled;
  options.devtools = window.devtools.value_or(false);
  options.incognito = window.incognito;
  options.user_agent = window.user_agent;
  options.proxy_url = window.proxy_url;
  return options;
}

kestrun::expected<webshell::App, std::string> build_application(AppContext& context, RunParts parts) {
  webshell::Builder builder(context.config.identifier);
  builder.on_page_load([task = parts.page_reload_task](const webshell::AppHandle& app, const std::string&,
                                                       const std::string&, webshell::PageLoad load) {
    on_page_load(app, load, [&task](const webshell::AppHandle& handle) {
      // Detached: nothing waits for it, and it decides for itself whether
      // a ride was running.
      if (task) runtime::Runtime::shared().spawn(task(handle)).detach();
    });
  });
  builder.state().emplace<PageLost>();
  builder.plugin(webshell::dialog_plugin());

  const std::string host = video_host();
  auto& security = context.config.security;
  security.policy = add_video_host_to_csp(std::move(security.policy), host);
  security.development_policy = add_video_host_to_csp(std::move(security.development_policy), host);

  // The self-update plugin comes with the updater; the flag already goes
  // to setup.
  const char* appimage = std::getenv("APPIMAGE");
  const bool updater = updater_enabled(appimage != nullptr ? std::optional<std::string_view>(appimage) : std::nullopt,
                                       context.config.plugins);
  builder.setup([setup = std::move(parts.setup), updater](webshell::AppHandle& app) -> kestrun::expected<void, std::string> {
    if (!setup) return {};
    return setup(app, updater);
  });
  builder.command_handler(std::move(parts.command_handler));

  context.wrappers.core = std::string(webshell::core_script());
  context.wrappers.dialog = std::string(webshell::dialog_script());
  builder.core_script(context.wrappers.core);
  static const FileTable no_files{};
  const FileTable& files = context.files != nullptr ? *context.files : no_files;
  builder.app_scheme(std::string(app_scheme), [&files, policy = security.policy](std::string_view uri) {
    AppResponse response = serve_app_request(files, policy, uri);
    return webshell::SchemeResponse{response.status, std::move(response.headers), std::move(response.body)};
  });
  builder.origin_test([](std::string_view uri) { return is_app_origin(uri, PageSource::Embedded); });
  builder.automation(automation_allowed(runtime::test_setting(AUTOMATION_VARIABLE)));
  // The page fetches the video host itself, so the tests' certificate
  // authority must reach the web view too; the shell allows only what
  // verifies against it, and only on loopback.
  const char* test_ca = runtime::test_setting(transport::TEST_CA_FILE_VARIABLE);
  if (test_ca != nullptr && *test_ca != '\0') builder.test_trust(webshell::TestTrust{test_ca, {host}});
  builder.permission_check([table = context.permissions](std::string_view operation, bool local,
                                                         std::string_view window) -> std::optional<std::string> {
    auto decided = decide_shell_call(table, operation, local, window);
    if (decided) return std::nullopt;
    return decided.error().text();
  });
  for (const auto& window : context.config.windows) {
    if (window.create) builder.window(window_options(window, context.icon));
  }

  auto app = builder.build();
  if (!app) return kestrun::unexpected(app.error().text());
  return std::move(*app);
}

void run(RunParts parts) {
  // A logger already installed is kept.
  log::init();
  webshell::route_glib_log();

  static const FileTable no_files{};
  auto context = run_context_thread(parts.files != nullptr ? *parts.files : no_files);
  if (!context) {
    const ContextError& error = context.error();
    if (error.kind == ContextError::Kind::ThreadFailed) end_start(error.text() + ": " + error.detail);
    std::fprintf(stderr, "%s\n", error.text().c_str());
    end_start("the generated application context could not be created");
  }

  const auto drain_limit = parts.exit_drain_limit;
  auto app = build_application(*context, std::move(parts));
  if (!app) end_start("error while building the kestrun application: " + app.error());
  watch_exit_signals(app->handle());
  const int code = app->run(with_ride_end_on_exit(run_event_handler(drain_limit)));
  // The managed state goes now (the keep-awake request with it).
  { webshell::App ending = std::move(*app); }
  std::fflush(stdout);
  std::fflush(stderr);
  // Without static destructors: a background sender that could not drain
  // may still be running on its thread.
  std::_Exit(code);
}

asio::awaitable<void> page_reload_task(webshell::AppHandle app) {
  auto* state = app.state().try_get<RideSessionState>();
  auto* lost = app.state().try_get<PageLost>();
  auto ending = end_ride_on_reload(state, lost != nullptr ? &lost->lost : nullptr, runtime::Runtime::shared().clock(),
                                   [app] { kick_application_upload(app); });
  co_await std::move(ending);
}

}  // namespace kestrun::client
