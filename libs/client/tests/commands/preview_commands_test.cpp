// The route preview's rows: the route-maker gate before any argument, the
// steering rows without a preview, a preview started, steered and stopped
// through the table, and the page load that ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "dispatch_testing.hpp"
#include "kestrun/client/app/app.hpp"
#include "kestrun/client/app/initial_state.hpp"
#include "kestrun/testing/drive.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/text_file.hpp"
#include "route_folder.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using client::testing::call;
using client::testing::error;
using client::testing::object;
using webshell::Answer;
using wire::Value;

// Drives the route preview through the command dispatcher and checks both the answers and the
// threads and state behind them. The fixture puts one editor state and one preview on an app; a
// test that needs the gated rows sets `route_maker` first. What the preview sends lands in a
// mutex-guarded list, as it comes from a thread other than the test's. Preview threads start and
// end in their own time, so their effects are polled for, up to five seconds in 5 ms steps, rather
// than read once.
bool wait_for(const std::function<bool()>& done) {
  return kestrun::testing::poll_until(done, std::chrono::seconds(5), std::chrono::milliseconds(5));
}

class PreviewRows : public ::testing::Test {
 protected:
  void SetUp() override {
    app.state().manage(editor);
    app.state().manage(preview);
    // The hook holds its own share of the list, so a send during teardown still has somewhere to
    // write.
    preview->events = [sent = sent](std::string_view, std::string_view json) -> expected<void, std::string> {
      std::lock_guard lock(sent->first);
      sent->second.push_back(*wire::parse_value(json));
      return {};
    };
  }
  // The thread count takes no preview as argument, so a thread left running here would be counted
  // by the next test too.
  void TearDown() override {
    (void)stop_preview(*preview);
    EXPECT_TRUE(wait_for([] { return running_preview_threads() == 0; }));
  }

  Answer run(std::string name, Value args = Value::object()) { return call(app, std::move(name), std::move(args)).wait(); }
  Answer start() { return run("start_preview", object({{"path", Value(folder.recipe().string())}, {"speed_kmh", Value(36.0)}})); }
  std::size_t sends() {
    std::lock_guard lock(sent->first);
    return sent->second.size();
  }
  // Returns a copy made under the lock, as a later push may move the elements. The list must not
  // be empty: callers check `sends()` first, and nothing takes entries out in between.
  wire::Value last_sent() {
    std::lock_guard lock(sent->first);
    return sent->second.back();
  }

  // Declared before `data_home`, which reads this folder's path while it is being built; members
  // are built in the order they stand.
  footage_bake::testing::RouteFolder folder;
  // The route folder is a project of the data folder, as the commands ask.
  kestrun::testing::ScopedEnv data_home{"XDG_DATA_HOME", folder.dir.path().string()};
  webshell::AppHandle app;
  std::shared_ptr<EditorState> editor = std::make_shared<EditorState>();
  std::shared_ptr<RoutePreview> preview = std::make_shared<RoutePreview>();
  std::shared_ptr<std::pair<std::mutex, std::vector<Value>>> sent =
      std::make_shared<std::pair<std::mutex, std::vector<Value>>>();
};

// Each call but none of its arguments would be accepted or refused in its own way; the one common
// answer shows that the gate comes first. The package is made beforehand, so its absence cannot be
// the reason.
TEST_F(PreviewRows, WithoutTheFlagTheRouteMakingRowsRefuseBeforeTheirArguments) {
  folder.light_stage();
  const std::pair<const char*, Value> calls[] = {
      {"start_preview", object({{"path", Value(folder.recipe().string())}, {"speed_kmh", Value("fast")}})},
      {"start_preview", Value::object()},
      {"profile_range", object({{"path", Value(1)}, {"from_m", Value("x")}})},
      {"route_step", Value::object()},
      {"route_step", object({{"path", Value(folder.recipe().string())}})},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), error("not_a_route_maker")) << name;
  EXPECT_EQ(running_preview_threads(), 0u);

  // The first call again, now past the gate: only here is the text "fast" found not to be a
  // number.
  editor->route_maker.store(true);
  EXPECT_EQ(run("start_preview", object({{"path", Value(folder.recipe().string())}, {"speed_kmh", Value("fast")}})),
            error("invalid args `speed_kmh` for command `start_preview`: invalid type: string \"fast\", expected f64"));
}

TEST_F(PreviewRows, TheSteeringRowsHaveNoGateAndAnswerNullWithoutAPreview) {
  EXPECT_EQ(run("stop_preview"), Answer::of_value(nullptr));
  EXPECT_EQ(run("seek_preview", object({{"distance_m", Value(5.0)}})), Answer::of_value(nullptr));
  EXPECT_EQ(run("set_preview_speed", object({{"speed_kmh", Value(5.0)}})), Answer::of_value(nullptr));
  EXPECT_EQ(run("set_preview_check", object({{"on", Value(true)}})), Answer::of_value(nullptr));
  // Steering must not bring a preview into being: the slot is still empty after all four rows.
  EXPECT_FALSE(preview->playing.lock().value()->has_value());
}

TEST_F(PreviewRows, APreviewStartsIsSteeredAndEndsWithAPageLoad) {
  editor->route_maker.store(true);
  // The flag is on but the package is not made, so the start itself fails, naming the file it
  // lacks.
  const Answer missing = start();
  ASSERT_EQ(missing.kind, Answer::Kind::Error);
  EXPECT_TRUE(missing.value.as_string().starts_with(wire::display_path(folder.side(".ride.json")) + ": "));
  EXPECT_TRUE(missing.value.as_string().ends_with("; the light stage has not made the package yet"));

  folder.light_stage();
  ASSERT_EQ(start(), Answer::of_value(nullptr));
  ASSERT_EQ(start(), Answer::of_value(nullptr));
  // The second start takes the first one's place. The first thread may still be ending, hence a
  // wait for the count of 1 rather than a plain check.
  EXPECT_TRUE(wait_for([] { return running_preview_threads() == 1; }));
  ASSERT_EQ(run("set_preview_check", object({{"on", Value(true)}})), Answer::of_value(nullptr));
  ASSERT_EQ(run("seek_preview", object({{"distance_m", Value(100.0)}})), Answer::of_value(nullptr));
  ASSERT_EQ(run("set_preview_speed", object({{"speed_kmh", Value(0.0)}})), Answer::of_value(nullptr));
  // Speed 0 keeps the distance from moving on, so it can be compared exactly with the 100 m
  // sought. The `sends() > 0` test must stand first, as `last_sent` needs an entry.
  EXPECT_TRUE(wait_for([this] { return sends() > 0 && last_sent().find("distance_ridden_m")->as_f64() == 100; }));
  EXPECT_EQ(last_sent().find("riders")->as_array().size(), 4u);

  // No stop command is given: the start of a page load alone has to empty the slot and end the
  // thread.
  on_page_load(app, webshell::PageLoad::Started, [](const webshell::AppHandle&) {});
  EXPECT_TRUE(wait_for([] { return running_preview_threads() == 0; }));
  EXPECT_FALSE(preview->playing.lock().value()->has_value());
}

TEST_F(PreviewRows, AProfileRangeAnswersTheSameRangeEitherWayRound) {
  editor->route_maker.store(true);
  folder.light_stage();
  const Value recipe = *wire::parse_value(footage::Recipe::to_json(folder.recipe_value));
  auto ask = [&](double from, double to) {
    return run("profile_range", object({{"path", Value(folder.recipe().string())}, {"recipe", recipe},
                                        {"from_m", Value(from)}, {"to_m", Value(to)}}));
  };
  const Answer forward = ask(100, 600);
  ASSERT_EQ(forward.kind, Answer::Kind::Value) << wire::to_json_text(forward.value);
  // Without this check the comparison below would also hold for two empty ranges.
  EXPECT_LT(forward.value.find("from_s")->as_f64(), forward.value.find("to_s")->as_f64());
  EXPECT_EQ(ask(600, 100), forward);
}

}  // namespace
}  // namespace kestrun::client
