// The application's window shell as the client builds it, in this process:
// the generated context over a test file table, the page server with its
// policy, the real permission table, a test command handler, the page-load
// hook's task, and the run-event handler's close and exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app_support.hpp"
#include "kestrun/client/app/app.hpp"
#include "kestrun/client/app/asset_scope.hpp"
#include "kestrun/client/app/awake.hpp"
#include "kestrun/client/app/context.hpp"
#include "kestrun/client/app/upload_hook.hpp"
#include "kestrun/client/commands/dispatch.hpp"
#include "kestrun/client/online/footfall.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/testing/xvfb.hpp"
#include "kestrun/webshell/asset.hpp"
#include "kestrun/wire/write.hpp"

// GTK and WebKit keep what they made until the process ends.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kestrun::apptest {
namespace {

using ::testing::HasSubstr;

// One display and one session bus for this process, before GTK starts.
class Display : public ::testing::Environment {
 public:
  // Both servers start first because DISPLAY and DBUS_SESSION_BUS_ADDRESS take their values from
  // them. Forcing the x11 backend and removing WAYLAND_DISPLAY keeps GTK off a desktop session
  // that may be running. The video host set here is the one the first test looks for in the
  // policies.
  void SetUp() override {
    xvfb = std::make_unique<testing::XvfbSession>(1600, 1000);
    bus = std::make_unique<testing::DbusBus>();
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("APPIMAGE");
    ::setenv("KESTRUN_VIDEO_HOST", "https://video.test:8443", 1);
  }
  // Static, so tests reach the display without the environment object: the closing test reads its
  // name and environment. With no TearDown, both servers last until the process ends its statics.
  static inline std::unique_ptr<testing::XvfbSession> xvfb;
  static inline std::unique_ptr<testing::DbusBus> bus;
};

::testing::Environment* const display = ::testing::AddGlobalTestEnvironment(new Display);

// The page: a scenario that reports to the test through the bridge.
client::BuiltTable pages(const std::string& scenario) {
  // `outcome` turns a refused call into data, `{ err }`, so the scenario goes on to its next step.
  // An undefined result becomes `{ ok: null }`.
  std::string script = R"js(
const shell = window.__dovozudiShell;
const outcome = (promise) =>
  Promise.resolve().then(() => promise).then((value) => ({ ok: value ?? null }), (error) => ({ err: error }));
const report = (what, value) => shell.invoke('report', [{ what, value }]);
(async () => {
)js";
  // The scenario lands inside an async function, which is why it may use `await` at its top level.
  script += scenario;
  // An error that escapes the scenario is stored under `failure`. The leading newline keeps this
  // closing text apart from the scenario's last line.
  script += "\n})().catch((error) => report('failure', String(error)));\n";
  return client::BuiltTable::from_files(
      {{"/index.html", "<!doctype html><html><head><meta charset=utf-8><title>Dovozudi</title></head>"
                       "<body><script src=\"/assets/scenario.js\"></script></body></html>"},
       {"/assets/scenario.js", script}});
}

// A sender that cannot drain; it looks at the window when the exit asks.
class StuckSender final : public client::DrainOnExit {
 public:
  std::function<void()> on_wait;
  bool idle() const override { return false; }
  // Returns at once instead of sleeping, so the test checks the allowed time without spending it.
  // The remaining time is taken before `on_wait` runs, since looking at the window takes time and
  // would shrink the figure.
  void wait_idle_until(std::chrono::steady_clock::time_point deadline) override {
    limit = deadline - std::chrono::steady_clock::now();
    if (on_wait) on_wait();
  }
  // Zero until the exit asks, so the lower bound in the closing test also fails if nobody waited.
  std::chrono::steady_clock::duration limit{};
};

// Each test makes a page with `pages`, a context and run parts, builds the application and runs it
// to its exit. The page's reports are collected by the command handler during the run and read
// with `report` afterwards. GoogleTest creates a new fixture per test, so no report carries over.
class AppShell : public ::testing::Test {
 protected:
  testing::TempDir home{"kestrun-appshell"};
  // Guards `reports`, which the command handler writes and `report` reads.
  std::mutex mutex;
  std::map<std::string, std::string> reports;
  std::atomic<int> reloads = 0;
  // Empty until the default setup has run. An empty optional does not equal false, so comparing it
  // with false also proves that setup was called.
  std::optional<bool> updater_flag;

  // `more` sees the commands that are not `report`. The lambdas hold `this`, so the application
  // must not outlive the fixture. A test that assigns its own `setup` afterwards loses the checks
  // made in this one.
  client::RunParts parts(std::function<bool(const webshell::AppHandle&, webshell::Call&)> more = {}) {
    client::RunParts run;
    run.setup = [this](webshell::AppHandle& app, bool updater) -> kestrun::expected<void, std::string> {
      updater_flag = updater;
      EXPECT_TRUE(app.state().has<client::PageLost>());
      EXPECT_FALSE(app.state().get<client::PageLost>().lost.load());
      return {};
    };
    run.command_handler = [this, more](const webshell::AppHandle& app, webshell::Call& call) {
      if (call.name == "report") {
        const auto& args = std::get<wire::Value>(call.payload);
        // Held to the end of this branch, through the reply and the exit. The mutex is not
        // recursive, so nothing they call directly may use `report`.
        std::lock_guard lock(mutex);
        // Values are kept as JSON text, so a string keeps its quotes while the number 200 is
        // stored as `200`. A missing `value` is stored as `null`, and a repeated name replaces the
        // earlier entry.
        reports[args.find("what")->as_string()] =
            args.find("value") != nullptr ? wire::to_json_text(*args.find("value")) : "null";
        call.reply.resolve(nullptr);
        // Reporting `done` ends the run with code 0, so it has to be a scenario's last step.
        if (args.find("what")->as_string() == "done") app.exit(0);
        return true;
      }
      // An empty function would throw if called, hence the test before it. False means nobody took
      // the command, and the page then gets "not found", as `nope` does.
      return more && more(app, call);
    };
    // A coroutine lambda reaches its captures through the closure, so the stored function must
    // still exist when the task starts to run.
    run.page_reload_task = [this](webshell::AppHandle) -> asio::awaitable<void> {
      reloads += 1;
      co_return;
    };
    return run;
  }

  client::AppContext context(const client::FileTable& files) {
    auto made = client::generate_context(files);
    EXPECT_TRUE(made.has_value());
    client::AppContext context = std::move(*made);
    // Folders of this test, not of the machine.
    std::filesystem::create_directories(home / "data");
    std::filesystem::create_directories(home / "cache");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    // A smaller window, so that the whole of it fits the test display.
    context.config.windows.front().size = {1000, 700};
    return context;
  }

  // A name that was never reported gives an empty string, which differs from a reported null,
  // stored as `null`.
  std::string report(const std::string& what) {
    std::lock_guard lock(mutex);
    auto found = reports.find(what);
    return found == reports.end() ? "" : found->second;
  }
};

TEST_F(AppShell, TheApplicationsPageCallsThroughThePermissionTable) {
  auto table = pages(R"js(
    await report('unknown', await outcome(shell.invoke('nope', [])));
    await report('fullscreen', await outcome(shell.window.setFullscreen(true).then(() => shell.window.isFullscreen())));
    await shell.window.setFullscreen(false);
    await report('resize', await outcome(shell.invoke('window.set_size', [{ width: 1, height: 1 }])));
    await report('save', await outcome(shell.invoke('dialog.save', [{}])));
    await report('updater', await outcome(shell.invoke('updater.check', [])));
    await report('menu', await outcome(shell.invoke('menu.new', [])));
    await report('dialog', typeof shell.dialog?.open);
    await report('done', true);
  )js");
  auto ctx = context(table.table());
  auto app = client::build_application(ctx, parts());
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->run(client::run_event_handler()), 0);

  // The two refusals differ: "not found" means no handler took the name, while "not allowed by
  // ACL" means the permission table stopped the call.
  EXPECT_EQ(report("unknown"), R"({"err":"Command nope not found"})");
  EXPECT_EQ(report("fullscreen"), R"({"ok":true})");
  EXPECT_EQ(report("resize"), R"({"err":"Command window.set_size not allowed by ACL"})");
  EXPECT_EQ(report("save"), R"({"err":"Command dialog.save not allowed by ACL"})");
  EXPECT_EQ(report("updater"), R"({"err":"Command updater.check not allowed by ACL"})");
  // Granted by the table, but this shell has no menus.
  EXPECT_EQ(report("menu"), R"({"err":"Command menu.new not found"})");
  EXPECT_EQ(report("dialog"), R"("function")");
  EXPECT_EQ(updater_flag, false);
  // At least one, not exactly one, because the hook may run for more than one page load.
  EXPECT_GE(reloads.load(), 1) << "the page-load hook spawns the reload task";
  // The video host's origin joined both policies.
  EXPECT_THAT(ctx.config.security.policy.at("connect-src"), HasSubstr("https://video.test:8443"));
  EXPECT_THAT(ctx.config.security.policy.at("media-src"), HasSubstr("https://video.test:8443"));
  EXPECT_THAT(ctx.config.security.development_policy.at("media-src"), HasSubstr("https://video.test:8443"));
}

TEST_F(AppShell, ThePagesCallsReachTheCommandDispatcher) {
  auto table = pages(R"js(
    await report('signals', await outcome(shell.invoke('machine_signals', [])));
    await report('sharing', await outcome(shell.invoke('footfall_sharing', [])));
    await report('bad_sharing', await outcome(shell.invoke('set_footfall_sharing', [{ on: 'yes' }])));
    await report('unknown', await outcome(shell.invoke('machine_signal', [])));
    await report('done', true);
  )js");
  auto ctx = context(table.table());
  // 16777216 kB divided by 1024 twice is 16, the `memory_gb` expected below.
  home.write("meminfo", "MemTotal:       16777216 kB\n");
  // A machine with a render node and no software switch, whatever this one has.
  home.write("dri/renderD128", "");
  // Hides a single variable; other names still come from the real environment.
  const client::EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "LIBGL_ALWAYS_SOFTWARE") return std::nullopt;
    return client::process_environment(name);
  };
  // These seams are set outside any application object, so they are put back to their defaults
  // after the run. Otherwise later commands would read paths in this test's folder.
  client::set_command_seams({env, home / "meminfo", home / "dri"});
  // The dispatcher is passed as `more`, so `report` is still handled by the fixture and the other
  // names reach the dispatcher.
  auto run = parts(client::dispatch_command);
  run.setup = [this](webshell::AppHandle& app, bool) -> kestrun::expected<void, std::string> {
    // Nothing is queued before begin_footfall, so nothing is sent anywhere.
    auto footfall = client::start_footfall({"https://127.0.0.1:1/api/send", "W", "H"}, home / "footfall-sharing.json",
                                           client::application_http());
    if (!footfall) return kestrun::unexpected(footfall.error());
    app.state().manage(std::make_shared<client::Footfall>(std::move(*footfall)));
    return {};
  };
  auto app = client::build_application(ctx, std::move(run));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->run(client::run_event_handler()), 0);
  client::set_command_seams({});

  EXPECT_EQ(report("signals"), R"({"ok":{"cpu_painting":false,"gpu":null,"memory_gb":16}})");
  EXPECT_EQ(report("sharing"), R"({"ok":true})");
  EXPECT_EQ(report("bad_sharing"), R"({"err":"invalid args `on` for command `set_footfall_sharing`: )"
                                   R"(invalid type: string \"yes\", expected a boolean"})");
  // One letter short of `machine_signals`: names must match in full.
  EXPECT_EQ(report("unknown"), R"({"err":"Command machine_signal not found"})");
  // Neither reading the setting nor the refused change wrote the file, and sharing still read as
  // true without it.
  EXPECT_FALSE(std::filesystem::exists(home / "footfall-sharing.json"));
}

TEST_F(AppShell, ThePagesPolicyLetsItShowAndFetchAllowedFilesAndTheScopeRefusesTheRest) {
  // Writing an empty file creates the folder; `convert` then replaces it with a real 5x3 picture.
  home.write("stills/allowed.png", "");
  auto convert = testing::ChildProcess::start(
      {"convert", "-size", "5x3", "xc:#2A7AE2", (home / "stills" / "allowed.png").string()});
  ASSERT_EQ(convert->wait(std::chrono::seconds(30)), 0);
  // A byte-for-byte copy, so the scope's decision is the only thing that can make the two pictures
  // behave differently.
  std::filesystem::copy_file(home / "stills" / "allowed.png", home / "stills" / "kept.png");
  const std::string allowed = webshell::asset_url(home / "stills" / "allowed.png");
  const std::string kept = webshell::asset_url(home / "stills" / "kept.png");
  auto table = pages("const allowed = '" + allowed + "';\nconst kept = '" + kept + "';\n" + R"js(
    const violations = [];
    document.addEventListener('securitypolicyviolation', (event) => violations.push(event.violatedDirective));
    const picture = (url) => new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve(image.naturalWidth + 'x' + image.naturalHeight);
      image.onerror = () => resolve('error');
      image.src = url;
    });
    const status = (url) => fetch(url).then((response) => response.status, (error) => String(error));
    await report('image', await picture(allowed));
    await report('fetch', await status(allowed));
    await report('kept_image', await picture(kept));
    await report('kept_fetch', await status(kept));
    // No plain-HTTP form of the asset scheme: a local service on port 80 would answer it.
    await report('plain_fetch', await status('http://asset.localhost/' + allowed.slice('asset://localhost/'.length)));
    await report('violations', violations);
    await report('done', true);
  )js");
  auto ctx = context(table.table());
  auto run = parts();
  webshell::AppHandle shell;
  // Captures by reference, so `shell` is declared before the application. The handle is kept to
  // read the scope's counter after the run.
  run.setup = [&](webshell::AppHandle& app, bool) -> kestrun::expected<void, std::string> {
    shell = app;
    return client::allow_asset_file(app, home / "stills" / "allowed.png");
  };
  auto app = client::build_application(ctx, std::move(run));
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->run(client::run_event_handler()), 0);

  EXPECT_EQ(report("image"), R"("5x3")");
  EXPECT_EQ(report("fetch"), "200");
  // Not allowed: the scope answers 403; the policy let both requests pass.
  EXPECT_EQ(report("kept_image"), R"("error")");
  EXPECT_EQ(report("kept_fetch"), "403");
  EXPECT_THAT(report("plain_fetch"), HasSubstr("TypeError"));
  // Exactly one violation, from the plain HTTP fetch. A policy that blocked the unlisted picture
  // would have added an entry of its own here.
  EXPECT_EQ(report("violations"), R"(["connect-src"])");
  // Looking for `http:` does not catch `https:` sources, because the `s` comes before the colon.
  for (const auto& [directive, sources] : ctx.config.security.policy) {
    EXPECT_THAT(sources, ::testing::Not(HasSubstr("http:"))) << directive;
  }
  // One refusal for the image and one for the fetch of `kept.png`.
  EXPECT_EQ(shell.asset_scope().answered(403), 2u);
}

TEST_F(AppShell, ClosingHidesTheWindowAtOnceAndTheExitWaitsAtMostASecond) {
  // The name is `done_loading`, not `done`, so the handler does not exit and the run can end
  // through the window's close.
  auto table = pages("await report('done_loading', true); await shell.invoke('close_me', []);");
  auto ctx = context(table.table());
  auto sender = std::make_shared<StuckSender>();
  auto run = parts([](const webshell::AppHandle& app, webshell::Call& call) {
    if (call.name != "close_me") return false;
    call.reply.resolve(nullptr);
    // As the window manager does when the close button is clicked.
    auto id = app.native_window_id("main");
    EXPECT_TRUE(id.has_value());
    if (id) {
      // The thread gets its own copies of the display name and window id, because it is detached
      // and may outlive this call. The handler returns without waiting for the request to be sent.
      std::thread([display = Display::xvfb->display(), id = *id] { send_close_request(display, id); }).detach();
    }
    return true;
  });
  run.setup = [sender](webshell::AppHandle& app, bool) -> kestrun::expected<void, std::string> {
    // Stored under the interface type, the one the exit handler knows. The test keeps its own
    // shared pointer to read `limit` later.
    app.state().manage<client::DrainOnExit>(sender);
    return {};
  };
  auto app = client::build_application(ctx, std::move(run));
  ASSERT_TRUE(app.has_value()) << app.error();
  // Taken before the run, while the window still exists.
  const auto id = app->handle().native_window_id("main");
  ASSERT_TRUE(id.has_value());
  Geometry while_draining;
  // Set before the run and called from inside the wait, so it records the window at that moment
  // rather than after the exit.
  sender->on_wait = [&] { while_draining = geometry(*id, Display::xvfb->environment()); };
  EXPECT_EQ(app->run(client::run_event_handler()), 0);
  // By the time the exit waits for the sender, the window is off the screen.
  EXPECT_FALSE(while_draining.viewable);
  // The deadline is one second ahead and a little time passes before it is measured, so the
  // remainder lies between 900 and 1000 ms.
  EXPECT_LE(sender->limit, std::chrono::milliseconds(1000));
  EXPECT_GT(sender->limit, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace kestrun::apptest
