// The desktop's screensaver inhibitor (org.freedesktop.ScreenSaver on the
// session bus): a granted request lasts as long as its Inhibition object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestrun/expected.hpp"

namespace kestrun::webshell {

struct InhibitRequest {
  std::string app_name;
  std::string reason;
  // Reverse-domain identifier; the screensaver interface has no place for
  // it, so it only travels with the request.
  std::string app_identifier;
};

// A granted request; releasing it (UnInhibit) when dropped.
class Inhibition {
 public:
  Inhibition(Inhibition&&) noexcept;
  Inhibition& operator=(Inhibition&&) noexcept;
  ~Inhibition();

  std::uint32_t cookie() const;

 private:
  struct State;
  friend kestrun::expected<Inhibition, std::string> inhibit_screensaver(
      const InhibitRequest&, const std::optional<std::string>&);
  explicit Inhibition(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Asks the screensaver to keep the display on, over a connection of its own
// to `bus_address` (the session bus when none). Fails with the bus's error
// text.
kestrun::expected<Inhibition, std::string> inhibit_screensaver(
    const InhibitRequest& request, const std::optional<std::string>& bus_address = std::nullopt);

}  // namespace kestrun::webshell
