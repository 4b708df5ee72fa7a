// The ride core against the ride server stand-in, a real process on
// 127.0.0.1 steered by its script and read back from its record: Go and the
// Input count, the server's ends, its silences, and a remote-style ride
// that reclaims its rider. Each ride is short (time scale 10) and bounded.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ride/core_peers.hpp"
#include "kestrun/client/ride/core/core.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

using namespace testing;
using kestrun::testing::ChildProcess;
using kestrun::testing::Environment;
using kestrun::testing::TempDir;

// One stand-in process with its script and record.
class Standin {
 public:
  explicit Standin(std::string_view script) {
    const auto script_file = folder_.write("script.json", script);
    record_ = folder_ / "record.jsonl";
    child_ = ChildProcess::start({(kestrun::testing::bin_dir() / "kestrun-server").string(), "--port", "0",
                                  "--time-scale", "10", "--script", script_file.string(), "--record",
                                  record_.string()},
                                 Environment::inherit()
                                     .set("NO_COLOR", "1")
                                     .unset("KESTRUN_LOG")
                                     .unset("KESTRUN_STANDIN_SCRIPT")
                                     .unset("KESTRUN_STANDIN_RECORD"));
    auto line = child_->wait_for_line("listening", std::chrono::seconds(10));
    if (!line) throw std::runtime_error("the stand-in did not listen: " + child_->output());
    const auto at = line->find(" port=");
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(at + 6)));
  }
  ~Standin() { child_->stop(std::chrono::seconds(2)); }

  transport::ServerAddress address() const { return loopback_address(port_); }

  // The record's lines of one event, as written.
  std::vector<std::string> events(std::string_view event) const {
    std::ifstream in(record_);
    std::vector<std::string> out;
    const std::string tag = "\"event\":\"" + std::string(event) + "\"";
    for (std::string line; std::getline(in, line);) {
      if (line.find(tag) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::vector<std::uint64_t> input_ticks() const {
    static const std::regex tick(R"("Input":\{[^}]*"tick":(\d+))");
    std::vector<std::uint64_t> out;
    for (const auto& line : events("recv")) {
      std::smatch match;
      if (std::regex_search(line, match, tick)) out.push_back(std::stoull(match[1]));
    }
    return out;
  }
  std::size_t count(std::string_view event, std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : events(event)) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  TempDir folder_{"kestrun-core-standin"};
  std::filesystem::path record_;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// One ride of the core on the test thread's io context.
class StandinRide {
 public:
  // On real time, or on a virtual clock that only the test moves.
  explicit StandinRide(bool virtual_time = false) {
    if (virtual_time) {
      auto stepping = std::make_unique<SteppingClock>(io);
      stepping_clock = stepping.get();
      clock_ = std::move(stepping);
    } else {
      clock_ = std::make_unique<runtime::RealClock>();
    }
  }

  void start(const Standin& server, RideSettings settings) {
    JoinContent content;
    content.rider = test_rider();
    content.route = "default-loop";
    auto joining = runtime::spawn(io.get_executor(), connect_and_join(JoinRequest(server.address(), content), *clock_));
    ASSERT_TRUE(drive([&] { return joining.is_finished(); }));
    auto joined = joining.blocking_join();
    ASSERT_TRUE(joined.has_value() && joined->has_value()) << (joined && !*joined ? (*joined).error().text() : "");
    RideCore core = RideCore::create(std::move(settings), std::move(**joined), trainer,
                                     HeartRateReceivers::of(heart_rate), {}, *clock_);
    rider_id = core.rider_id();
    auto go = renew_ride_watch(core);
    go.send(true);
    go_.emplace(std::move(go));
    auto [stop_sender, stop_receiver] = runtime::Watch<bool>::channel(false);
    stop.emplace(std::move(stop_sender));
    ViewCallback view = [this](const RideView& shown) { views.push_back(seen(shown)); };
    task.emplace(runtime::spawn(io.get_executor(),
                                run_ride_core(std::move(core), std::move(view), std::move(stop_receiver))));
  }

  // Runs the io context until `done()`, for at most 20 s of real time.
  template <class Pred>
  bool drive(Pred done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  RideCoreResult result() {
    EXPECT_TRUE(drive([&] { return task->is_finished(); }));
    auto out = task->blocking_join();
    if (!out) throw std::runtime_error(out.error().text());
    return std::move(*out);
  }

  asio::io_context io;
  std::shared_ptr<ScriptedTrainer> trainer = std::make_shared<ScriptedTrainer>();
  HeartRateRelay heart_rate = heart_rate_relay();
  std::vector<SeenView> views;
  std::uint64_t rider_id = 0;
  std::optional<runtime::WatchSender<bool>> stop;
  std::optional<runtime::JoinHandle<RideCoreResult>> task;
  SteppingClock* stepping_clock = nullptr;

 private:
  std::unique_ptr<runtime::Clock> clock_;
  std::optional<runtime::WatchSender<bool>> go_;
};

std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

TEST(CoreAgainstStandin, OneGoAndAnInputPerHandledSnapshotUntilTheOwnFinish) {
  Standin server(R"({"events": [{"after": 10, "do": "omit_self", "count": 3},
                                {"after": 30, "do": "finish_other"},
                                {"after": 40, "do": "finish"}]})");
  StandinRide ride;
  ride.start(server, test_settings(server.address()));
  const auto out = ride.result();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // 40 snapshots, three of them without the own rider: no view, no Input.
  EXPECT_EQ(ride.views.size(), 37U);
  EXPECT_EQ(out->inputs_sent, ride.views.size());
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < ride.views.size(); ++i) {
    const std::uint64_t step = ride.views[i].tick - ride.views[i - 1].tick;
    if (step != 1) {
      ++gaps;
      EXPECT_EQ(step, 4U);
    }
  }
  EXPECT_EQ(gaps, 1U);
  ride.drive([&] { return server.input_ticks().size() == out->inputs_sent; });
  EXPECT_EQ(server.input_ticks(), one_to(out->inputs_sent));
  EXPECT_EQ(server.count("recv", R"("message":"Go")"), 1U);
}

TEST(CoreAgainstStandin, TheServersEndsKeepTheSamplesSoFar) {
  struct Case {
    const char* script;
    std::uint64_t inputs;
    const char* text;
  };
  const Case cases[] = {
      {R"({"events": [{"after": 50, "do": "close"}]})", 50,
       "the server closed the connection before the ride finished"},
      {R"({"events": [{"after": 45, "do": "garbage"}]})", 45,
       "protocol error: frame kind 7 is not one this build speaks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Standin server(c.script);
    StandinRide ride;
    ride.start(server, test_settings(server.address()));
    const auto out = ride.result();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), c.text);
    EXPECT_EQ(out.error().report.inputs_sent, c.inputs);
    EXPECT_GE(out.error().report.samples.size(), 2U);
  }
}

TEST(CoreAgainstStandin, ASilentServerGetsNoWatchdogWithoutAReclaimWindow) {
  log::Capture capture(log::Level::Warn);
  Standin server(R"({"events": [{"after": 20, "do": "silence"}]})");
  StandinRide ride(true);  // the core's silence is virtual, as long as we like
  ride.start(server, test_settings(server.address()));
  ASSERT_TRUE(ride.drive([&] { return ride.views.size() == 20; }));
  ride.stepping_clock->advance(std::chrono::seconds(30));
  EXPECT_FALSE(ride.task->is_finished());
  EXPECT_TRUE(warnings(capture, "no snapshot for the watchdog's span: the connection has stalled, reclaiming").empty());
  ride.stop->send(true);
  const auto out = ride.result();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->inputs_sent, 20U);
}

// A remote ride's reclaim window on plain TCP.
RideSettings remote_style(const Standin& server) {
  RideSettings settings = test_settings(server.address());
  settings.reclaim_window = std::chrono::seconds(60);
  return settings;
}

TEST(CoreAgainstStandin, ARemoteRideReclaimsItsRiderAfterTheServerWasDown) {
  log::Capture capture(log::Level::Warn);
  Standin server(R"({"events": [{"after": 20, "do": "down", "ms": 3000}]})");
  StandinRide ride;
  ride.start(server, remote_style(server));
  ASSERT_TRUE(ride.drive([&] { return ride.views.size() >= 40; })) << ride.views.size() << " views";
  ride.stop->send(true);
  const auto out = ride.result();
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(warnings(capture, "reclaim attempt failed: retrying").empty());
  // Joined twice, both times with the same rider; the rejoin carried the token.
  const auto joined = server.events("send");
  std::vector<std::string> riders;
  static const std::regex rider_of(R"("Joined":\{"rider_id":(\d+))");
  for (const auto& line : joined) {
    std::smatch match;
    if (std::regex_search(line, match, rider_of)) riders.push_back(match[1]);
  }
  ASSERT_EQ(riders.size(), 2U);
  EXPECT_EQ(riders[0], riders[1]);
  EXPECT_EQ(riders[0], std::to_string(ride.rider_id));
  EXPECT_EQ(server.count("recv", R"("session_token":"<masked>")"), 1U);
  // Inputs written as the server went down are lost with the connection;
  // the count runs on across the reclaim instead of starting again.
  ride.drive([&] {
    const auto ticks = server.input_ticks();
    return !ticks.empty() && ticks.back() == out->inputs_sent;
  });
  const auto ticks = server.input_ticks();
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back(), out->inputs_sent);
  // What arrived is one run from the first tick up to the drop and one run
  // from the reclaim to the last; how many fell between depends on how soon
  // the core saw the drop, which a loaded machine stretches (a slow core may
  // lose everything it wrote before the drop).
  std::size_t breaks = ticks.front() == 1 ? 0 : 1;
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_LT(ticks[i - 1], ticks[i]) << "at " << i;
    breaks += ticks[i] != ticks[i - 1] + 1 ? 1 : 0;
  }
  EXPECT_LE(breaks, 1U);
}

TEST(CoreAgainstStandin, ABrokenSnapshotOnARemoteRideIsReclaimedNotTheEnd) {
  Standin server(R"({"events": [{"after": 20, "do": "bad_snapshot"}]})");
  StandinRide ride;
  ride.start(server, remote_style(server));
  ASSERT_TRUE(ride.drive([&] { return ride.views.size() >= 40; })) << ride.views.size() << " views";
  EXPECT_FALSE(ride.task->is_finished());
  ride.stop->send(true);
  const auto out = ride.result();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(server.events("connect").size(), 2U);
}

}  // namespace
}  // namespace kestrun::client
