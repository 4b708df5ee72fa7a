// The device commands' harness: arguments by key, and what the page gets
// for each way they can be wrong.
#include "kestrun/client/base/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrun/wire/text.hpp"

namespace kestrun::client {
namespace {

// Checks how a device command takes its arguments from a call's payload, and the error texts the
// page receives. An argument is looked up by key and decoded to the wanted type; the result is
// either the value or a message naming the key and the command. A managed object is fetched from
// the registry in the same way. The JSON given to this helper must be valid, since the parse
// result is used without a check.
webshell::Payload args(std::string_view json) { return *wire::parse_value(json); }

TEST(DeviceCommand, ArgumentsAreDecodedByKeyOrRefusedInThePagesWords) {
  // The extra key x is ignored.
  EXPECT_EQ(json_argument<std::string>("connect_trainer", args(R"({"id": "F3", "x": 1})"), "id"), "F3");
  // For an optional argument, null and a missing key both succeed with an empty value; neither is
  // an error.
  EXPECT_EQ(optional_json_argument<std::string>("pair_shifter", args(R"({"id": null})"), "id"), std::nullopt);
  EXPECT_EQ(optional_json_argument<std::string>("pair_shifter", args(R"({})"), "id"), std::nullopt);

  struct Case {
    webshell::Payload payload;
    std::string detail;
  };
  // For a required argument, null counts as missing, and so does an array, which has no keys. A
  // bytes payload gets its own text, since no key could be looked up in it.
  const std::vector<Case> cases = {
      {args(R"({})"), "command connect_trainer missing required key id"},
      {args(R"({"id": null})"), "command connect_trainer missing required key id"},
      {args(R"([1])"), "command connect_trainer missing required key id"},
      {webshell::RawBody{"F3", {}},
       "command connect_trainer expected a value for key id but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    auto got = json_argument<std::string>("connect_trainer", c.payload, "id");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "invalid args `id` for command `connect_trainer`: " + c.detail);
  }
  // A value of the wrong type carries the decoder's own description.
  auto wrong = json_argument<std::string>("connect_trainer", args(R"({"id": 7})"), "id");
  ASSERT_FALSE(wrong);
  // rfind with position 0 matches at the start or not at all, so this tests the prefix. The next
  // check asks for something after it without fixing the decoder's wording.
  EXPECT_EQ(wrong.error().rfind("invalid args `id` for command `connect_trainer`: ", 0), 0u);
  EXPECT_GT(wrong.error().size(), std::string("invalid args `id` for command `connect_trainer`: ").size());
  // Optional covers absence, not a wrong type: this is an error and not an empty value.
  EXPECT_FALSE(optional_json_argument<std::string>("pair_shifter", args(R"({"id": 7})"), "id"));
}

TEST(DeviceCommand, StateThatIsNotManagedIsNamed) {
  webshell::StateRegistry registry;
  auto missing = managed_state<int>(registry, "unpair_trainer");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `state` on command `unpair_trainer`. You must call `.manage()` before "
            "using this command");
  // The same registry and call now succeed, so the lookup happens at the time of the call.
  registry.manage(std::make_shared<int>(3));
  auto found = managed_state<int>(registry, "unpair_trainer");
  ASSERT_TRUE(found);
  EXPECT_EQ(**found, 3);
}

}  // namespace
}  // namespace kestrun::client
