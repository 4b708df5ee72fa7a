// Keep-awake against a mock screensaver on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrun/testing/dbus.hpp"
#include "kestrun/webshell/inhibit.hpp"

namespace kestrun::webshell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Serves as both the bus name and the interface name when the mock is started.
constexpr const char* kName = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// The first two texts arrive as the two arguments of Inhibit; the third does not appear in the
// recorded call.
const InhibitRequest kRequest{"Dovozudi", "Dovozudi is open", "com.dovozudi.desktop"};

TEST(Inhibit, AGrantedRequestLastsUntilItIsDropped) {
  testing::DbusBus bus;
  bus.start_mock(kName, kPath, kName);
  // The arguments are interface (empty means the mock's main one), method, input signature, output
  // signature and the Python code to run. Here ret becomes the cookie.
  bus.call(kName, kPath, kMock, "AddMethod", "('', 'Inhibit', 'ss', 'u', 'ret = 4242')");
  bus.call(kName, kPath, kMock, "AddMethod", "('', 'UnInhibit', 'u', '', '')");
  {
    auto held = inhibit_screensaver(kRequest, bus.address());
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(held->cookie(), 4242u);
    std::string calls = bus.call(kName, kPath, kMock, "GetCalls");
    EXPECT_THAT(calls, HasSubstr("'Inhibit', [<'Dovozudi'>, <'Dovozudi is open'>]"));
    // Nothing is released while held is alive.
    EXPECT_THAT(calls, Not(HasSubstr("UnInhibit")));
  }
  // Leaving the block destroyed held, which must hand back the very cookie it was given.
  EXPECT_THAT(bus.call(kName, kPath, kMock, "GetCalls"), HasSubstr("'UnInhibit', [<uint32 4242>]"));
}

TEST(Inhibit, ABusWithoutTheServiceRefusesWithItsText) {
  testing::DbusBus bus;
  auto held = inhibit_screensaver(kRequest, bus.address());
  ASSERT_FALSE(held.has_value());
  EXPECT_THAT(held.error(), HasSubstr("org.freedesktop.ScreenSaver"));
  // The prefix GLib puts before remote errors must be stripped.
  EXPECT_THAT(held.error(), Not(HasSubstr("GDBus.Error")));
}

TEST(Inhibit, AServiceThatRefusesGivesItsError) {
  testing::DbusBus bus;
  bus.start_mock(kName, kPath, kName);
  bus.call(kName, kPath, kMock, "AddMethod",
           "('', 'Inhibit', 'ss', 'u', 'raise dbus.exceptions.DBusException(\"inhibition is off\", "
           "name=\"org.freedesktop.DBus.Error.AccessDenied\")')");
  auto held = inhibit_screensaver(kRequest, bus.address());
  ASSERT_FALSE(held.has_value());
  // An exact match: the D-Bus error name is left out and only the service's message remains.
  EXPECT_EQ(held.error(), "inhibition is off");
}

TEST(Inhibit, NoBusAtTheAddressIsAnError) {
  auto held = inhibit_screensaver(kRequest, std::string("unix:path=/nonexistent/kestrun-bus"));
  ASSERT_FALSE(held.has_value());
  // Only checks that some text is there, since the wording is not this library's own.
  EXPECT_FALSE(held.error().empty());
}

}  // namespace
}  // namespace kestrun::webshell
