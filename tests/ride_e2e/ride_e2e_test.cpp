// Whole rides with nothing faked but the rider: the ride runner starts the
// real server stand-in on loopback, the core rides it with the simulated
// rider as its trainer, and the ride's samples, report and the server's
// record are read back. The server runs ten times faster than real time.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/client/ride/runner.hpp"
#include "kestrun/client/ride/simulated_rider.hpp"
#include "kestrun/client/store/summary.hpp"
#include "ride/ride_fixtures.hpp"

namespace kestrun::client {
namespace {

using namespace testing;
using ::testing::IsEmpty;

constexpr std::uint16_t kBaseW = 100;
constexpr double kTimeScale = 10.0;
constexpr auto kWallLimit = std::chrono::seconds(60);

// What the ride's observer saw of the own rider in one view.
struct SeenView {
  std::uint64_t tick;
  std::uint16_t power_w;
  std::uint8_t cadence_rpm;
};

class NoWorkouts final : public RideWorkouts {
 public:
  bool has_builtin_workouts(const std::optional<std::string>&) override { return false; }
  RideWorkout workout_for_ride(const std::string&, const WorkoutChoice&, std::uint16_t, bool) override {
    ADD_FAILURE() << "these rides have no workout";
    return {};
  }
};

// A 300 m road straight north: 6 % up to a summit 9 m high at 150 m, then
// 6 % down to the start's height.
std::string hill_gpx() {
  std::vector<TrackPoint> points;
  const double metres_per_degree = 6371000.0 * std::numbers::pi / 180.0;
  for (int i = 0; i <= 60; ++i) {
    points.push_back({i * 5.0 / metres_per_degree, 0.0, 0.3 * std::min(i, 60 - i)});
  }
  return gpx_text(points);
}

// Binding 127.0.0.1:port as a listening server does (address reuse on, so
// the closed connections' TIME_WAIT does not count): 0, or the errno.
int bind_as_a_server(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback_sockaddr(port);
  const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// One whole ride and what it left.
struct FinishedRide {
  std::vector<SeenView> views;
  std::optional<RideCoreResult> result;  // none when the ride never got to its end
  std::vector<wire::Value> record;
  std::uint16_t server_port = 0;

  const RideCoreReport& report() const { return *result ? **result : result->error().report; }
};

class RideEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bind_within(START_LOCK_PORT), 0) << "127.0.0.1:47878 is taken before the test";
    auto db = open_ride_store(data_ / "rides.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    state_ = std::make_unique<RideSessionState>(make_ride_store(std::move(*db)), server_program(), data_ / "workouts");
    **state_->time_scale.lock() = kTimeScale;
  }

  void TearDown() override {
    state_.reset();
    settle();
    EXPECT_THAT(server_children(), IsEmpty()) << "a server outlived the test";
  }

  // Rides `route` from the start to its end: go once a view shows the
  // rider's steady effort, `stop` after `stop_after_s` of ride time from
  // then (never without it), and the server's record awaited before the
  // ride's handle (and with it the server) is dropped.
  FinishedRide ride(RouteSource route, std::optional<std::string> script, std::optional<double> stop_after_s) {
    FinishedRide out;
    StandinSettings settings(std::move(script));
    // Go and stop are sent from the observer itself, at the view that calls
    // for them, so a busy machine cannot make the ride longer.
    std::optional<runtime::WatchSender<bool>> go;
    std::optional<runtime::WatchSender<bool>> stop;
    std::optional<std::uint64_t> go_tick;
    auto rider = spawn_simulated_rider(kBaseW);
    RideRequest request{LocalServer(std::move(route), false)};
    request.rider = protocol::RiderProfileWire{"Sim", 75.0, 9.0, 0.3, 0.004, 0.97, std::uint16_t{250}, {}};
    request.ftp_w = 250;
    request.trainer = rider.control;
    request.observer = rider.observer.wrap([&](const RideView& view) {
      for (const auto& r : view.riders) {
        if (r.id != view.self_id) continue;
        out.views.push_back({view.tick, r.power_w, r.cadence_rpm});
        if (go && !go_tick && r.power_w == 160) {
          go_tick = view.tick;
          go->send(true);
        }
        if (stop && go_tick && stop_after_s &&
            view.tick >= *go_tick + static_cast<std::uint64_t>(*stop_after_s * TICKS_PER_SECOND)) {
          stop->send(true);
        }
      }
    });

    auto start = driver_.start(run_ride(*state_, std::move(request), services()));
    auto started = driver_.finish(start);
    if (!started || !started->has_value() || !started->value().has_value()) {
      ADD_FAILURE() << "the ride did not start";
      return out;
    }
    auto done = started->value()->done;
    with_handle([&](RideHandle& handle) {
      go = *handle.go;
      stop = *handle.stop;
    });
    if (!until([&] { return *done.borrow(); })) return out;
    EXPECT_TRUE(go_tick.has_value()) << "the rider never showed its steady effort";

    std::optional<RideHandle> handle = take_handle();
    if (!handle) return out;
    auto joined = handle->task->blocking_join();
    if (!joined) {
      ADD_FAILURE() << "the core task failed: " << joined.error().text();
      return out;
    }
    out.result = std::move(*joined);

    // The server writes its record as the frames arrive: wait for the last
    // Input, or for the close after which it reads none.
    const auto inputs = out.report().inputs_sent;
    until([&] {
      const auto record = settings.record_lines();
      return input_ticks(record).size() >= inputs || closed_by_script(record);
    });
    out.record = settings.record_lines();
    for (const auto& line : out.record) {
      if (const auto* event = line.find("event"); event != nullptr && event->as_string() == "listening") {
        out.server_port = static_cast<std::uint16_t>(line.find("port")->as_u64());
      }
    }
    handle.reset();
    settle();
    print_totals(out.report());
    return out;
  }

  static std::vector<std::uint64_t> input_ticks(const std::vector<wire::Value>& record) {
    std::vector<std::uint64_t> out;
    for (const auto& line : record) {
      const auto* message = line.find("message");
      if (message == nullptr || !message->is_object()) continue;
      if (const auto* input = message->find("Input")) out.push_back(input->find("tick")->as_u64());
    }
    return out;
  }

  static bool closed_by_script(const std::vector<wire::Value>& record) {
    return std::any_of(record.begin(), record.end(), [](const wire::Value& line) {
      const auto* event = line.find("event");
      const auto* action = line.find("do");
      return event != nullptr && event->as_string() == "script" && action != nullptr && action->as_string() == "close";
    });
  }

  static std::size_t go_frames(const std::vector<wire::Value>& record) {
    std::size_t n = 0;
    for (const auto& line : record) {
      const auto* message = line.find("message");
      if (message == nullptr) continue;
      if ((message->is_string() && message->as_string() == "Go") || (message->is_object() && message->find("Go"))) ++n;
    }
    return n;
  }

  // The server's lifetime ended with the ride: reaped, and its port free.
  void expect_server_gone(const FinishedRide& ride) {
    EXPECT_THAT(server_children(), IsEmpty());
    ASSERT_NE(ride.server_port, 0);
    EXPECT_EQ(bind_as_a_server(ride.server_port), 0) << "port " << ride.server_port;
  }

 private:
  template <class Pred>
  bool until(Pred done) {
    return driver_.until(done, Pace::Real, std::chrono::hours(1), kWallLimit);
  }

  template <class F>
  void with_handle(F use) {
    auto slot = ride_slot_lock(*state_);
    ASSERT_TRUE(slot.has_value()) << slot.error();
    ASSERT_TRUE((*slot)->handle.has_value()) << "no ride in the slot";
    use(*(*slot)->handle);
  }

  // Out of the slot, as the end of a ride takes it.
  std::optional<RideHandle> take_handle() {
    auto slot = ride_slot_lock(*state_);
    if (!slot) {
      ADD_FAILURE() << slot.error();
      return std::nullopt;
    }
    std::optional<RideHandle> handle = std::move((*slot)->handle);
    (*slot)->handle.reset();
    (*slot)->running = false;
    if (!handle) ADD_FAILURE() << "no ride in the slot";
    return handle;
  }

  void settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < until) {
      driver_.io.restart();
      driver_.io.run_one_for(std::chrono::milliseconds(2));
    }
    runtime::run_until_idle(driver_.io);
  }

  RunnerServices services() {
    return RunnerServices{driver_.io.get_executor(), driver_.clock,
                          [this]() -> expected<SharedCatalogue, CatalogueError> { return SharedCatalogue(catalogue_); },
                          workouts_};
  }

  static void print_totals(const RideCoreReport& report) {
    const RideTotals totals = summarise_ride(report.samples);
    std::string bests;
    for (const auto& best : ride_power_bests(report.samples)) bests += fmt::format(" {}s:{}W", best.duration_s, best.power_w);
    std::printf("ride: %.1f s, %.1f m, %u samples, average %u W, max %u W, bests%s\n", report.duration_s,
                report.distance_ridden_m, static_cast<unsigned>(report.samples.size()), totals.average_power_w,
                totals.max_power_w, bests.c_str());
  }

  Driver driver_;
  kestrun::testing::TempDir data_{"kestrun-ride-e2e"};
  std::shared_ptr<FolderCatalogue> catalogue_ = std::make_shared<FolderCatalogue>();
  NoWorkouts workouts_;
  std::unique_ptr<RideSessionState> state_;
};

// Samples one a second, with consecutive clock seconds.
void expect_one_sample_a_second(const std::vector<RideSample>& samples) {
  for (std::size_t i = 1; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i].t_s, samples[0].t_s + i) << "sample " << i;
  }
}

TEST_F(RideEndToEnd, AMinuteOnTheDefaultLoopAtTheSteadyEffortEndsByStop) {
  const FinishedRide ride = this->ride(RouteSource::DefaultLoop{}, std::nullopt, 60.0);
  ASSERT_TRUE(ride.result.has_value());
  ASSERT_TRUE(ride.result->has_value()) << ride.result->error().text();
  const RideCoreReport& report = **ride.result;

  // Stopped 1200 ticks after go: a sample for each of those 60 seconds.
  ASSERT_GE(report.samples.size(), 60U);
  EXPECT_LE(report.samples.size(), 61U);
  expect_one_sample_a_second(report.samples);
  for (const auto& sample : report.samples) {
    ASSERT_EQ(sample.power_w, 160) << "at " << sample.t_s << " s";
    ASSERT_EQ(sample.cadence_rpm, 85) << "at " << sample.t_s << " s";
  }
  const RideTotals totals = summarise_ride(report.samples);
  EXPECT_EQ(totals.average_power_w, 160);
  EXPECT_EQ(totals.max_power_w, 160);
  const auto bests = ride_power_bests(report.samples);
  ASSERT_FALSE(bests.empty());
  EXPECT_EQ(bests.front().power_w, 160);

  const RideSample& last = report.samples.back();
  EXPECT_GT(last.distance_m, 0.0);
  EXPECT_LE(report.distance_ridden_m - last.distance_m, last.speed_ms + 0.5);
  EXPECT_GE(report.distance_ridden_m, last.distance_m);

  // One Input per delivered view, numbered from 1, and one Go.
  EXPECT_EQ(report.inputs_sent, ride.views.size());
  const auto ticks = input_ticks(ride.record);
  ASSERT_EQ(ticks.size(), report.inputs_sent);
  for (std::size_t i = 0; i < ticks.size(); ++i) ASSERT_EQ(ticks[i], i + 1);
  EXPECT_EQ(go_frames(ride.record), 1U);
  ASSERT_FALSE(ride.record.empty());
  std::vector<std::string> argv;
  for (const auto& arg : ride.record.front().find("argv")->as_array()) argv.push_back(arg.as_string());
  const auto scale = std::find(argv.begin(), argv.end(), "--time-scale");
  ASSERT_NE(scale, argv.end());
  ASSERT_NE(scale + 1, argv.end());
  EXPECT_EQ(*(scale + 1), "10");
  expect_server_gone(ride);
}

TEST_F(RideEndToEnd, AnOpenHillEndsWhenTheServerFinishesTheRider) {
  kestrun::testing::TempDir files{"kestrun-ride-e2e-gpx"};
  const auto gpx = files.write("hill.gpx", hill_gpx());
  const FinishedRide ride = this->ride(RouteSource::RouteFile{gpx}, std::nullopt, std::nullopt);
  ASSERT_TRUE(ride.result.has_value());
  ASSERT_TRUE(ride.result->has_value()) << ride.result->error().text();
  const auto& samples = (*ride.result)->samples;
  ASSERT_FALSE(samples.empty());
  expect_one_sample_a_second(samples);

  int on_climb = 0;
  int on_descent = 0;
  for (const auto& sample : samples) {
    if (sample.route_distance_m > 30.0 && sample.route_distance_m < 130.0) {
      ++on_climb;
      EXPECT_EQ(sample.power_w, 160) << "climbing at " << sample.route_distance_m << " m";
      EXPECT_EQ(sample.cadence_rpm, 88) << "climbing at " << sample.route_distance_m << " m";
    }
    if (sample.route_distance_m > 170.0 && sample.route_distance_m < 280.0) {
      ++on_descent;
      EXPECT_EQ(sample.power_w, 0) << "descending at " << sample.route_distance_m << " m";
      EXPECT_EQ(sample.cadence_rpm, 0) << "descending at " << sample.route_distance_m << " m";
    }
  }
  EXPECT_GT(on_climb, 10);
  EXPECT_GT(on_descent, 2);
  EXPECT_GT(samples.back().route_distance_m, 280.0);
  expect_server_gone(ride);
}

TEST_F(RideEndToEnd, AServerThatHangsUpMidRideEndsItWithTheSamplesSoFar) {
  const FinishedRide ride =
      this->ride(RouteSource::DefaultLoop{}, R"({"events": [{"after": 600, "do": "close"}]})", std::nullopt);
  ASSERT_TRUE(ride.result.has_value());
  ASSERT_FALSE(ride.result->has_value());
  EXPECT_EQ(ride.result->error().text(), "the server closed the connection before the ride finished");
  const auto& samples = ride.result->error().report.samples;
  // 600 snapshots are 30 s of ride time, less the few before go.
  EXPECT_GE(samples.size(), 25U);
  EXPECT_LE(samples.size(), 31U);
  expect_one_sample_a_second(samples);
  for (const auto& sample : samples) ASSERT_EQ(sample.power_w, 160) << "at " << sample.t_s << " s";
  // The server read the Inputs up to its close, in order.
  const auto ticks = input_ticks(ride.record);
  ASSERT_FALSE(ticks.empty());
  EXPECT_LE(ticks.size(), ride.result->error().report.inputs_sent);
  for (std::size_t i = 0; i < ticks.size(); ++i) ASSERT_EQ(ticks[i], i + 1);
  expect_server_gone(ride);
}

}  // namespace
}  // namespace kestrun::client
