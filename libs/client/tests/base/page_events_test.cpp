// The page-event sink's device search emitter.
#include "kestrun/client/base/page_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::client {
namespace {

using ::testing::ElementsAre;

TEST(EmitDeviceSearch, SendsTheEventAndDropsAFailureToSendIt) {
  std::vector<std::pair<std::string, std::string>> sent;
  // The name and the JSON arrive as views, so the sink copies them into strings that can still be
  // compared after the call.
  PageEventSink sink = [&](std::string_view name, std::string_view json) -> kestrun::expected<void, std::string> {
    sent.emplace_back(name, json);
    return {};
  };
  emit_device_search(sink, R"({"devices":[]})");
  EXPECT_THAT(sent, ElementsAre(std::pair<std::string, std::string>{"device_search", R"({"devices":[]})"}));

  // A sink can fail in two ways, by returning an error or by throwing. Neither may reach the
  // caller, since a search must not end because the page could not be told about it.
  PageEventSink refusing = [](std::string_view, std::string_view) -> kestrun::expected<void, std::string> {
    return kestrun::unexpected(std::string("the window is gone"));
  };
  PageEventSink throwing = [](std::string_view, std::string_view) -> kestrun::expected<void, std::string> {
    throw std::runtime_error("boom");
  };
  EXPECT_NO_THROW(emit_device_search(refusing, "{}"));
  EXPECT_NO_THROW(emit_device_search(throwing, "{}"));
  // A sink with nothing to call is accepted as well.
  EXPECT_NO_THROW(emit_device_search(PageEventSink{}, "{}"));
}

}  // namespace
}  // namespace kestrun::client
