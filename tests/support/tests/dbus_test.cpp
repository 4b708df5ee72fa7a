/*
 * Tests DbusBus on real private buses: a mock answers a call and records it, names on one bus stay
 * unknown to another, and calls that cannot succeed throw.
 */
#include "kestrun/testing/dbus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrun::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* mock_interface = "org.freedesktop.DBus.Mock";

TEST(DbusBus, AMockAnswersACallAndListsIt) {
  DbusBus bus;
  bus.start_mock("org.kestrun.Greeter", "/org/kestrun/Greeter", "org.kestrun.Greeter");
  // The strings are the interface, where empty means the mock's main one, the method's name, its
  // input and output signatures, and the Python code that sets ret.
  bus.call("org.kestrun.Greeter", "/org/kestrun/Greeter", mock_interface, "AddMethod",
           "('', 'Greet', 's', 's', 'ret = \"hello \" + args[0]')");

  // Arguments and replies are tuples in GVariant text, so a single value needs its trailing comma.
  EXPECT_EQ(bus.call("org.kestrun.Greeter", "/org/kestrun/Greeter", "org.kestrun.Greeter",
                     "Greet", "('rider',)"),
            "('hello rider',)");
  std::string calls =
      bus.call("org.kestrun.Greeter", "/org/kestrun/Greeter", mock_interface, "GetCalls");
  EXPECT_THAT(calls, HasSubstr("'Greet'"));
  EXPECT_THAT(calls, HasSubstr("'rider'"));
}

TEST(DbusBus, TwoBusesSideBySideAreApart) {
  DbusBus session;
  DbusBus system(BusRole::System);
  EXPECT_NE(session.address(), system.address());
  EXPECT_STREQ(session.address_variable(), "DBUS_SESSION_BUS_ADDRESS");
  EXPECT_STREQ(system.address_variable(), "DBUS_SYSTEM_BUS_ADDRESS");

  // A system-bus name such as BlueZ's may be owned on the private bus.
  system.start_mock("org.bluez", "/", "org.freedesktop.DBus.ObjectManager");
  EXPECT_TRUE(system.name_has_owner("org.bluez"));
  EXPECT_FALSE(session.name_has_owner("org.bluez"));
}

TEST(DbusBus, ACallToNoOneIsAnError) {
  DbusBus bus;
  EXPECT_THROW(bus.call("org.kestrun.Nobody", "/", "org.kestrun.Nobody", "Hello"),
               std::runtime_error);
  // GetId exists on the bus, so the unclosed tuple alone causes the failure; bad argument text has
  // its own exception type, unlike a call that nobody answers.
  EXPECT_THROW(bus.call("org.freedesktop.DBus", "/", "org.freedesktop.DBus", "GetId", "(oops"),
               std::invalid_argument);
}

}  // namespace
}  // namespace kestrun::testing
