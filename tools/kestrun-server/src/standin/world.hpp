// The riders of a stand-in ride and how they move, one server tick (50 ms
// of ride time) at a time: clients by their Inputs through the force model,
// pacers along their laps; with the notices a tick brings (a finish, a
// segment time) and the snapshot each connection is sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/protocol/messages.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/sim/pacer.hpp"
#include "kestrun/sim/route.hpp"
#include "standin/ride_route.hpp"

namespace kestrun::standin {

inline constexpr std::uint64_t FIRST_RIDER_ID = 100;
inline constexpr std::uint64_t TICKS_PER_SECOND = 20;
inline constexpr std::chrono::milliseconds TICK_SPAN{50};
inline constexpr std::uint8_t PACER_CADENCE_RPM = 85;
// A rider's name, FTP, kit and live figures go out on its first snapshot on
// a connection and again on every tick that is a multiple of this.
inline constexpr std::uint64_t DESCRIBE_EVERY_TICKS = 100;

// One pacer of the ride as it is set up.
struct Pacer {
  std::string catalogue_id;
  std::string name;
  double w_per_kg = 0.0;
  std::uint16_t power_w = 0;
  sim::LapTimeline lap;
  double lap_duration_s = 0.0;
};

// The pacers asked for, in order (their ids run from 1): on a loop each on
// its steady lap, on an open road along one lap from standstill. A pacer
// that would stall on the road is left out, with a warning.
std::vector<Pacer> make_pacers(const sim::SimRoute& route, std::span<const std::string> ids);

// A message one rider's connection is to get.
struct Notice {
  std::uint64_t rider_id = 0;
  protocol::ServerMessage message;
};

class World {
 public:
  World(sim::SimRoute route, std::vector<TimedSegment> segments, std::vector<Pacer> pacers,
        double start_distance_m, std::uint8_t tow_s);

  struct Added {
    std::uint64_t id = 0;
    std::optional<protocol::TowRefusal> tow_refused;
  };
  // A new rider at the start, at rest until `go`. Its physics are the
  // profile's, a value that is not finite and positive taking the default
  // pacer profile's. A `tow_to` naming a pacer makes it ride with that
  // pacer for the tow's seconds of ride time; any other is refused.
  Added add_rider(const protocol::RiderProfileWire& profile, std::optional<std::uint64_t> tow_to);

  // A rider who joined naming a pacer of this ride (its catalogue id) by
  // the Join's pacer_id: it stands beside that pacer and is carried with it,
  // nothing ridden, until its go, so a group ride starts with the group. An
  // id of no pacer here changes nothing.
  void ride_with(std::uint64_t id, std::string_view catalogue_id);

  bool has_client(std::uint64_t id) const { return clients_.contains(id); }
  void set_input(std::uint64_t id, std::uint16_t power_w, std::uint8_t cadence_rpm);
  // The rider moves from the next step on.
  void go(std::uint64_t id);
  // A rider whose connection went: kept, coasting at 0 W, until it rejoins
  // or `expire` removes it.
  void drop(std::uint64_t id, runtime::Instant at);
  void rejoin(std::uint64_t id);
  void remove(std::uint64_t id);
  // Removes the riders dropped at least `linger` before `now`; their ids.
  std::vector<std::uint64_t> expire(runtime::Instant now, runtime::Duration linger);

  // One tick on: 50 ms of ride time for every rider.
  std::vector<Notice> step();

  std::uint64_t tick() const { return tick_; }
  const sim::SimRoute& route() const { return route_; }
  // Pacers first, then clients by id; the fields every snapshot carries.
  std::vector<protocol::RiderStateWire> riders() const;
  // Adds a rider's name, FTP, kit and live figures.
  void describe(protocol::RiderStateWire& state) const;
  std::uint8_t tow_remaining_s(std::uint64_t id) const;
  std::uint32_t rider_count() const;
  std::vector<protocol::PacerRosterEntryWire> roster() const;

 private:
  struct PacerState {
    Pacer setup;
    double position_m = 0.0;  // on the lap
    double ridden_m = 0.0;    // since tick 0
    double speed_ms = 0.0;
    double step_m = 0.0;      // moved in the last step
    std::uint16_t power_w = 0;
    std::uint8_t cadence_rpm = 0;
  };
  struct Client {
    sim::RiderPhysics physics;
    std::optional<std::uint16_t> ftp_w;
    protocol::KitChoiceWire kit;
    double distance_m = 0.0;  // not wrapped on a loop
    double speed_ms = 0.0;
    double ridden_m = 0.0;
    std::uint16_t power_w = 0;
    std::uint8_t cadence_rpm = 0;
    bool started = false;
    bool finished = false;
    bool dropped = false;
    runtime::Instant dropped_at{};
    std::size_t tow_pacer = 0;  // index into pacers_
    std::optional<std::size_t> group_pacer;  // index into pacers_: carried beside it until go
    std::uint32_t tow_ticks_left = 0;
    std::map<std::size_t, std::uint64_t> entered;  // segment index → tick it was entered
  };

  void place_pacers();
  void move_client(std::uint64_t id, Client& client, std::vector<Notice>& notices);
  double shown_distance(double distance_m) const;
  protocol::RiderStateWire state_at(std::uint64_t id, double distance_m, double speed_ms, std::uint16_t power_w,
                                    std::uint8_t cadence_rpm, bool dropped) const;

  sim::SimRoute route_;
  double length_m_ = 0.0;
  std::vector<TimedSegment> segments_;
  std::vector<PacerState> pacers_;
  std::map<std::uint64_t, Client> clients_;
  double start_distance_m_ = 0.0;
  std::uint8_t tow_s_ = 0;
  std::uint64_t tick_ = 0;
  std::uint64_t next_id_ = FIRST_RIDER_ID;
};

// What one connection has been told: each rider is described in full on
// its first snapshot there and on every DESCRIBE_EVERY_TICKS-th tick.
class Audience {
 public:
  // The world for a connection whose rider is `own` (none before it
  // joined): progress all zero but the rider's tow; `omit_own` leaves the
  // rider out.
  protocol::Snapshot snapshot(const World& world, std::optional<std::uint64_t> own, bool omit_own,
                              std::uint8_t draft_cut);

 private:
  std::set<std::uint64_t> described_;
};

}  // namespace kestrun::standin
