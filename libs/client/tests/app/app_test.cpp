// The process entry's mode choice, the video host in the policies, the
// updater flag, the page-load hook and the window settings the shell gets.
#include "kestrun/client/app/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrun/client/worlds/video_host.hpp"
#include "kestrun/version.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

using ::testing::ElementsAre;

// One command line, without the program's name, and the choice expected for it. `version` defaults
// to false, so only the row that expects it has to say so.
struct EntryCase {
  std::vector<std::string> args;
  bool bake;
  std::vector<std::string> bake_args;
  bool version = false;
};

// The near misses differ from the real words by case, dashes, a trailing space or an extra letter,
// and all of them must choose the application. "--version" counts only when it stands alone;
// behind "footage-bake" it is simply an argument for the bake tool.
TEST(ChooseMode, OnlyTheExactFirstWordChoosesTheBakeToolAndOnlyALoneVersionTheVersion) {
  const EntryCase cases[] = {
      {{}, false, {}},
      {{"footage-bake"}, true, {}},
      {{"footage-bake", "--recipe", "p"}, true, {"--recipe", "p"}},
      {{"footage-bake", "--recipe", "p", "--config", "c", "--footage-dir", "d"},
       true,
       {"--recipe", "p", "--config", "c", "--footage-dir", "d"}},
      {{"FOOTAGE-BAKE"}, false, {}},
      {{"--footage-bake"}, false, {}},
      {{"footage-bake "}, false, {}},
      {{"footage-bakes"}, false, {}},
      {{"--recipe", "footage-bake"}, false, {}},
      {{""}, false, {}},
      {{"--version"}, false, {}, true},
      {{"--version", "--version"}, false, {}},
      {{"--version", "footage-bake"}, false, {}},
      {{"--VERSION"}, false, {}},
      {{"-v"}, false, {}},
      {{"version"}, false, {}},
      {{"--version "}, false, {}},
      {{"footage-bake", "--version"}, true, {"--version"}},
  };
  for (const auto& c : cases) {
    // Each check prints the command line, since a failure would not otherwise show which row it
    // came from.
    ModeChoice choice = choose_mode(c.args);
    EXPECT_EQ(choice.footage_bake, c.bake) << ::testing::PrintToString(c.args);
    EXPECT_EQ(choice.bake_args, c.bake_args) << ::testing::PrintToString(c.args);
    EXPECT_EQ(choice.version, c.version) << ::testing::PrintToString(c.args);
  }
}

// The first entry point is the bake tool, the second the application. They return 2 and 3, so a
// status of 0 cannot have come from either of them.
TEST(ClientMain, TheVersionIsPrintedAndNothingStarts) {
  int started = 0;
  EntryPoints entry{[&started](std::vector<std::string>) {
                      started += 1;
                      return 2;
                    },
                    [&started] {
                      started += 1;
                      return 3;
                    }};
  ::testing::internal::CaptureStdout();
  const int status = client_main({"--version"}, entry);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dovozudi " + std::string(kestrun::version) + "\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(started, 0);
  // The number is the project's, in its three parts.
  EXPECT_THAT(std::string(kestrun::version), ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

// The bake entry returns 2 and the application 0, so the status shows which one ran. Of the four
// calls only the first matches the mode word, which is removed before the arguments are passed on;
// the other three add up to the count of applications.
TEST(ClientMain, TheBakeToolGetsItsArgumentsAndItsStatusIsTheProcesss) {
  std::vector<std::vector<std::string>> baked;
  int applications = 0;
  EntryPoints entry{[&baked](std::vector<std::string> args) {
                      baked.push_back(std::move(args));
                      return 2;
                    },
                    [&applications] {
                      applications += 1;
                      return 0;
                    }};
  EXPECT_EQ(client_main({"footage-bake", "--recipe", "p"}, entry), 2);
  EXPECT_EQ(client_main({"FOOTAGE-BAKE"}, entry), 0);
  EXPECT_EQ(client_main({"--footage-bake", "x"}, entry), 0);
  EXPECT_EQ(client_main({}, entry), 0);
  EXPECT_THAT(baked, ElementsAre(ElementsAre("--recipe", "p")));
  EXPECT_EQ(applications, 3);
}

// The signal's setting is read inside the application entry, the earliest point at which the test
// can see what client_main did beforehand. With SIGPIPE ignored, writing to a closed pipe or
// socket returns an error instead of ending the process.
TEST(ClientMain, SigpipeIsIgnoredBeforeTheModeIsChosen) {
  bool ignored = false;
  EntryPoints entry{[](std::vector<std::string>) { return 0; },
                    [&ignored] {
                      // With a null new action, sigaction changes nothing and only reports the
                      // current setting.
                      struct sigaction current {};
                      ::sigaction(SIGPIPE, nullptr, &current);
                      ignored = current.sa_handler == SIG_IGN;
                      return 0;
                    }};
  // Goes through the argc and argv form, as the real process entry would; the array ends with a
  // null pointer as the C convention requires.
  char program[] = "dovozudi";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(client_main(1, argv, entry), 0);
  EXPECT_TRUE(ignored);
}

// The origin goes on the end of connect-src and media-src, without the final slash it was given
// with. The other directives stay as they were.
TEST(AddVideoHostToCsp, AMapPolicyGetsTheOriginInConnectAndMediaSources) {
  Policy policy{{"connect-src", "'self' ipc:"}, {"default-src", "'self'"}};
  Policy edited = add_video_host_to_csp(policy, "https://cdn.example.com/");
  EXPECT_EQ(edited.at("connect-src"), "'self' ipc: https://cdn.example.com");
  // A directive that was not there starts from 'self'.
  EXPECT_EQ(edited.at("media-src"), "'self' https://cdn.example.com");
  EXPECT_EQ(edited.at("default-src"), "'self'");

  // Added again without looking: the origin is there twice.
  Policy twice = add_video_host_to_csp(edited, "https://cdn.example.com");
  EXPECT_EQ(twice.at("connect-src"), "'self' ipc: https://cdn.example.com https://cdn.example.com");

  EXPECT_EQ(add_video_host_to_csp(policy, "https://10.0.0.2:9000"),
            (Policy{{"connect-src", "'self' ipc: https://10.0.0.2:9000"},
                    {"default-src", "'self'"},
                    {"media-src", "'self' https://10.0.0.2:9000"}}));
  // None of these is an https origin: the scheme is missing or another one, the text is blank, or
  // a path follows. The last would smuggle in a directive of its own through the semicolon. The
  // policy must come back equal, without even a new media-src.
  for (const char* unusable : {"cdn.example.com", "HTTP://cdn.example.com", "wss://cdn.example.com", "  ",
                               "http://10.0.0.2:9000", "https://cdn.example.com/routes/r1",
                               "https://x; script-src *"}) {
    EXPECT_EQ(add_video_host_to_csp(policy, unusable), policy) << unusable;
  }
}

// Runs the setting through video_host first, as one chain. A usable value replaces the built-in
// host instead of joining it.
TEST(AddVideoHostToCsp, TheVariablesOriginIsAllThatIsAdded) {
  const Policy policy{{"connect-src", "'self' ipc:"}};
  EXPECT_EQ(add_video_host_to_csp(policy, video_host("https://127.0.0.1:8443")),
            (Policy{{"connect-src", "'self' ipc: https://127.0.0.1:8443"}, {"media-src", "'self' https://127.0.0.1:8443"}}));
  const Policy built_in = add_video_host_to_csp(policy, built_in_video_host);
  EXPECT_EQ(built_in.at("media-src"), "'self' " + std::string(built_in_video_host));
  // A blank or malformed setting has already become the built-in host before the policy is edited,
  // so the result equals `built_in` and nothing of the bad text gets in.
  for (const char* unused : {"  ", "https://x; script-src *"}) {
    EXPECT_EQ(add_video_host_to_csp(policy, video_host(unused)), built_in) << unused;
  }
}

// The text form is split at semicolons, each piece is trimmed at its ends and the pieces are
// joined again with "; ". Spaces inside a piece are kept, as the double one after connect-src
// shows. Empty pieces are kept too: a final semicolon leaves "; ;" in the middle, and an empty
// policy starts with "; ". Directives that are missing are added at the end, connect-src before
// media-src.
TEST(AddVideoHostToCsp, ATextPolicyIsEditedDirectiveByDirective) {
  const std::pair<const char*, const char*> cases[] = {
      {"default-src 'self'; connect-src 'self' ipc:",
       "default-src 'self'; connect-src 'self' ipc: https://cdn.example.com; media-src 'self' https://cdn.example.com"},
      {"default-src 'self'; connect-src 'self';",
       "default-src 'self'; connect-src 'self' https://cdn.example.com; ; media-src 'self' https://cdn.example.com"},
      {" media-src blob: ;connect-src  'self' ",
       "media-src blob: https://cdn.example.com; connect-src  'self' https://cdn.example.com"},
      // Only the first directive of a name takes the origin; a name is the
      // text before the first space.
      {"connect-src a; connect-src b; media-src-x c",
       "connect-src a https://cdn.example.com; connect-src b; media-src-x c; media-src 'self' https://cdn.example.com"},
      {"connect-src", "connect-src https://cdn.example.com; media-src 'self' https://cdn.example.com"},
      {"", "; connect-src 'self' https://cdn.example.com; media-src 'self' https://cdn.example.com"},
  };
  for (const auto& [policy, edited] : cases) {
    EXPECT_EQ(add_video_host_to_csp(std::string_view(policy), "https://cdn.example.com"), edited) << policy;
  }
  // With an unusable host the text is not split and joined at all: the final semicolon comes back
  // exactly as it was.
  EXPECT_EQ(add_video_host_to_csp(std::string_view("default-src 'self';"), "cdn.example.com"), "default-src 'self';");
}

// Both conditions are about presence, not content. An empty APPIMAGE value counts as set and an
// empty endpoints list is enough, but a longer key such as "updaterx" is not an updater entry, and
// a default wire::Value has none.
TEST(UpdaterEnabled, NeedsAppimagePresentAndAnUpdaterEntry) {
  auto with = wire::parse_value(R"({"updater": {"endpoints": []}})");
  auto without = wire::parse_value(R"({"dialog": {}, "updaterx": {}})");
  // Stops the test here if either text failed to parse, because both results are dereferenced in
  // the loop.
  ASSERT_TRUE(with && without);
  const std::optional<std::string_view> appimages[] = {std::nullopt, "", "/opt/Dovozudi.AppImage"};
  for (auto appimage : appimages) {
    const bool present = appimage.has_value();
    EXPECT_EQ(updater_enabled(appimage, *with), present) << appimage.value_or("(unset)");
    EXPECT_FALSE(updater_enabled(appimage, *without)) << appimage.value_or("(unset)");
    EXPECT_FALSE(updater_enabled(appimage, wire::Value())) << appimage.value_or("(unset)");
  }
}

// Finished must leave the list empty, while Started spawns a task each time, not just on the first
// load: two starts give two handles.
TEST(OnPageLoad, OnlyTheStartOfALoadSpawnsTheReloadTask) {
  webshell::AppHandle app;
  std::vector<webshell::AppHandle> spawned;
  auto spawn = [&spawned](const webshell::AppHandle& handle) { spawned.push_back(handle); };
  on_page_load(app, webshell::PageLoad::Finished, spawn);
  EXPECT_TRUE(spawned.empty());
  on_page_load(app, webshell::PageLoad::Started, spawn);
  on_page_load(app, webshell::PageLoad::Started, spawn);
  // An ASSERT rather than an EXPECT, since the next line reads the first element.
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_TRUE(spawned[0] == app);
}

// Starts from a default WindowConfig, so the values below pin its defaults as well as their
// passage into the shell's options. Changing a default means changing this test.
TEST(WindowOptions, TheMainWindowsSettingsReachTheShell) {
  WindowConfig main;
  // Filled to exactly window_icon_bytes; the value 7 is arbitrary, as only the width and the byte
  // count are checked.
  std::vector<std::uint8_t> icon(window_icon_bytes, 7);
  webshell::WindowOptions options = window_options(main, icon);
  EXPECT_EQ(options.label, "main");
  EXPECT_EQ(options.url, "dovozudi://localhost/index.html");
  EXPECT_EQ(options.title, "Dovozudi");
  EXPECT_EQ(options.size, (webshell::Size{1400, 900}));
  EXPECT_EQ(options.min_size, (webshell::Size{800, 500}));
  EXPECT_FALSE(options.max_size.has_value());
  EXPECT_EQ(options.background, (webshell::Colour{10, 13, 20, 255}));
  EXPECT_TRUE(options.drag_drop);
  EXPECT_FALSE(options.incognito);
  EXPECT_FALSE(options.devtools);
  ASSERT_TRUE(options.icon.has_value());
  EXPECT_EQ(options.icon->width, 32);
  EXPECT_EQ(options.icon->rgba.size(), window_icon_bytes);

  // A page set in the config replaces the built-in address whole, and an empty icon buffer means
  // no icon rather than a broken one.
  main.page = "http://localhost:5173/";
  EXPECT_EQ(window_options(main, {}).url, "http://localhost:5173/");
  EXPECT_FALSE(window_options(main, {}).icon.has_value());
}

// Only the exact text "1" turns automation on. Words such as "true" and a "1" with a space on
// either side stay off, so the value is neither trimmed nor interpreted; null is the unset case.
TEST(AutomationAllowed, OffUnlessTheSettingIsOne) {
  EXPECT_TRUE(automation_allowed("1"));
  // The cast gives the list one element type: a bare nullptr beside string literals would not let
  // the compiler deduce it.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "true", "yes", " 1", "1 "}) {
    EXPECT_FALSE(automation_allowed(value)) << (value != nullptr ? value : "(unset)");
  }
}

}  // namespace
}  // namespace kestrun::client
