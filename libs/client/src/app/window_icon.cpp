// The window icon, drawn here rather than kept as a picture file: a bicycle
// wheel in the page's light text colour on a rounded tile of the window's
// background colour, 4 x 4 samples per pixel for smooth edges.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "kestrun/client/app/context.hpp"

namespace kestrun::client {

namespace {

struct Colour {
  double r, g, b;
};

constexpr Colour kTile{10, 13, 20};     // #0a0d14, the window background
constexpr Colour kWheel{232, 236, 240};  // #e8ecf0, the page's text
constexpr Colour kAccent{255, 138, 61};  // the hub and the valve

constexpr double kSide = static_cast<double>(window_icon_side);
constexpr double kCentre = kSide / 2;

// Inside the tile: a square with corners rounded by 7 pixels.
bool in_tile(double x, double y) {
  constexpr double radius = 7;
  double dx = std::max({radius - x, x - (kSide - radius), 0.0});
  double dy = std::max({radius - y, y - (kSide - radius), 0.0});
  return dx * dx + dy * dy <= radius * radius;
}

// What covers a point of the tile, from the top down.
Colour colour_at(double x, double y) {
  double dx = x - kCentre;
  double dy = y - kCentre;
  double r = std::hypot(dx, dy);
  if (r <= 2.6) return kAccent;                   // hub
  if (r >= 10.5 && r <= 13.2) return kWheel;      // tyre and rim
  if (r > 2.6 && r < 10.5) {
    // Six spokes, each a pixel wide.
    for (int k = 0; k < 6; ++k) {
      double angle = k * std::numbers::pi / 3 + std::numbers::pi / 12;
      double across = std::fabs(dx * std::sin(angle) - dy * std::cos(angle));
      if (across <= 0.55) return kWheel;
    }
  }
  // The valve on the rim, at the upper right.
  if (std::hypot(x - (kCentre + 8.3), y - (kCentre - 8.3)) <= 1.5) return kAccent;
  return kTile;
}

std::array<std::uint8_t, window_icon_bytes> draw_icon() {
  std::array<std::uint8_t, window_icon_bytes> pixels{};
  constexpr int samples = 4;
  for (std::size_t py = 0; py < window_icon_side; ++py) {
    for (std::size_t px = 0; px < window_icon_side; ++px) {
      double r = 0, g = 0, b = 0, covered = 0;
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          double x = static_cast<double>(px) + (sx + 0.5) / samples;
          double y = static_cast<double>(py) + (sy + 0.5) / samples;
          if (!in_tile(x, y)) continue;
          Colour c = colour_at(x, y);
          r += c.r;
          g += c.g;
          b += c.b;
          covered += 1;
        }
      }
      std::uint8_t* out = &pixels[(py * window_icon_side + px) * 4];
      if (covered > 0) {
        out[0] = static_cast<std::uint8_t>(std::lround(r / covered));
        out[1] = static_cast<std::uint8_t>(std::lround(g / covered));
        out[2] = static_cast<std::uint8_t>(std::lround(b / covered));
      }
      out[3] = static_cast<std::uint8_t>(std::lround(255 * covered / (samples * samples)));
    }
  }
  return pixels;
}

}  // namespace

std::span<const std::uint8_t, window_icon_bytes> window_icon() {
  static const std::array<std::uint8_t, window_icon_bytes> icon = draw_icon();
  return icon;
}

}  // namespace kestrun::client
