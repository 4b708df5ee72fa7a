// The updater's state as the page gets it.
#include "kestrun/client/update/updater.hpp"

#include <gtest/gtest.h>

namespace kestrun::client {
namespace {

// Checks the JSON of an UpdateState: a download of unknown size keeps its total key with null, a
// known size is written as a number, and the idle state has no further fields.
TEST(UpdateState, AnUnknownSizeIsNull) {
  EXPECT_EQ(wire::to_json_text(UpdateState(UpdateState::Downloading{"0.18.0", 1024, std::nullopt})),
            R"({"state":"downloading","version":"0.18.0","received":1024,"total":null})");
  EXPECT_EQ(wire::to_json_text(UpdateState(UpdateState::Downloading{"0.18.0", 1024, 4096})),
            R"({"state":"downloading","version":"0.18.0","received":1024,"total":4096})");
  EXPECT_EQ(wire::to_json_text(UpdateState(UpdateState::Idle{})), R"({"state":"idle"})");
}

}  // namespace
}  // namespace kestrun::client
