// The window and its life: the shell's window operations and their
// permission check, closing, the background behind a transparent page,
// local storage across runs, setup before any window, the page-load hook
// and the file dialog.
#include <gmock/gmock.h>

#include <thread>

#include "gui_support.hpp"
#include "kestrun/webshell/dialog.hpp"

namespace kestrun::webshell::gui {
namespace {

using ::testing::ElementsAre;

// Gives the closing test words to compare, so a wrong event order shows up as readable text in the
// failure message.
std::string kind_name(RunEvent::Kind kind) {
  switch (kind) {
    case RunEvent::Kind::Ready: return "ready";
    case RunEvent::Kind::CloseRequested: return "close-requested";
    case RunEvent::Kind::WindowDestroyed: return "destroyed";
    case RunEvent::Kind::Exit: return "exit";
  }
  // Reached only by a value outside the four cases. Without a default label, a compiler that warns
  // about unhandled enumerators can point here when a kind is added.
  return "?";
}

// Sets true twice in a row to show that the call sets a state and does not toggle it: a toggle
// would report false for still_on.
TEST(Window, FullscreenIsSetAndReadBack) {
  ShellRun run(R"js(
    await report('start', await shell.window.isFullscreen());
    await shell.window.setFullscreen(true);
    await report('on', await shell.window.isFullscreen());
    await shell.window.setFullscreen(true);
    await report('still_on', await shell.window.isFullscreen());
    await shell.window.setFullscreen(false);
    await report('off', await shell.window.isFullscreen());
    await report('bad', await outcome(shell.invoke('window.set_fullscreen', [{ fullscreen: 'yes' }])));
    await done();
  )js");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.report("start"), "false");
  EXPECT_EQ(run.report("on"), "true");
  EXPECT_EQ(run.report("still_on"), "true");
  EXPECT_EQ(run.report("off"), "false");
  // The command is permitted, so this refusal comes from the argument check: the text 'yes' is not
  // taken as a boolean.
  EXPECT_EQ(run.report("bad"), R"({"err":"Command window.set_fullscreen needs fullscreen: true or false"})");
}

// Permission is checked before the command is looked up. Three names fail at the first step and
// dialog.open fails at the second, because this run registers no dialog plugin.
TEST(Window, AShellOperationOutsideThePermissionTableIsRefusedWithItsText) {
  ShellRun run(R"js(
    await report('resize', await outcome(shell.invoke('window.set_size', [{ width: 10, height: 10 }])));
    await report('updater', await outcome(shell.invoke('updater.check', [])));
    await report('made_up', await outcome(shell.invoke('nope.nothing', [])));
    await report('granted_unknown', await outcome(shell.invoke('dialog.open', [{ options: {} }])));
    await done();
  )js");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.report("resize"), R"({"err":"Command window.set_size not allowed by ACL"})");
  EXPECT_EQ(run.report("updater"), R"({"err":"Command updater.check not allowed by ACL"})");
  // A name that exists nowhere gets the same wording as the other refusals, so the answer does not
  // tell the page whether a refused command exists.
  EXPECT_EQ(run.report("made_up"), R"({"err":"Command nope.nothing not allowed by ACL"})");
  // Granted here, but no plugin offers it.
  EXPECT_EQ(run.report("granted_unknown"), R"({"err":"Command dialog.open not found"})");
}

// The script does not call done(): closing the only window has to end the loop by itself, with
// code 0.
TEST(Window, ClosingTellsTheHandlerAndEndsTheLoop) {
  ShellRun run(R"js(
    await report('open', true);
    await shell.window.close();
  )js");
  std::vector<std::string> seen;
  bool hidden_by_handler = false;
  int code = run.run([&](const AppHandle& app, const RunEvent& event) {
    // Only events that carry a label get the ":label" suffix, hence "ready" but
    // "close-requested:main".
    seen.push_back(kind_name(event.kind) + (event.label.empty() ? "" : ":" + event.label));
    if (event.kind == RunEvent::Kind::CloseRequested) {
      // The window still exists while the close request is handled, so it can be hidden by its
      // label here, before the destroyed event.
      EXPECT_TRUE(app.hide_window(event.label));
      hidden_by_handler = !app.window_visible(event.label);
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(hidden_by_handler);
  // Matches the whole sequence, so a repeated close request or an extra event fails as well as a
  // wrong order.
  EXPECT_THAT(seen, ElementsAre("ready", "close-requested:main", "destroyed:main", "exit"));
}

TEST(Window, RaisingAHiddenWindowShowsItAgain) {
  ShellRun run(R"js(
    await report('open', true);
    await shell.window.close();
  )js");
  bool shown = false;
  run.run([&](const AppHandle& app, const RunEvent& event) {
    // The checks below need a window that is still there, so the other kinds are passed over.
    if (event.kind != RunEvent::Kind::CloseRequested) return;
    EXPECT_TRUE(app.hide_window(event.label));
    EXPECT_TRUE(app.raise_window(event.label));
    shown = app.window_visible(event.label);
    // An unknown label is answered with false and leaves the run going.
    EXPECT_FALSE(app.raise_window("no-such-window"));
  });
  EXPECT_TRUE(shown);
}

// The block covers x 320 to 639 of the window and the left half stays transparent. One pixel in
// each half then tells a drawn page from the background behind it.
TEST(Window, ATransparentPageShowsTheConfiguredBackground) {
  ShellRun run(R"js(
    document.documentElement.style.background = 'transparent';
    document.body.style.background = 'transparent';
    const block = document.createElement('div');
    block.style.cssText = 'position:fixed;left:320px;top:0;width:320px;height:480px;background:#2a7ae2';
    document.body.append(block);
    await report('drawn', true);
  )js");
  // Replaces the index page with one that holds only the scenario script, so nothing but the block
  // is drawn over the background.
  run.files()["/index.html"] =
      "<!doctype html><html><head><meta charset=utf-8></head><body><script src=\"/scenario.js\"></script></body></html>";
  // The policy the test pages get allows no inline style: the scenario
  // sets its styles through the object model.
  auto png = results_dir() / "webshell-transparent-page.png";
  std::thread shooter;
  std::atomic<bool> painted = false;
  run.on_line([&](std::string_view line) {
    // The exchange tests and sets the flag in one step, so only the first matching line starts the
    // thread. Assigning to a std::thread that is still joinable would terminate the program.
    if (line.find("page painted") == std::string_view::npos || painted.exchange(true)) return;
    // The screenshots run on their own thread so that this callback returns at once. The thread
    // holds run by reference and must be joined before run goes out of scope.
    shooter = std::thread([&run, png] {
      // The first frame may reach the display a moment after it is drawn:
      // look until the block shows, for a bounded time.
      for (int attempt = 0; attempt < 50; ++attempt) {
        // Each attempt writes to the same file, so the pixel checks after the run read the last
        // screenshot. The limit is a count of 50 screenshots, not a time.
        GuiEnvironment::xvfb().screenshot(png);
        if (pixel(png, 480, 240) == "#2A7AE2") break;
      }
      // Ends the loop, since the page does not call done(). It also runs when the block was not
      // seen, so that case fails on the colour and does not hang.
      run.handle().exit(0);
    });
  });
  EXPECT_EQ(run.run(), 0);
  // If no "page painted" line came, there is no thread, and joining one that is not joinable
  // throws.
  if (shooter.joinable()) shooter.join();
  ASSERT_TRUE(painted);
  EXPECT_EQ(pixel(png, 480, 240), "#2A7AE2");
  // x 100 lies left of the block, where the page is transparent, so the configured colour must
  // show through.
  EXPECT_EQ(pixel(png, 100, 240), "#0A0D14");
  // Outside the 640 x 480 window the screen is Xvfb's own.
  EXPECT_NE(pixel(png, 900, 700), "#0A0D14");
}

TEST(Window, LocalStorageSurvivesASecondRun) {
  // Declared outside both runs: the folder has to outlive the first one for the second to find its
  // data.
  testing::TempDir folders("kestrun-storage");
  {
    // The first run sits in its own block, so it is destroyed before the second opens the same
    // folder.
    ShellRun first(R"js(
      await report('before', localStorage.getItem('kestrun:settings'));
      localStorage.setItem('kestrun:settings', JSON.stringify({ setupDone: true, units: 'metric' }));
      await done();
    )js",
                   folders.path());
    EXPECT_EQ(first.run(), 0);
    // JSON null: the key is missing in a fresh folder, so the value found later can only come from
    // the first run.
    EXPECT_EQ(first.report("before"), "null");
  }
  ShellRun second(R"js(
    await report('after', localStorage.getItem('kestrun:settings'));
    await done();
  )js",
                  folders.path());
  EXPECT_EQ(second.run(), 0);
  // The stored value is itself JSON text. The report encodes that string once more, which is why
  // its inner quotes are escaped.
  EXPECT_EQ(second.report("after"), R"("{\"setupDone\":true,\"units\":\"metric\"}")");
  EXPECT_TRUE(std::filesystem::exists(folders.path() / "data" / "org.kestrun.shelltest"));
}

TEST(Window, SetupRunsBeforeAnyWindowAndItsFailureFailsTheBuild) {
  ShellRun run("await done();");
  // Starts as true, so the check at the end also fails if setup is not called at all.
  bool window_during_setup = true;
  Builder builder = run.make_builder();
  // State put on the builder must already be readable through the app handle when setup runs.
  builder.state().emplace<int>(7);
  builder.setup([&](AppHandle& app) -> kestrun::expected<void, std::string> {
    window_during_setup = app.has_window("main");
    EXPECT_EQ(app.state().get<int>(), 7);
    return kestrun::unexpected(std::string("the ride database could not be opened: disk full"));
  });
  auto app = builder.build();
  ASSERT_FALSE(app.has_value());
  // The text setup returned comes out of build() unchanged, with no prefix.
  EXPECT_EQ(app.error().text(), "the ride database could not be opened: disk full");
  EXPECT_FALSE(window_during_setup);
  // Lists the toplevel windows of the whole process, so windows left by an earlier test would
  // count too. The caller owns the list but not the windows, so only the list is freed.
  GList* windows = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(windows), 0u);
  g_list_free(windows);
}

TEST(Window, ThePageLoadHookHearsTheStartAndTheEndOfALoad) {
  ShellRun run("await done();");
  std::vector<std::string> loads;
  run.configure([&loads](Builder& builder) {
    builder.on_page_load([&loads](const AppHandle&, const std::string& window, const std::string& uri, PageLoad load) {
      loads.push_back(window + " " + (load == PageLoad::Started ? "started " : "finished ") + uri);
    });
  });
  EXPECT_EQ(run.run(), 0);
  // Stops the test on an empty list, where front() would be undefined. Only the first entry is
  // pinned: the page ends the run from its own script, so the finish may not be heard.
  ASSERT_GE(loads.size(), 1u);
  EXPECT_EQ(loads.front(), "main started dovozudi://localhost/index.html");
}

// The script keeps the promise from open() without awaiting it and calls dialog_shown first.
// Awaiting it at once would hang, because that command is what starts the Escape press.
TEST(Window, TheFileDialogOpensAndACancelAnswersNull) {
  ShellRun run(R"js(
    const chosen = shell.dialog.open({ title: 'Import a ride', multiple: false, directory: false,
                                       filters: [{ name: 'FIT, TCX, GPX', extensions: ['fit', 'tcx', 'gpx'] }] });
    await shell.invoke('dialog_shown', []);
    await report('chosen', await outcome(chosen));
    await report('bad', await outcome(shell.dialog.open({ filters: 'fit' })));
    await done();
  )js");
  run.configure([](Builder& builder) { builder.plugin(dialog_plugin()); });
  std::thread presser;
  run.command("dialog_shown", [&presser](const AppHandle&, Call& call) {
    // Answers first, so the page can go on to wait for the dialog's result.
    call.reply.resolve(nullptr);
    // The search can block for up to 30 seconds, so it is kept out of the command handler.
    presser = std::thread([] {
      auto env = GuiEnvironment::xvfb().environment();
      // Waits (bounded) for the chooser's window, then presses Escape in it.
      auto search = testing::ChildProcess::start(
          {"xdotool", "search", "--sync", "--onlyvisible", "--name", "Import a ride", "windowfocus", "--sync",
           "key", "Escape"},
          env);
      EXPECT_EQ(search->wait(30s), 0) << search->output();
    });
  });
  EXPECT_EQ(run.run(), 0);
  if (presser.joinable()) presser.join();
  EXPECT_EQ(run.report("chosen"), R"({"ok":null})");
  // Refused without a chooser opening: no second Escape is pressed, so an open dialog would keep
  // the run from finishing.
  EXPECT_EQ(run.report("bad"), R"({"err":"dialog.open: filters must be a list of {name, extensions}"})");
}

}  // namespace
}  // namespace kestrun::webshell::gui
