// What the application's window tests share: looking at windows on a
// private display from outside (xdotool, xwininfo, a screenshot's pixels)
// and asking a window to close as a window manager would.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrun/testing/child_process.hpp"

namespace kestrun::apptest {

using namespace std::chrono_literals;

inline std::filesystem::path results_dir() {
  auto dir = std::filesystem::current_path() / "test-results";
  std::filesystem::create_directories(dir);
  return dir;
}

// What a program printed, once it has ended.
inline std::string run_tool(std::vector<std::string> argv, const testing::Environment& env, int* status = nullptr) {
  auto tool = testing::ChildProcess::start(std::move(argv), env);
  auto code = tool->wait(30s);
  if (status != nullptr) *status = code.value_or(-1);
  return tool->output();
}

// Ids of the visible windows with exactly this title.
inline std::vector<unsigned long> windows_titled(const std::string& title, const testing::Environment& env) {
  std::istringstream lines(run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, env));
  std::vector<unsigned long> ids;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(std::stoul(line));
  }
  return ids;
}

struct Geometry {
  int width = 0;
  int height = 0;
  bool viewable = false;
  bool exists = false;
};

inline Geometry geometry(unsigned long id, const testing::Environment& env) {
  int status = 0;
  std::istringstream lines(run_tool({"xwininfo", "-id", std::to_string(id)}, env, &status));
  Geometry out;
  out.exists = status == 0;
  for (std::string line; std::getline(lines, line);) {
    auto value = [&line] { return std::stoi(line.substr(line.find(':') + 1)); };
    if (line.find("  Width:") != std::string::npos) out.width = value();
    if (line.find("  Height:") != std::string::npos) out.height = value();
    if (line.find("Map State: IsViewable") != std::string::npos) out.viewable = true;
  }
  return out;
}

// "#RRGGBB" of one pixel of a PNG file.
inline std::string pixel(const std::filesystem::path& png, int x, int y, const testing::Environment& env) {
  std::string out = run_tool({"convert", png.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                              "-depth", "8", "txt:-"},
                             env);
  // "0,0: (10,13,20)  #0A0D14  srgb(10,13,20)", after a comment line.
  auto row = out.find("0,0:");
  auto hash = row == std::string::npos ? row : out.find('#', row);
  return hash == std::string::npos ? std::string() : out.substr(hash, 7);
}

// WM_DELETE_WINDOW to the window, as a window manager sends it when the
// rider clicks the close button.
inline bool send_close_request(const std::string& display_name, unsigned long id) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, id, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent != 0;
}

// Asks again and again until `check` holds or the time is up: for what
// another process does in its own time.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Point {
  int x;
  int y;
};

// Where the page's controls are on the full-screen 1600x1000 window, and
// the accent colour that tells which screen shows.
constexpr Point kHubSettings{1482, 29};
// The seeded FTP offer's "Use … W" button: orange only while the hub shows
// (its "Ride it" is dimmed where no road can be ridden, as in these tests).
constexpr Point kHubFtpOffer{1148, 228};
constexpr const char* kAccent = "#FFB23E";

// What the built dovozudi gets on a private display and buses, with its own
// home, data and cache folders below `home`.
inline testing::Environment app_environment(const testing::Environment& display_and_buses,
                                            const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "home");
  std::filesystem::create_directories(home / "cache");
  testing::Environment env = display_and_buses;
  env.set("HOME", (home / "home").string())
      .set("XDG_DATA_HOME", (home / "data").string())
      .set("XDG_CACHE_HOME", (home / "cache").string())
      .set("KESTRUN_LOG", "info,kestrun_webshell=debug")
      .set("NO_COLOR", "1")
      .set("NO_AT_BRIDGE", "1")
      .unset("APPIMAGE")
      .unset("KESTRUN_VIDEO_HOST");
  return env;
}

// "#RRGGBB" of one pixel of the screen, read straight from the server: a
// screenshot for every look would take most of a test's time.
inline std::string colour_at(const std::string& display_name, Point at) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return {};
  XImage* image = XGetImage(display, DefaultRootWindow(display), at.x, at.y, 1, 1, AllPlanes, ZPixmap);
  std::string colour;
  if (image != nullptr) {
    const unsigned long value = XGetPixel(image, 0, 0);
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<unsigned>((value >> 16) & 0xff),
                  static_cast<unsigned>((value >> 8) & 0xff), static_cast<unsigned>(value & 0xff));
    colour = text;
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return colour;
}

inline void click(unsigned long window, Point at, const testing::Environment& env) {
  run_tool({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(at.x), std::to_string(at.y),
            "click", "1"},
           env);
}

// Clicks until the page shows what `shown` looks for: a press that lands
// before the page listens is pressed again.
inline bool press_until(unsigned long window, Point at, const testing::Environment& env,
                        const std::function<bool()>& shown) {
  return eventually(
      [&] {
        click(window, at, env);
        return eventually(shown, 3s);
      },
      30s);
}

// The built dovozudi started with `env`, its page painted and its one window
// filling the `width` x `height` screen, as the page asks at a first start:
// the points above are those of the full-screen page. An empty window id
// says which of these did not happen, in `why`.
struct FullScreenApp {
  std::unique_ptr<testing::ChildProcess> app;
  unsigned long window = 0;
  std::string why;
};

inline FullScreenApp start_full_screen(const std::filesystem::path& program, const testing::Environment& env,
                                       const testing::Environment& display, int width, int height) {
  FullScreenApp out;
  out.app = testing::ChildProcess::start({program.string()}, env);
  if (!out.app->wait_for_line("page painted", 60s)) {
    out.why = "the page was not painted:\n" + out.app->output();
    return out;
  }
  auto ids = windows_titled("Dovozudi", display);
  if (ids.size() != 1) {
    out.why = std::to_string(ids.size()) + " windows titled Dovozudi";
    return out;
  }
  if (!eventually([&] {
        Geometry now = geometry(ids.front(), display);
        return now.width == width && now.height == height;
      }, 20s)) {
    out.why = "the window did not fill the screen";
    return out;
  }
  out.window = ids.front();
  return out;
}

}  // namespace kestrun::apptest
