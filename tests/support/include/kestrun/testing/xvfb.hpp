// A private X display on Xvfb for tests that open windows.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kestrun/testing/child_process.hpp"

namespace kestrun::testing {

class XvfbSession {
 public:
  // Xvfb picks a free display itself; throws when it does not come up.
  explicit XvfbSession(int width = 1280, int height = 720);
  ~XvfbSession();

  const std::string& display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // DISPLAY pointing here, and nothing that would send GTK to Wayland.
  Environment environment() const;
  // The whole screen as a PNG file; throws when it cannot be taken.
  void screenshot(const std::filesystem::path& png) const;

 private:
  int width_;
  int height_;
  std::string display_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace kestrun::testing
