// A fresh machine's first start, gone through as a rider goes through it:
// the services stand-in on loopback, the browser stand-in as the desktop's
// browser (it follows the sign-in address back to the app's listener), and
// the onboarding's sign-in and name scenes pressed and typed into until the
// hub shows. The desktop's keyring is a real one, unlocked, on the app's
// session bus: without one the bus would start a keyring that asks for a
// new password on the screen. A test target that uses it depends on
// kestrun-services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_support.hpp"
#include "kestrun/testing/browser_standin.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/secret_service.hpp"
#include "kestrun/testing/services_standin.hpp"
#include "kestrun/wire/text.hpp"

namespace kestrun::apptest {

// The onboarding's controls on the full-screen 1600x1000 window.
constexpr Point kContinueInBrowser{720, 607};  // orange while the sign-in scene offers it
constexpr Point kCountryField{800, 651};
constexpr Point kNameContinue{760, 735};  // orange once the name scene can be saved
constexpr const char* kCountry = "Germany";

class FirstStart {
 public:
  // `bus`: the session bus the app is given.
  explicit FirstStart(const testing::DbusBus& bus) : keyring_(bus) {}

  // `env` with the services' addresses and trust, and the browser stand-in
  // first on the PATH that `env` gives (what a test puts there stays, after it).
  testing::Environment environment(testing::Environment env) const {
    std::string path = "/usr/bin:/bin";
    for (const std::string& entry : env.entries()) {
      if (entry.starts_with("PATH=")) path = entry.substr(5);
    }
    env.merge(services_.environment())
        .set("PATH", (testing::source_dir() / "tools" / "xdg-open").string() + ":" + path)
        .set("XDG_OPEN_LOG", browser_.log_path())
        .unset("XDG_OPEN_FIRST");
    return env;
  }

  // From the sign-in scene to the hub on `window`; empty once the hub shows,
  // else what did not happen.
  std::string reach_hub(unsigned long window, const std::string& display, const testing::Environment& x) const {
    const auto colour_is = [&](Point at, const char* colour) {
      return [&display, at, colour] { return colour_at(display, at) == colour; };
    };
    const auto not_colour = [&](Point at, const char* colour) {
      return [&display, at, colour] { return colour_at(display, at) != colour; };
    };
    if (!eventually(colour_is(kContinueInBrowser, kAccent), 30s)) return "no sign-in scene";
    // A press that lands before the page listens is pressed again; once it
    // is taken the button gives way to the wait for the browser.
    if (!press_until(window, kContinueInBrowser, x, not_colour(kContinueInBrowser, kAccent))) {
      return "Continue in browser was not taken";
    }
    // The browser stand-in comes back, the page shows its check mark for a
    // moment, then the name scene with the names the account gave.
    if (!eventually(colour_is(kNameContinue, kDisabledContinue), 30s)) {
      return "no name scene after the sign-in; the browser got:\n" + browser_log();
    }
    // The country as a rider types it: the field, the name, Enter on the
    // one match. Keys typed before the field has the focus are typed again.
    const bool picked = eventually(
        [&] {
          click(window, kCountryField, x);
          run_tool({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", "ctrl+a", "BackSpace", "type",
                    "--delay", "30", kCountry},
                   x);
          std::this_thread::sleep_for(300ms);
          run_tool({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", "Return"}, x);
          return eventually(colour_is(kNameContinue, kAccent), 3s);
        },
        30s);
    if (!picked) return "the name scene took no country";
    if (!press_until(window, kNameContinue, x, colour_is(kHubFtpOffer, kAccent))) {
      return "no hub after the name scene";
    }
    return {};
  }

  // What the browser was given besides the sign-in, one address a line.
  std::string opened_besides_sign_in() const {
    std::string out;
    for (const std::string& line : browser_.lines()) {
      auto event = wire::parse_value(line);
      if (!event || !event->is_object() || event->find("opened") == nullptr) continue;
      const std::string address = event->find("opened")->as_string();
      if (!address.starts_with(services_.signin_url() + "/")) out += address + "\n";
    }
    return out;
  }

  std::string browser_log() const {
    std::string out;
    for (const std::string& line : browser_.lines()) out += line + "\n";
    return out;
  }

  testing::ServicesStandIn& services() { return services_; }

 private:
  // The disabled Continue over the onboarding's ground.
  static constexpr const char* kDisabledContinue = "#7C5C2C";

  testing::SecretServiceDaemon keyring_;
  testing::BrowserStandIn browser_;
  testing::ServicesStandIn services_;
};

}  // namespace kestrun::apptest
