// A credits link in the built dovozudi: clicked as a rider would, it goes to
// the desktop's browser (here the browser stand-in first on PATH, which also
// takes the first start's sign-in and logs what it is given) and the window
// keeps the page it had, with the command bridge in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <variant>

#include "app_support.hpp"
#include "first_start.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/testing/xvfb.hpp"

namespace kestrun::apptest {
namespace {

using ::testing::HasSubstr;

// Where the App pane's controls are on the full-screen window.
constexpr Point kAppCategory{345, 392};
constexpr Point kFullscreenSwitch{1327, 265};  // orange only in the App pane (full screen is on)
// Signed in, the pane also lists the connected accounts: the licences row
// sits lower and the open credits are scrolled up to be seen.
constexpr Point kLicencesRow{599, 752};
constexpr Point kOpenedCard{1100, 945};  // the first credits card, before the scroll
constexpr const char* kOpenedCardGround = "#181E29";
constexpr int kScrollNotches = 3;
constexpr Point kFontsCard{1300, 700};  // the fonts card's ground once scrolled to
constexpr Point kBarlowLink{624, 710};
constexpr const char* kCard = "#181E2A";
constexpr int kScrollBarStrip = 16;

class DovozudiCredits : public ::testing::Test {
 protected:
  testing::XvfbSession xvfb{1600, 1000};
  testing::DbusBus bus;
  testing::TempDir home{"kestrun-credits"};
  FirstStart first{bus};

  // What the desktop's browser was given, one address a line, but the sign-in.
  std::string opened_text() const { return first.opened_besides_sign_in(); }

  testing::Environment environment() const {
    testing::Environment env = xvfb.environment();
    env.merge(bus.environment());
    return first.environment(app_environment(env, home.path()));
  }

  // Pixels of the page that differ between two screenshots, by ImageMagick;
  // its words when it gives no count. The strip at the right edge is left
  // out: the overlay scroll bar there shows while the pointer moves and
  // fades a moment after, which is not the page changing.
  std::variant<long, std::string> differing_pixels(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::string page =
        "[" + std::to_string(xvfb.width() - kScrollBarStrip) + "x" + std::to_string(xvfb.height()) + "+0+0]";
    std::string out = run_tool(
        {"compare", "-metric", "AE", "-fuzz", "1%", a.string() + page, b.string() + page, "null:"}, xvfb.environment());
    std::smatch found;
    if (!std::regex_search(out, found, std::regex(R"(^\s*([0-9]+(\.[0-9]+)?(e\+?[0-9]+)?)\b)"))) return out;
    return static_cast<long>(std::stod(found[1].str()));
  }

  // Takes screenshots a moment apart until two are the same; the last is
  // left at `path`.
  bool still_picture(const std::filesystem::path& path) {
    const auto earlier = home / "still-earlier.png";
    xvfb.screenshot(earlier);
    for (int tries = 0; tries < 40; ++tries) {
      std::this_thread::sleep_for(300ms);
      xvfb.screenshot(path);
      const auto changed = differing_pixels(earlier, path);
      if (std::holds_alternative<long>(changed) && std::get<long>(changed) == 0) return true;
      std::filesystem::copy_file(path, earlier, std::filesystem::copy_options::overwrite_existing);
    }
    return false;
  }
};

TEST_F(DovozudiCredits, ALinkGoesToTheDesktopsBrowserAndThePageStays) {
  if (!KESTRUN_APP_HAS_WEB) GTEST_SKIP() << "this build carries no front end";
  auto started = start_full_screen(testing::bin_dir() / "dovozudi", environment(), xvfb.environment(), xvfb.width(),
                                   xvfb.height());
  ASSERT_NE(started.window, 0u) << started.why;
  auto& app = started.app;
  const unsigned long window = started.window;
  const auto env = xvfb.environment();
  const auto colour_is = [&](Point at, const char* colour) {
    return [&, at, colour] { return colour_at(xvfb.display(), at) == colour; };
  };
  // A card's ground shows a shade of the backdrop behind it, which follows
  // the hour's light: within a few steps of the colour is the card.
  const auto colour_near = [&](Point at, const char* colour) {
    return [&, at, colour] {
      const std::string seen = colour_at(xvfb.display(), at);
      if (seen.size() != 7) return false;
      for (int i = 1; i < 7; i += 2) {
        const long a = std::stol(seen.substr(i, 2), nullptr, 16);
        const long b = std::stol(std::string(colour).substr(i, 2), nullptr, 16);
        if (std::abs(a - b) > 4) return false;
      }
      return true;
    };
  };

  // Onboarding, the hub, the settings screen's App pane, its licences row.
  ASSERT_EQ(first.reach_hub(window, xvfb.display(), env), "") << app->output();
  ASSERT_TRUE(press_until(window, kHubSettings, env, [&] { return !colour_is(kHubFtpOffer, kAccent)(); }));
  ASSERT_TRUE(press_until(window, kAppCategory, env, colour_is(kFullscreenSwitch, kAccent)));
  click(window, kLicencesRow, env);
  ASSERT_TRUE(eventually(colour_near(kOpenedCard, kOpenedCardGround), 10s)) << colour_at(xvfb.display(), kOpenedCard);
  run_tool({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(kFontsCard.x),
            std::to_string(kFontsCard.y), "click", "--repeat", std::to_string(kScrollNotches), "5"},
           env);
  ASSERT_TRUE(eventually(colour_near(kFontsCard, kCard), 10s)) << colour_at(xvfb.display(), kFontsCard);

  // The pointer rests on the link first, so hovering is in both pictures.
  run_tool({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(kBarlowLink.x),
            std::to_string(kBarlowLink.y)},
           env);
  // The pictures are the test's own; the one after the click is also kept
  // for looking at.
  auto before = home / "before-link.png";
  auto after = home / "after-link.png";
  // A busy machine may still be scrolling: the picture before the click is
  // one that stands still.
  ASSERT_TRUE(still_picture(before)) << "the window's picture kept changing before the click";
  const auto visible_windows = [&] { return run_tool({"xdotool", "search", "--onlyvisible", "--name", "."}, env); };
  const std::string windows_before = visible_windows();
  run_tool({"xdotool", "click", "1"}, env);
  ASSERT_TRUE(eventually([&] { return !opened_text().empty(); }, 10s)) << app->output();
  EXPECT_EQ(opened_text(), "https://github.com/jpt/barlow\n");
  EXPECT_TRUE(app->wait_for_line("a link for a new window goes to the desktop's browser", 10s));

  // No second window, no page of its own, and the same picture.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(still_picture(after)) << "the window's picture kept changing after the click";
  EXPECT_EQ(windows_titled("Dovozudi", env).size(), 1u);
  EXPECT_EQ(visible_windows(), windows_before);
  int painted = 0;
  for (const auto& line : app->lines()) painted += line.text.find("page painted") != std::string::npos ? 1 : 0;
  EXPECT_EQ(painted, 1) << app->output();
  std::filesystem::copy_file(after, results_dir() / "credits-after-link.png",
                             std::filesystem::copy_options::overwrite_existing);
  const auto changed = differing_pixels(before, after);
  ASSERT_TRUE(std::holds_alternative<long>(changed)) << std::get<std::string>(changed);
  EXPECT_LE(std::get<long>(changed), 200) << "the window's picture changed after the click";
  EXPECT_THAT(app->output(), HasSubstr("uri=https://github.com/jpt/barlow"));
  app->stop();
}

}  // namespace
}  // namespace kestrun::apptest
