// The relays between device sessions and a ride: shifts into the command
// channel (with a lag), readings into the core, the ride's rebroadcast hub,
// and the command layer's sends.
#include "kestrun/client/ride/core/core_relays.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <vector>

#include "core_doubles.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client {
namespace {

using hardware::Shift;
using hardware::TrainerReading;
using testing::ScriptedTrainer;

// Relay coroutines run on an io_context that the tests turn by hand: a test sends into one end of
// a channel, calls run_until_idle, then looks at what came out of the other end. Three kinds of
// channel carry the data. A queue hands over its items in order, a broadcast gives a lagging
// subscriber only the newest items, and a watch holds just the latest value. Dropping a receiver
// in its own small scope plays a ride that has gone away, and the tests then check how the sending
// side answers.
TrainerReading watts(std::uint16_t power_w) {
  TrainerReading reading;
  reading.power_w = power_w;
  return reading;
}

// Stops at the first empty try_recv instead of waiting, so run the io_context before calling it.
// What it returns is gone from the queue, so a second call sees only controls sent since the
// first.
std::vector<RideControl> drain(runtime::QueueReceiver<RideControl>& commands) {
  std::vector<RideControl> out;
  while (auto control = commands.try_recv()) out.push_back(*control);
  return out;
}

TEST(ShifterRelay, ALaggingTaskForwardsTheNewest64InOrder) {
  asio::io_context io;
  log::Capture capture(log::Level::Debug);
  auto relay = shifter_relay();
  auto [commands, received] = runtime::Queue<RideControl>::channel();
  // Subscribed before the first press, so that all 100 count for this subscriber although its task
  // does not run until later. That makes the lag exact: 100 sent, 64 kept, 36 missed.
  auto subscription = relay.subscribe();
  std::vector<Shift> pressed;
  for (int i = 0; i < 100; ++i) {
    pressed.push_back(i % 3 == 0 ? Shift::Harder : Shift::Easier);
    relay.send(pressed.back());
  }
  std::optional<runtime::JoinHandle<void>> slot;
  spawn_shifter_relay(slot, commands, std::move(subscription), io.get_executor());
  runtime::run_until_idle(io);

  const auto forwarded = drain(received);
  ASSERT_EQ(forwarded.size(), 64U);
  for (std::size_t i = 0; i < forwarded.size(); ++i) {
    // The first 36 presses were overwritten, so forwarded[0] is press 36 and forwarded[63] is
    // press 99, the last one.
    EXPECT_EQ(forwarded[i], RideControl::shift_gear(pressed[36 + i])) << i;
  }
  int lags = 0;
  for (const auto& record : capture.records()) {
    if (record.message == "shifter relay fell behind") {
      ++lags;
      EXPECT_EQ(record.field_text("missed"), "36");
    }
  }
  // The whole gap is logged as one record with its size, not as one record per lost press.
  EXPECT_EQ(lags, 1);

  // A new ride's relay replaces the old one: a press reaches the core once.
  spawn_shifter_relay(slot, commands, relay.subscribe(), io.get_executor());
  runtime::run_until_idle(io);
  relay.send(Shift::Harder);
  runtime::run_until_idle(io);
  // Both spawns use the same slot and the same command channel. If the first task were still
  // running, this single press would arrive twice.
  EXPECT_EQ(drain(received).size(), 1U);

  // The core gone, the task ends at its next press.
  { auto gone = std::move(received); }
  relay.send(Shift::Easier);
  runtime::run_until_idle(io);
  EXPECT_TRUE(slot->is_finished());
}

// The bool tells whether the ride has a workout. It matters for workout controls alone; a
// difficulty change passes without regard to it.
TEST(RideControlSend, AnswersForAnEndedRideAndARideWithoutWorkout) {
  auto [commands, received] = runtime::Queue<RideControl>::channel();
  const auto workout = RideControl::workout_control(SkipBlockControl{});
  EXPECT_TRUE(send_ride_control(commands, true, RideControl::set_difficulty(0.5F)).has_value());
  EXPECT_TRUE(send_ride_control(commands, true, workout).has_value());
  EXPECT_EQ(send_ride_control(commands, false, workout).error(), "this ride has no workout");
  // Three sends, two controls: the refused one was never queued.
  EXPECT_EQ(drain(received).size(), 2U);

  { auto ended = std::move(received); }
  EXPECT_EQ(send_ride_control(commands, true, RideControl::set_difficulty(0.5F)).error(),
            "the ride has already ended");
  EXPECT_EQ(send_ride_control(commands, true, RideControl::ride_on(7)).error(), "the ride has already ended");
  // Both refusals apply here, and the missing workout is reported before the ended ride.
  EXPECT_EQ(send_ride_control(commands, false, workout).error(), "this ride has no workout");
}

TEST(HeartRateRelay, StartsWithNoMonitor) {
  const auto relay = heart_rate_relay();
  const auto receivers = HeartRateReceivers::of(relay);
  EXPECT_EQ(read_watch_flag(receivers.monitor), NO_HEART_RATE_MONITOR);
  relay.monitor.send(1);
  EXPECT_EQ(read_watch_flag(receivers.monitor), 1);
}

TEST(TrainerReadingsIntoCore, FeedsTheQueueAndTheWatchUntilNobodyWatches) {
  asio::io_context io;
  auto [trainer, subscription] = runtime::Broadcast<TrainerReading>::channel(64);
  auto [latest, latest_seen] = runtime::Watch<std::optional<TrainerReading>>::channel(std::nullopt);
  auto [queue, queued] = runtime::Queue<TrainerReading>::channel();
  auto task = runtime::spawn(io.get_executor(),
                             trainer_readings_into_core(std::move(subscription), std::move(latest), std::move(queue)));
  for (std::uint16_t w : {100, 110, 120}) trainer.send(watts(w));
  runtime::run_until_idle(io);
  // The watch shows just the last of the three readings, while the queue below still holds each of
  // them in order.
  EXPECT_EQ(latest_seen.borrow()->value().power_w, 120);
  std::vector<std::uint16_t> in_order;
  while (auto reading = queued.try_recv()) in_order.push_back(reading->power_w);
  EXPECT_EQ(in_order, (std::vector<std::uint16_t>{100, 110, 120}));

  // More than 64 behind: the oldest are skipped and the task goes on.
  for (std::uint16_t w = 0; w < 100; ++w) trainer.send(watts(w));
  runtime::run_until_idle(io);
  // 100 readings into a channel of 64 lose the oldest 36, but the newest, 99 W, still gets
  // through.
  EXPECT_EQ(latest_seen.borrow()->value().power_w, 99);
  EXPECT_FALSE(task.is_finished());

  { auto core_gone = std::move(latest_seen); }
  trainer.send(watts(1));
  runtime::run_until_idle(io);
  // The queue's receiver is still alive here, so losing the watch's receiver is enough to end the
  // task.
  EXPECT_TRUE(task.is_finished());
}

TEST(RideHub, RebroadcastsTheHeldTrainerOnceAndKeepsTheNewestWhenMuted) {
  asio::io_context io;
  auto held = std::make_shared<ScriptedTrainer>();
  auto hub = RideHub::create();
  RideTrainerControl control(held, hub, io.get_executor());
  auto first = spawn_rebroadcast_trainer_readings(control);
  auto second = control.subscribe();
  // Gives the spawned rebroadcast its turn before the first reading is sent.
  runtime::run_until_idle(io);

  held->send(watts(150));
  runtime::run_until_idle(io);
  EXPECT_EQ(first.try_recv()->power_w, 150);
  EXPECT_EQ(second.try_recv()->power_w, 150);
  EXPECT_FALSE(second.try_recv().has_value()) << "a second subscriber does not double the readings";

  hub->set_muted(true);
  held->send(watts(160));
  runtime::run_until_idle(io);
  EXPECT_FALSE(first.try_recv().has_value());
  // Muting stops the readings to subscribers, not the hub's own record of the newest one.
  EXPECT_EQ(hub->newest()->power_w, 160);

  // Everything else goes to the held trainer.
  held->current.mode = 1;
  EXPECT_EQ(control.status().mode, 1);
  auto applied = testing::start(io.get_executor(), [&]() -> asio::awaitable<bool> {
    co_return (co_await control.apply(hardware::TrainerDemand::of_power(180))).has_value();
  });
  runtime::run_until_idle(io);
  ASSERT_TRUE(applied.is_finished());
  EXPECT_EQ(held->applied.size(), 1U);
}

}  // namespace
}  // namespace kestrun::client
