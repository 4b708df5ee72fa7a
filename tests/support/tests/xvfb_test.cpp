#include "kestrun/testing/xvfb.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "kestrun/testing/paths.hpp"

namespace kestrun::testing {
namespace {

using namespace std::chrono_literals;

// "#RRGGBB" of one pixel of a PNG file, read by ImageMagick.
std::string pixel(const std::filesystem::path& png, int x, int y) {
  auto convert = ChildProcess::start({"convert", png.string(), "-crop",
                                      "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                                      "-depth", "8", "txt:-"});
  EXPECT_EQ(convert->wait(30s), 0) << convert->output();
  // "0,0: (42,122,226)  #2A7AE2  srgb(42,122,226)"
  auto line = convert->wait_for_line("0,0:", 1s);
  if (!line || line->find('#') == std::string::npos) return {};
  return line->substr(line->find('#'), 7);
}

std::filesystem::path results_dir() {
  auto dir = std::filesystem::current_path() / "test-results";
  std::filesystem::create_directories(dir);
  return dir;
}

// Shows a window of one colour on a fresh display and returns the screen.
std::filesystem::path show_window(const std::string& colour, const std::string& name) {
  XvfbSession xvfb(640, 480);
  EXPECT_EQ(xvfb.display().front(), ':');
  // GTK's own allocations are not this harness's leaks.
  auto env = xvfb.environment().set("ASAN_OPTIONS", "detect_leaks=0");
  auto window = ChildProcess::start({(bin_dir() / "kestrun-test-window").string(), name, colour,
                                     "100", "80", "320", "200"},
                                    env);
  EXPECT_TRUE(window->wait_for_line("drawn", 30s)) << window->output();
  auto png = results_dir() / (name + ".png");
  xvfb.screenshot(png);
  window->stop();
  return png;
}

TEST(XvfbSession, TwoDisplaysSideBySideEachShowTheirWindow) {
  auto first = std::async(std::launch::async, show_window, "#2a7ae2", "xvfb-blue");
  auto second = std::async(std::launch::async, show_window, "#e2622a", "xvfb-orange");
  auto blue = first.get();
  auto orange = second.get();

  EXPECT_EQ(pixel(blue, 260, 180), "#2A7AE2");
  EXPECT_EQ(pixel(orange, 260, 180), "#E2622A");
  // Outside the window the screen stays as Xvfb left it.
  EXPECT_NE(pixel(blue, 20, 20), "#2A7AE2");
  EXPECT_NE(pixel(blue, 500, 400), "#2A7AE2");
}

TEST(XvfbSession, SessionsGetDifferentDisplays) {
  XvfbSession a;
  XvfbSession b;
  EXPECT_NE(a.display(), b.display());
}

}  // namespace
}  // namespace kestrun::testing
