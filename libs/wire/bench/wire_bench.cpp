// Speed of the JSON reader and writer: a 1 MB directory-style reply read as
// records and as a Value, and a snapshot-sized record written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace {

namespace wire = kestrun::wire;

enum class Sport { cycling, running, rowing };
// The words stand in the order of the enumerators. make_reply_text casts next() % 3 to Sport, so
// the values 0, 1 and 2 must all stay declared.
constexpr auto json_words(Sport) { return wire::words("Sport", "cycling", "running", "rowing"); }

// make_reply_text fills a Point by position, so the order of lat, lon and elevation matters there.
// The float member sends elevation through the 32-bit codec, which also checks the range of
// floating numbers.
struct Point {
  double lat = 0;
  double lon = 0;
  float elevation = 0;
  static constexpr auto json = wire::record("Point",                            //
                                            wire::field("lat", &Point::lat),    //
                                            wire::field("lon", &Point::lon),    //
                                            wire::field("elevation", &Point::elevation));
};

// Mixes text, integers, doubles, a word, an optional and nested lists, so that one ride exercises
// many codecs. Only tags and track may be missing without an error, besides the optional
// average_power.
struct RideSummary {
  std::string id;
  std::string name;
  std::uint64_t started_at = 0;
  double distance_m = 0;
  std::uint32_t duration_s = 0;
  // Without omit_absent an absent value is still written, as null, so the reader meets both a
  // number and a null under this key.
  std::optional<std::uint16_t> average_power;
  std::vector<std::string> tags;
  Sport sport = Sport::cycling;
  std::vector<Point> track;
  static constexpr auto json = wire::record("RideSummary",                                       //
                                            wire::field("id", &RideSummary::id),                 //
                                            wire::field("name", &RideSummary::name),             //
                                            wire::field("started_at", &RideSummary::started_at),  //
                                            wire::field("distance_m", &RideSummary::distance_m),  //
                                            wire::field("duration_s", &RideSummary::duration_s),  //
                                            wire::field("average_power", &RideSummary::average_power),
                                            wire::field("tags", &RideSummary::tags, wire::defaulted),
                                            wire::field("sport", &RideSummary::sport),  //
                                            wire::field("track", &RideSummary::track, wire::defaulted));
};

struct Reply {
  std::vector<RideSummary> rides;
  // make_reply_text never sets this member, so the reply carries it as null.
  std::optional<std::string> next;
  std::uint32_t total = 0;
  static constexpr auto json = wire::record("Reply",                              //
                                            wire::field("rides", &Reply::rides),  //
                                            wire::field("next", &Reply::next),    //
                                            wire::field("total", &Reply::total));
};

// About 1 MB of reply text, with a few unknown keys the reader skips.
std::string make_reply_text() {
  Reply reply;
  // A fixed seed gives the same text on every run, which keeps timings comparable between runs.
  std::uint64_t seed = 12345;
  auto next = [&] {
    // The unsigned product wraps modulo 2^64, which is well defined. The shift then keeps the
    // upper 31 bits, so each result lies below 2147483648.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  std::string text;
  while (true) {
    RideSummary r;
    r.id = "ride-" + std::to_string(next());
    // The quotes have to be escaped when written and unescaped when read, and the umlauts put
    // multi-byte characters in the text. Plain ASCII names would leave both out of the
    // measurement.
    r.name = "Morning loop \"" + std::to_string(next() % 1000) + "\" über die Höhen";
    r.started_at = 1700000000000 + next();
    // Dividing by 7 mostly gives fractions that do not end, such as 1 / 7 = 0.14285714285714285,
    // so the reader gets numbers with many digits.
    r.distance_m = static_cast<double>(next() % 100000) / 7.0;
    r.duration_s = static_cast<std::uint32_t>(next() % 20000);
    // About two rides in three get a power. The second draw happens only for those, so changing
    // this line shifts all values drawn after it.
    if (next() % 3) r.average_power = static_cast<std::uint16_t>(next() % 400);
    r.tags = {"endurance", "zone-" + std::to_string(next() % 5)};
    r.sport = static_cast<Sport>(next() % 3);
    for (int i = 0; i < 8; ++i) {
      r.track.push_back({45.0 + static_cast<double>(next() % 100000) / 1e6,
                         7.0 + static_cast<double>(next() % 100000) / 1e6,
                         static_cast<float>(next() % 3000) / 3.0f});
    }
    reply.rides.push_back(std::move(r));
    // Measuring means writing the whole reply again, so it is done only after every 64 rides. The
    // final number of rides is therefore a multiple of 64.
    if (reply.rides.size() % 64 == 0) {
      text = wire::to_json_text(reply);
      if (text.size() >= 1'000'000) break;
    }
  }
  reply.total = static_cast<std::uint32_t>(reply.rides.size());
  // Written again because total was still 0 in the measured text. The compact layout matters for
  // the insertion below: index 1 is just behind the opening brace, and the inserted member ends in
  // a comma, which is valid only because "rides" always follows.
  text = wire::to_json_text(reply);
  // Keys the record does not declare.
  text.insert(1, R"("server":{"region":"eu","build":[1,2,3],"note":null},)");
  return text;
}

// The text is built at the first call and shared afterwards. Both readers call this before their
// timed loop, so building it is not measured.
const std::string& reply_text() {
  static const std::string text = make_reply_text();
  return text;
}

void ReadReplyAsRecords(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    // Reply does not refuse unknown keys, so the inserted "server" member is passed over with
    // skip_value instead of being stored.
    auto reply = wire::from_json_text<Reply>(text);
    if (!reply) state.SkipWithError(reply.error().text().c_str());
    // Keeps the compiler from dropping a read whose result is otherwise unused.
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadReplyAsRecords)->Unit(benchmark::kMillisecond);

void ReadReplyAsValue(benchmark::State& state) {
  const std::string& text = reply_text();
  for (auto _ : state) {
    // No field table guides this route, so the "server" member is parsed into the tree as well.
    auto value = wire::parse_value(text);
    if (!value) state.SkipWithError(value.error().text().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadReplyAsValue)->Unit(benchmark::kMillisecond);

// A ride snapshot: a few scalars and a hundred riders.
struct RiderState {
  std::uint32_t id = 0;
  std::string name;
  double distance_m = 0;
  double speed_mps = 0;
  std::uint16_t power = 0;
  // Left out of the text when absent, unlike average_power above, which is written as null. In
  // make_snapshot that is the case for riders with an even index.
  std::optional<std::uint8_t> heart_rate;
  std::uint16_t cadence = 0;
  double lat = 0;
  double lon = 0;
  float altitude = 0;
  bool drafting = false;
  static constexpr auto json = wire::record("RiderState",                                 //
                                            wire::field("id", &RiderState::id),           //
                                            wire::field("name", &RiderState::name),       //
                                            wire::field("distance_m", &RiderState::distance_m),
                                            wire::field("speed_mps", &RiderState::speed_mps),
                                            wire::field("power", &RiderState::power),  //
                                            wire::field("heart_rate", &RiderState::heart_rate, wire::omit_absent),
                                            wire::field("cadence", &RiderState::cadence),  //
                                            wire::field("lat", &RiderState::lat),          //
                                            wire::field("lon", &RiderState::lon),          //
                                            wire::field("altitude", &RiderState::altitude),
                                            wire::field("drafting", &RiderState::drafting, wire::omit_false));
};

struct Snapshot {
  std::uint64_t tick = 0;
  double time_s = 0;
  std::string world;
  std::vector<RiderState> riders;
  static constexpr auto json = wire::record("Snapshot",                                //
                                            wire::field("tick", &Snapshot::tick),      //
                                            wire::field("time_s", &Snapshot::time_s),  //
                                            wire::field("world", &Snapshot::world),    //
                                            wire::field("riders", &Snapshot::riders));
};

Snapshot make_snapshot() {
  // Filled by position, so the values must follow the member order of Snapshot: tick, time_s,
  // world, riders.
  Snapshot s{123456, 6172.85, "alpine-valley", {}};
  for (std::uint32_t i = 0; i < 100; ++i) {
    RiderState r;
    r.id = 1000 + i;
    r.name = "Rider " + std::to_string(i);
    r.distance_m = 12345.678 + i * 17.3;
    r.speed_mps = 9.81 + i * 0.01;
    r.power = static_cast<std::uint16_t>(150 + i);
    // The largest value is 120 + 59 = 179, for i = 59, which fits the 8-bit member.
    if (i % 2) r.heart_rate = static_cast<std::uint8_t>(120 + i % 60);
    r.cadence = static_cast<std::uint16_t>(85 + i % 10);
    r.lat = 46.123456 + i * 1e-5;
    r.lon = 7.654321 - i * 1e-5;
    r.altitude = 1234.5f + static_cast<float>(i);
    // True for i = 0, 3, ... 99, so 34 of the 100 riders write the key and the rest leave it out
    // through omit_false.
    r.drafting = i % 3 == 0;
    s.riders.push_back(std::move(r));
  }
  return s;
}

void WriteSnapshotCompact(benchmark::State& state) {
  const Snapshot snapshot = make_snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string is made in each iteration, so growing its buffer is part of the measured time.
    std::string text = wire::to_json_text(snapshot);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The size of one snapshot, shown beside the throughput. This extra write comes after the timed
  // loop and is not measured.
  state.counters["bytes"] = static_cast<double>(wire::to_json_text(snapshot).size());
}
BENCHMARK(WriteSnapshotCompact)->Unit(benchmark::kMicrosecond);

void WriteSnapshotFileLayout(benchmark::State& state) {
  const Snapshot snapshot = make_snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = wire::to_json_text(snapshot, wire::Layout::file);
    // Counts the bytes of this layout. Where the two layouts differ in length, time per iteration
    // compares them better than bytes per second.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(WriteSnapshotFileLayout)->Unit(benchmark::kMicrosecond);

void ReadSnapshot(benchmark::State& state) {
  // Written once, before timing. Keys left out by omit_absent and omit_false are missing here, so
  // the read also covers filling in absent and false members.
  const std::string text = wire::to_json_text(make_snapshot());
  for (auto _ : state) {
    auto s = wire::from_json_text<Snapshot>(text);
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
