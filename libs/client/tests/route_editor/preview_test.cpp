// The route preview: the playback loop's ticks, seeks, stop and failed
// sends over a recording sink, the commands over a route folder, and the
// footage times of a stretch of the route.
#include "kestrun/client/route_editor/preview.hpp"
#include "kestrun/client/base/page_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kestrun/wire/text.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/testing/drive.hpp"
#include "route_folder.hpp"

namespace kestrun::client {
namespace {

namespace fs = std::filesystem;
using footage_bake::testing::RouteFolder;

// Keeps what it is sent; from the `fail_from`-th send on it refuses.
// `on_send` runs between two ticks, after send n (counted from 1).
struct PreviewRecorder {
  // Guards the list between the playback thread, which appends to it, and a test thread asking for
  // count().
  std::mutex mutex;
  std::vector<wire::Value> sent;
  // The largest value means no send is refused unless a test sets a lower number.
  std::size_t fail_from = std::numeric_limits<std::size_t>::max();
  // Called with the mutex held, so a hook must not call count(): std::mutex can't be locked twice
  // by one thread.
  std::function<void(std::size_t)> on_send;

  // The sink shares ownership of the recorder, so a playback thread that still holds the sink
  // can't outlive what it writes to.
  static PageEventSink sink(const std::shared_ptr<PreviewRecorder>& self) {
    return [self](std::string_view name, std::string_view json) -> expected<void, std::string> {
      std::lock_guard lock(self->mutex);
      EXPECT_EQ(name, "snapshot");
      auto value = wire::parse_value(json);
      EXPECT_TRUE(value.has_value()) << json;
      // Text that doesn't parse is stored as an empty value, so the number of entries still equals
      // the number of sends.
      self->sent.push_back(value ? *value : wire::Value());
      if (self->on_send) self->on_send(self->sent.size());
      // Checked after storing and after the hook, so the refused send counts too: with fail_from 3
      // the list ends with three entries.
      if (self->sent.size() >= self->fail_from) return unexpected(std::string("no page is left to receive it"));
      return {};
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
};

// These three readers expect their keys to be present and dereference the result of find directly.
double distance_of(const wire::Value& snapshot) { return snapshot.find("distance_ridden_m")->as_f64(); }
double speed_of(const wire::Value& snapshot) {
  return snapshot.find("riders")->as_array()[0].find("speed_ms")->as_f64();
}
double t_of(const wire::Value& snapshot) { return snapshot.find("t")->as_f64(); }

// A level route 100 m long: the second number is the same at both points, which gives the gradient
// 0.0 in the snapshots.
PreviewPlayback hundred_metres() { return PreviewPlayback{{{0, 100}, {100, 100}}}; }

// Runs the loop to its end on this thread; the sink ends it by failing.
std::shared_ptr<PreviewRecorder> play(PreviewPlayback state, const PreviewHandles& handles, std::size_t sends,
                               std::function<void(std::size_t)> on_send = {}) {
  auto recorder = std::make_shared<PreviewRecorder>();
  recorder->fail_from = sends;
  recorder->on_send = std::move(on_send);
  // Runs on the calling thread, so once play() returns nothing more is sent and tests may read the
  // list without the lock. A test must make the loop end, through the send limit or the stop flag.
  footage_snapshot_emit(std::move(state), handles, PreviewRecorder::sink(recorder), [] {});
  return recorder;
}

// Looks every 5 ms for up to 5 seconds and gives false if the condition never came true, so
// callers wrap it in an expectation.
bool wait_for(const std::function<bool()>& done) {
  return kestrun::testing::poll_until(done, std::chrono::seconds(5), std::chrono::milliseconds(5));
}

TEST(PreviewLoop, ThirtySixKmhReachesTheEndAfterAHundredTicksAndKeepsSending) {
  // 36 km/h is 10 m/s, and a tick is 0.1 s, so each tick rides 1 m and the 100 m take 100 ticks.
  const auto handles = footage_bake::RoutePreview::start(36);
  auto recorder = play(hundred_metres(), handles, 120);
  ASSERT_EQ(recorder->sent.size(), 120u);
  EXPECT_EQ(wire::to_json_text(recorder->sent[0]),
            R"({"average_power_w":null,"distance_ridden_m":1.0,"draft_cut":null,"draft_saved_w":null,)"
            R"("riders":[{"cadence_rpm":0,"distance_m":1.0,"gradient":0.0,"id":1,"offset":0.35,"power_w":0,)"
            R"("speed_ms":10.0}],"self_id":1,"t":0.1})");
  // Compared with a tolerance because it is the sum of many small steps; after the end the
  // distance is held at exactly 100.
  EXPECT_NEAR(distance_of(recorder->sent[99]), 100, 1e-9);
  for (std::size_t i = 100; i < 120; ++i) {
    EXPECT_EQ(distance_of(recorder->sent[i]), 100) << i;
    EXPECT_EQ(speed_of(recorder->sent[i]), 0) << i;
  }
  // Time goes on at the end of the route: 120 ticks of 0.1 s.
  EXPECT_NEAR(t_of(recorder->sent[119]), 12, 1e-9);
}

TEST(PreviewLoop, OnlyTheLastSeekBeforeATickCountsAndTimeStillGrows) {
  const auto handles = footage_bake::RoutePreview::start(36);
  auto recorder = play(hundred_metres(), handles, 6, [&handles](std::size_t n) {
    if (n == 1) {
      // Three seeks before one tick: the next snapshot is at exactly 70, so the earlier two are
      // dropped and the tick of a seek adds no riding on top.
      for (double to : {30.0, 50.0, 70.0}) footage_bake::RoutePreview::seek(handles, to);
    }
    // Targets outside the route are held to its ends: -5 becomes 0, and 500 further down becomes
    // 100, where the speed drops to 0.
    if (n == 2) footage_bake::RoutePreview::seek(handles, -5);
    if (n == 3) footage_bake::RoutePreview::seek(handles, std::numeric_limits<double>::quiet_NaN());
    if (n == 4) footage_bake::RoutePreview::seek(handles, 500);
  });
  // The hook after send n runs before the next tick, so what it does shows at index n: the seeks
  // made at n = 1 are seen in sent[1].
  const auto& sent = recorder->sent;
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(distance_of(sent[1]), 70);
  EXPECT_EQ(speed_of(sent[1]), 10);  // a seek leaves the speed as it was
  EXPECT_EQ(distance_of(sent[2]), 0);
  EXPECT_EQ(distance_of(sent[3]), 0);  // NaN: nothing moves
  EXPECT_EQ(distance_of(sent[4]), 100);
  EXPECT_EQ(speed_of(sent[4]), 0);
  EXPECT_EQ(distance_of(sent[5]), 100);
  EXPECT_NEAR(t_of(sent[5]), 0.6, 1e-9);
}

TEST(PreviewLoop, SpeedAndCheckChangesReachTheNextTick) {
  // A speed that is not a number counts as standing still, so the first tick stays at 0.
  const auto handles = footage_bake::RoutePreview::start(std::numeric_limits<double>::quiet_NaN());
  auto recorder = play(PreviewPlayback{{{0, 100}, {200, 100}}}, handles, 3, [&handles](std::size_t n) {
    // 72 km/h is 20 m/s, which is 2 m in one tick.
    if (n == 1) footage_bake::RoutePreview::set_speed(handles, 72);
    // Turning the check on adds three riders to the rider itself, hence four.
    if (n == 2) footage_bake::RoutePreview::set_check(handles, true);
  });
  ASSERT_EQ(recorder->sent.size(), 3u);
  EXPECT_EQ(distance_of(recorder->sent[0]), 0);
  EXPECT_EQ(distance_of(recorder->sent[1]), 2);
  EXPECT_EQ(recorder->sent[1].find("riders")->as_array().size(), 1u);
  EXPECT_EQ(recorder->sent[2].find("riders")->as_array().size(), 4u);
}

TEST(PreviewLoop, AFailedSendOrTheStopFlagEndsTheLoop) {
  const auto handles = footage_bake::RoutePreview::start(36);
  EXPECT_EQ(play(hundred_metres(), handles, 3)->sent.size(), 3u);

  auto stopped = play(hundred_metres(), handles, 100, [&handles](std::size_t n) {
    // Set during the second send, and looked at before the third.
    if (n == 2) handles.stop->store(true);
  });
  EXPECT_EQ(stopped->sent.size(), 2u);
  // Uses the same handles, whose stop flag is still set, so the loop ends before its first send.
  EXPECT_EQ(play(hundred_metres(), handles, 100)->sent.size(), 0u);
}

class PreviewCommands : public ::testing::Test {
 protected:
  void SetUp() override { preview.events = PreviewRecorder::sink(recorder); }
  void TearDown() override {
    (void)stop_preview(preview);
    // The thread count is shared by the whole process. Waiting for zero keeps a thread that is
    // still ending out of the counts of the next test.
    EXPECT_TRUE(wait_for([] { return running_preview_threads() == 0; }));
  }
  expected<void, std::string> start(double kmh = 36) {
    return start_preview(preview, folder.dir / "data", folder.recipe(), kmh, {});
  }

  RouteFolder folder;
  RoutePreview preview;
  std::shared_ptr<PreviewRecorder> recorder = std::make_shared<PreviewRecorder>();
};

TEST_F(PreviewCommands, WithoutTheRideProfileNothingStarts) {
  // The light stage has not run in this folder yet, so the ride profile is missing and the message
  // ends with the hint about it.
  const auto error = start().error();
  const std::string ride = wire::display_path(folder.side(".ride.json"));
  EXPECT_TRUE(error.starts_with(ride + ": ")) << error;
  EXPECT_TRUE(error.ends_with("; the light stage has not made the package yet")) << error;
  // A failed start leaves the slot empty, so the steering commands see no preview.
  EXPECT_FALSE(preview.playing.lock().value()->has_value());
  EXPECT_NE(start_preview(preview, folder.dir.path(), folder.dir / "col.json", 36, {}).error().find("col.json"),
            std::string::npos);

  folder.light_stage();
  // Now the file exists but can't be parsed. The hint about the light stage belongs to a missing
  // file only and must not appear here.
  folder.write(folder.side(".ride.json"), "{ not a profile");
  const auto broken = start().error();
  EXPECT_TRUE(broken.starts_with(ride + ": ")) << broken;
  EXPECT_EQ(broken.find("light stage"), std::string::npos) << broken;
}

TEST_F(PreviewCommands, ASecondStartLeavesExactlyOneThreadAndStopEndsIt) {
  folder.light_stage();
  ASSERT_TRUE(start().has_value());
  // Copied before the second start replaces the handles in the slot, so the first playback's stop
  // flag can still be looked at. The lock is released at the end of this statement.
  const PreviewHandles first = **preview.playing.lock().value();
  ASSERT_TRUE(start(18).has_value());
  EXPECT_TRUE(first.stop->load());
  // The second start only raises the first thread's flag, so for a moment both may be running; the
  // count is polled, not read once.
  EXPECT_TRUE(wait_for([] { return running_preview_threads() == 1; }));
  EXPECT_TRUE(wait_for([this] { return recorder->count() >= 3; }));

  ASSERT_TRUE(stop_preview(preview).has_value());
  EXPECT_TRUE(wait_for([] { return running_preview_threads() == 0; }));
  EXPECT_FALSE(preview.playing.lock().value()->has_value());
  const std::size_t after = recorder->count();
  // Longer than two ticks of 0.1 s, so a thread that went on sending would show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(recorder->count(), after);
}

TEST_F(PreviewCommands, AFailedSendEndsThePlaybackThread) {
  folder.light_stage();
  // Set before the start, while no other thread uses the recorder.
  recorder->fail_from = 2;
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(wait_for([] { return running_preview_threads() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // The second send is the refused one; it is recorded, and none follows it.
  EXPECT_EQ(recorder->count(), 2u);
}

TEST_F(PreviewCommands, WithoutAPreviewTheSteeringCommandsDoNothing) {
  // Having nothing to steer is no error, so the page may send these at any moment without knowing
  // whether a preview is running.
  EXPECT_TRUE(set_preview_speed(preview, 20).has_value());
  EXPECT_TRUE(seek_preview(preview, 20).has_value());
  EXPECT_TRUE(set_preview_check(preview, true).has_value());
  EXPECT_TRUE(stop_preview(preview).has_value());
  EXPECT_FALSE(preview.playing.lock().value()->has_value());
}

TEST_F(PreviewCommands, APoisonedLockAnswersItsSentence) {
  try {
    // The guard is still held when the exception leaves the block, and that is what poisons the
    // lock.
    auto held = preview.playing.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  // With the package in place a start would otherwise succeed, so the error can only come from the
  // lock.
  folder.light_stage();
  EXPECT_EQ(start().error(), POISONED_PREVIEW_TEXT);
  EXPECT_EQ(set_preview_speed(preview, 1).error(), POISONED_PREVIEW_TEXT);
  EXPECT_EQ(seek_preview(preview, 1).error(), POISONED_PREVIEW_TEXT);
  EXPECT_EQ(set_preview_check(preview, true).error(), POISONED_PREVIEW_TEXT);
  EXPECT_EQ(stop_preview(preview).error(), POISONED_PREVIEW_TEXT);
  // The poison lasts until it is cleared; without this, the stop in TearDown would get the same
  // refusal.
  preview.playing.clear_poison();
}

TEST_F(PreviewCommands, AProfileRangeReadsTheSameEitherWayRound) {
  folder.light_stage();
  // The recipe goes in as a value beside its path, in the form the page sends it.
  const wire::Value recipe = *wire::parse_value(footage::Recipe::to_json(folder.recipe_value));
  auto forward = profile_range(folder.dir.path(), folder.recipe(), recipe, 100, 500);
  ASSERT_TRUE(forward.has_value()) << forward.error();
  EXPECT_LT(forward->from_s, forward->to_s);
  EXPECT_GE(forward->from_s, 10);  // inside the kept footage
  // Distances given from the far end back are put in order, so from_s stays below to_s.
  EXPECT_EQ(profile_range(folder.dir.path(), folder.recipe(), recipe, 500, 100), forward);

  // A value that is no recipe is told apart from a file problem by the start of the message.
  EXPECT_TRUE(profile_range(folder.dir.path(), folder.recipe(), wire::Value(3), 0, 1).error().starts_with("the recipe: "));
  // The range also needs the camera file; when it is missing, the answer ends with the same hint
  // as a missing ride profile.
  fs::remove(folder.side(".camera.json"));
  EXPECT_TRUE(profile_range(folder.dir.path(), folder.recipe(), recipe, 0, 1)
                  .error()
                  .ends_with("; the light stage has not made the package yet"));
}

}  // namespace
}  // namespace kestrun::client
