// What the shell needs to know to make one window and its web view: the
// address it loads, its size limits, look and the web view's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::webshell {

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// Logical pixels.
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// RGBA pixels, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowOptions {
  std::string label = "main";
  // The first page; the shell lets this address load even when it is of
  // another origin than the application's.
  std::string url;
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  // None: the desktop places the window.
  std::optional<Size> position;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  // Behind a page that paints nothing, and around it while it loads.
  Colour background{255, 255, 255, 255};
  std::optional<Icon> icon;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Dropped files are taken by the shell and told to the page as paths.
  bool drag_drop = true;
  bool javascript = true;
  bool devtools = false;
  // No website data kept on disk (local storage lasts for the run only).
  bool incognito = false;
  std::optional<std::string> user_agent;
  // Every request of the web view goes through this proxy ("http://host:port").
  std::optional<std::string> proxy_url;
};

}  // namespace kestrun::webshell
