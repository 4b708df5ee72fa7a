// The built dovozudi on a private X display with private session buses and
// its own XDG folders: the window, the page, the keep-awake request, closing
// and exit, start-up failures and the bake mode.
#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_support.hpp"
#include "first_start.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/testing/xvfb.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::apptest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

class Dovozudi : public ::testing::Test {
 protected:
  testing::XvfbSession xvfb{1600, 1000};
  testing::DbusBus bus;
  testing::TempDir home{"kestrun-app"};

  void add_screensaver() {
    bus.start_mock(kSaver, kSaverPath, kSaver);
    bus.call(kSaver, kSaverPath, kMock, "AddMethod", "('', 'Inhibit', 'ss', 'u', 'ret = 99')");
    bus.call(kSaver, kSaverPath, kMock, "AddMethod", "('', 'UnInhibit', 'u', '', '')");
  }
  std::string saver_calls() { return bus.call(kSaver, kSaverPath, kMock, "GetCalls"); }

  testing::Environment environment() const {
    testing::Environment env = xvfb.environment();
    env.merge(bus.environment());
    return app_environment(env, home.path());
  }

  std::unique_ptr<testing::ChildProcess> start(const testing::Environment& env, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {(testing::bin_dir() / "dovozudi").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::ChildProcess::start(std::move(argv), env);
  }

  // Starts the application and waits until its page is painted.
  std::unique_ptr<testing::ChildProcess> start_painted() {
    auto app = start(environment());
    EXPECT_TRUE(app->wait_for_line("page painted", 60s)) << app->output();
    return app;
  }

  unsigned long main_window() {
    auto ids = windows_titled("Dovozudi", xvfb.environment());
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? 0 : ids.front();
  }
};

TEST_F(Dovozudi, OpensOneWindowOfTheConfiguredSizeShowingTheEmbeddedPage) {
  auto app = start_painted();
  const unsigned long id = main_window();
  ASSERT_NE(id, 0u);
  const auto size_is = [&](int width, int height) {
    return eventually([&] {
      Geometry now = geometry(id, xvfb.environment());
      return now.width == width && now.height == height;
    });
  };
  if (KESTRUN_APP_HAS_WEB) {
    // The page's settings start fullscreen; F11 leaves it for the
    // configured size.
    std::istringstream screen(run_tool({"xdotool", "getdisplaygeometry"}, xvfb.environment()));
    int screen_width = 0;
    int screen_height = 0;
    screen >> screen_width >> screen_height;
    EXPECT_TRUE(size_is(screen_width, screen_height)) << geometry(id, xvfb.environment()).width;
    run_tool({"xdotool", "windowfocus", "--sync", std::to_string(id), "key", "F11"}, xvfb.environment());
  }
  EXPECT_TRUE(size_is(1400, 900)) << geometry(id, xvfb.environment()).width << "x"
                                  << geometry(id, xvfb.environment()).height;
  EXPECT_TRUE(geometry(id, xvfb.environment()).viewable);

  // The front end fills the window with its own ground, of about the
  // window's colour (the first screen shades it a little, never lighter
  // than a few steps); that its scripts run shows in its first call to the
  // core. Low on the window, below the first screen's words.
  auto png = results_dir() / "dovozudi-window.png";
  std::string ground;
  const auto near_window_colour = [](const std::string& hex) {
    if (hex.size() != 7) return false;
    const int want[3] = {0x0A, 0x0D, 0x14};
    for (int i = 0; i < 3; ++i) {
      if (std::abs(std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16) - want[i]) > 12) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually([&] {
    xvfb.screenshot(png);
    ground = pixel(png, 700, 880, xvfb.environment());
    return near_window_colour(ground);
  })) << ground;
  EXPECT_THAT(app->output(), HasSubstr("page painted window=main uri=dovozudi://localhost/index.html"));
  if (KESTRUN_APP_HAS_WEB) {
    EXPECT_THAT(app->output(), Not(HasSubstr("asset not found")));
    // The page's first calls are the dispatcher's: none goes unanswered.
    EXPECT_FALSE(app->wait_for_line("no handler knows the command command=machine_signals", 5s)) << app->output();
  }

  // Made smaller than its minimum, the window takes its minimum size again.
  run_tool({"xdotool", "windowsize", std::to_string(id), "300", "200"}, xvfb.environment());
  EXPECT_TRUE(eventually([&] {
    Geometry now = geometry(id, xvfb.environment());
    return now.width == 800 && now.height == 500;
  })) << geometry(id, xvfb.environment()).width << "x" << geometry(id, xvfb.environment()).height;
  app->stop();
}

TEST_F(Dovozudi, KeepsTheDisplayAwakeUntilTheWindowIsClosed) {
  add_screensaver();
  auto app = start_painted();
  std::string calls = saver_calls();
  EXPECT_THAT(calls, HasSubstr("'Inhibit', [<'Dovozudi'>, <'Dovozudi is open'>]"));
  EXPECT_EQ(calls.find("'Inhibit'"), calls.rfind("'Inhibit'"));
  EXPECT_THAT(calls, Not(HasSubstr("UnInhibit")));

  const unsigned long id = main_window();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(send_close_request(xvfb.display(), id));
  EXPECT_TRUE(eventually([&] { return !geometry(id, xvfb.environment()).viewable; }, 10s));
  EXPECT_EQ(app->wait(10s), 0) << app->output();
  EXPECT_THAT(saver_calls(), HasSubstr("'UnInhibit', [<uint32 99>]"));
}

TEST_F(Dovozudi, SigtermEndsTheApplicationInOrderWithStatusZero) {
  auto app = start_painted();
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  EXPECT_EQ(app->wait(10s), 0) << app->output();
  EXPECT_THAT(app->output(), HasSubstr("asked to end by a signal"));
}

TEST_F(Dovozudi, EscapeOnTheHubThenQuitEndsWithStatusZero) {
  if (!KESTRUN_APP_HAS_WEB) GTEST_SKIP() << "this build carries no front end";
  constexpr Point kQuit{980, 526};  // the quit question's Quit button
  FirstStart first{bus};
  auto app = start(first.environment(environment()));
  ASSERT_TRUE(app->wait_for_line("page painted", 60s)) << app->output();
  const unsigned long id = main_window();
  ASSERT_NE(id, 0u);
  const auto env = xvfb.environment();
  ASSERT_TRUE(eventually([&] { return geometry(id, env).width == xvfb.width(); }, 20s));
  ASSERT_EQ(first.reach_hub(id, xvfb.display(), env), "") << app->output();
  // One Escape: a second one would answer the question with Stay.
  run_tool({"xdotool", "windowfocus", "--sync", std::to_string(id), "key", "Escape"}, env);
  const auto asked = [&] { return colour_at(xvfb.display(), kQuit) == kAccent; };
  ASSERT_TRUE(eventually(asked, 20s)) << "no quit question";
  xvfb.screenshot(results_dir() / "dovozudi-quit-question.png");
  // A press that lands while the question is still opening is pressed again.
  std::optional<int> status;
  ASSERT_TRUE(eventually([&] {
    if (asked()) click(id, kQuit, env);
    status = app->wait(3s);
    return status.has_value();
  })) << app->output();
  EXPECT_EQ(status, 0) << app->output();
}

TEST_F(Dovozudi, WithoutAScreensaverItWarnsOnceAndStartsNormally) {
  auto app = start_painted();
  int warnings = 0;
  for (const auto& line : app->lines()) {
    if (line.text.find("WARN kestrun_client::awake: the display may sleep: the OS refused to keep it awake: ") !=
        std::string::npos) {
      warnings += 1;
    }
  }
  EXPECT_EQ(warnings, 1) << app->output();
  EXPECT_NE(main_window(), 0u);
  app->stop();
}

TEST_F(Dovozudi, ABuildFailureEndsWithStatus101AndItsTextBeforeAnyWindow) {
  // No display to open.
  testing::Environment env = environment();
  env.set("DISPLAY", ":4099");
  auto app = start(env);
  EXPECT_EQ(app->wait(60s), 101);
  EXPECT_THAT(app->output(), HasSubstr("error while building the kestrun application: cannot open display: :4099"));

  // Setup's own failures end the process before any window: a data folder
  // that cannot be made, and a ride database that cannot be opened.
  struct Case {
    std::function<void()> arrange;
    std::string text;
  };
  const auto data_dir = home / "data" / "com.dovozudi.desktop";
  const std::vector<Case> cases = {
      {[&] { home.write("data", "a file where the data folder should be"); }, "creating the app data directory: "},
      {[&] {
         std::filesystem::remove(home / "data");
         std::filesystem::create_directories(data_dir / "rides.sqlite");
       },
       "opening the ride database: "},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto failing = start(environment());
    EXPECT_EQ(failing->wait(60s), 101) << failing->output();
    bool reported = false;
    for (const auto& line : failing->lines()) {
      reported = reported || (line.stream == testing::Stream::Err && line.text.starts_with(c.text));
    }
    EXPECT_TRUE(reported) << c.text << "\n" << failing->output();
    EXPECT_THAT(failing->output(), Not(HasSubstr("window opened")));
  }
}

TEST_F(Dovozudi, AFirstStartMakesTheDataFolderAndTheRideDatabase) {
  auto app = start_painted();
  const auto data_dir = home / "data" / "com.dovozudi.desktop";
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "rides.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(home / "cache" / "com.dovozudi.desktop" / "map-pictures"));
  app->stop();
}

TEST_F(Dovozudi, ABluetoothServiceThatNeverAnswersDoesNotHoldTheWindowBack) {
  // A remembered trainer, so the device tasks go to the Bluetooth service
  // at once; the service takes every call and answers none.
  testing::DbusBus system(testing::BusRole::System);
  const auto calls = home / "bluez-calls.log";
  system.start_mock("org.bluez", "/", "org.freedesktop.DBus.ObjectManager", {"-l", calls.string()});
  system.call("org.bluez", "/", kMock, "AddMethod",
              "('org.freedesktop.DBus.ObjectManager', 'GetManagedObjects', '', 'a{oa{sa{sv}}}', "
              "'import time; time.sleep(3600)')");
  home.write("data/com.dovozudi.desktop/devices.json",
             R"({"format_version": 1, "trainer": {"id": "F3:00:00:00:00:01", "name": "KICKR"}})");

  testing::Environment env = environment();
  env.merge(system.environment());
  auto app = start(env);
  EXPECT_TRUE(app->wait_for_line("page painted", 60s)) << app->output();
  EXPECT_THAT(app->output(), Not(HasSubstr("the device start-up did not finish in time")));
  EXPECT_NE(main_window(), 0u);
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(calls);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("GetManagedObjects") != std::string::npos;
  })) << "the device task never asked the service";
  app->stop();
}

// The page's stored settings record as WebKit keeps it (UTF-16 text in its
// local-storage database), or none before the page has written it.
std::optional<std::string> stored_settings(const std::filesystem::path& data_dir) {
  const auto file = data_dir / "localstorage" / "dovozudi_localhost_0.localstorage";
  if (!std::filesystem::exists(file)) return std::nullopt;
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM ItemTable WHERE key = 'kestrun:settings'", -1, &query, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      const auto* units = static_cast<const char16_t*>(sqlite3_column_blob(query, 0));
      const int count = sqlite3_column_bytes(query, 0) / 2;
      std::string text;
      // The record is ASCII but for names the rider typed, which a first start has none of.
      for (int i = 0; i < count; ++i) text += units[i] < 0x80 ? static_cast<char>(units[i]) : '?';
      out = std::move(text);
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return out;
}

TEST_F(Dovozudi, AFirstStartKeepsARandomRiderIdAndTheNextStartKeepsTheSame) {
  if (!KESTRUN_APP_HAS_WEB) GTEST_SKIP() << "this build carries no front end";
  const auto data_dir = home / "data" / "com.dovozudi.desktop";
  const auto rider_id = [&]() -> std::string {
    auto text = stored_settings(data_dir);
    if (!text) return {};
    auto record = wire::parse_value(*text);
    if (!record || !record->is_object() || record->find("riderId") == nullptr) return {};
    return record->find("riderId")->as_string();
  };
  auto app = start_painted();
  std::string first;
  EXPECT_TRUE(eventually([&] { return !(first = rider_id()).empty(); })) << app->output();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  app->stop();

  // The page booted again reads the kept record and leaves the id as it was.
  auto again = start_painted();
  EXPECT_FALSE(eventually([&] { return rider_id() != first; }, 5s)) << rider_id();
  again->stop();
}

}  // namespace
}  // namespace kestrun::apptest
