// What the ride-start tests share: route files written on the spot, a world
// catalogue over a temp folder, the environment settings that steer the
// server stand-in, and a driver that runs a task on a virtual clock while
// real sockets and processes do their part.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/ride/ride_route.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/sim/gpx.hpp"
#include "kestrun/sim/pacer.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "coroutine_body.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client::testing {

using namespace std::chrono_literals;
using kestrun::testing::ScopedEnv;

// ------------------------------------------------------------ files

struct TrackPoint {
  double lat;
  double lon;
  std::optional<double> elevation_m;
};

inline std::string gpx_text(const std::vector<TrackPoint>& points) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"tests\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
  for (const auto& p : points) {
    out += fmt::format("<trkpt lat=\"{:.9f}\" lon=\"{:.9f}\">", p.lat, p.lon);
    if (p.elevation_m) out += fmt::format("<ele>{}</ele>", *p.elevation_m);
    out += "</trkpt>\n";
  }
  return out + "</trkseg></trk></gpx>\n";
}

// A straight climb northward from 46.5 N 8 E, a point every 10 m.
inline std::vector<TrackPoint> climb_track(std::size_t n = 40) {
  std::vector<TrackPoint> points;
  for (std::size_t i = 0; i < n; ++i) {
    points.push_back({46.5 + static_cast<double>(i) * 10.0 / 111195.0, 8.0, 600.0 + static_cast<double>(i)});
  }
  return points;
}

struct ProfilePointSpec {
  double distance_m;
  double elevation_m;
  double lat;
  double lon;
};

inline std::string ride_profile_json(const std::vector<ProfilePointSpec>& points, bool loops) {
  std::string out = "{\"points\": [";
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    if (i > 0) out += ", ";
    out += fmt::format("{{\"distance_m\": {}, \"elevation_m\": {}, \"lat\": {:.9f}, \"lon\": {:.9f}, \"width_m\": 6}}",
                       p.distance_m, p.elevation_m, p.lat, p.lon);
  }
  return out + fmt::format("], \"loops\": {}}}", loops ? "true" : "false");
}

// A 1200 m loop around 47 N 11 E, a point every 20 m, gently rolling.
inline std::string loop_profile_json() {
  constexpr int kPoints = 60;
  constexpr double kLength = 1200.0;
  const double radius = kLength / (2.0 * std::numbers::pi);
  const double per_degree = 6371000.0 * std::numbers::pi / 180.0;
  std::vector<ProfilePointSpec> points;
  for (int i = 0; i <= kPoints; ++i) {
    const double theta = 2.0 * std::numbers::pi * i / kPoints;
    points.push_back({kLength * i / kPoints, 200.0 + 3.0 * std::sin(theta),
                      47.0 + radius * std::sin(theta) / per_degree,
                      11.0 + radius * (1.0 - std::cos(theta)) / (per_degree * std::cos(47.0 * std::numbers::pi / 180.0))});
  }
  return ride_profile_json(points, true);
}

// A straight 400 m road northward.
inline std::string straight_profile_json() {
  std::vector<ProfilePointSpec> points;
  for (int i = 0; i <= 8; ++i) points.push_back({50.0 * i, 100.0 + i, 45.0 + 50.0 * i / 111195.0, 7.0});
  return ride_profile_json(points, false);
}

inline std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A copy of what a lock guards; a poisoned lock fails the test.
template <class T>
T locked_value(runtime::Poisonable<T>& lock) {
  auto guard = lock.lock();
  if (!guard) {
    ADD_FAILURE() << "the lock was poisoned";
    return T{};
  }
  return **guard;
}

// ------------------------------------------------------------ catalogue

// A world catalogue over a temp folder: each road has its ride file
// "<id>.ride.json" and, for a baked road, its world "<id>.ksw".
class FolderCatalogue final : public Catalogue {
 public:
  const std::filesystem::path& folder() const override { return dir_.path(); }

  // A baked road; its digest is that of the ride file, as the server names
  // it. The entry answered is valid until the next road is added.
  CatalogueEntry& add_world_road(const std::string& id, const std::string& ride_json, bool world_on_disk = true) {
    const std::string stem = file_stem(id);
    files_[id] = Files{stem + ".ksw", stem + ".ride.json"};
    dir_.write(stem + ".ride.json", ride_json);
    if (world_on_disk) dir_.write(stem + ".ksw", "KSW1 a baked world");
    return add_entry(id, WorldScenery{stem + ".ksw", "", 1, std::nullopt}, ride_json);
  }
  CatalogueEntry& add_filmed_road(const std::string& id, const std::string& ride_json) {
    const std::string stem = file_stem(id);
    files_[id] = Files{"", stem + ".ride.json"};
    dir_.write(stem + ".ride.json", ride_json);
    return add_entry(id, FootageScenery{}, ride_json);
  }
  void remove_world(const std::string& id) { std::filesystem::remove(folder() / files_.at(id).world); }

  void add_group(std::string pacer, std::vector<std::string> roads) { groups_.push_back({std::move(pacer), std::move(roads)}); }
  // Turns of `days` days counted from day `from_day` after 1970-01-01.
  void set_schedule(std::int64_t from_day, std::int64_t days) {
    from_day_ = from_day;
    days_per_turn_ = days;
  }

  std::span<const CatalogueEntry> entries() const override { return entries_; }

  bool has_world(std::string_view route_id) const override {
    const auto* entry = find(route_id);
    if (entry == nullptr || !std::holds_alternative<WorldScenery>(entry->scenery)) return false;
    return std::filesystem::is_regular_file(folder() / files_.at(entry->route_id).world);
  }

  expected<std::optional<std::filesystem::path>, CatalogueError> world_path(std::string_view route_id) const override {
    const auto* entry = find(route_id);
    if (entry == nullptr || !std::holds_alternative<WorldScenery>(entry->scenery)) return std::optional<std::filesystem::path>{};
    const auto& file = files_.at(entry->route_id).world;
    if (!std::filesystem::is_regular_file(folder() / file)) {
      return unexpected(CatalogueError{fmt::format("the catalogue names a world for {}, but {} is not there", route_id, file)});
    }
    return std::optional<std::filesystem::path>(folder() / file);
  }

  // Names `name` as the entry's GPX file; the file is written only with `text`.
  void set_gpx(const std::string& id, const std::string& name, std::optional<std::string> text) {
    for (auto& entry : entries_) {
      if (entry.route_id == id) entry.gpx = name;
    }
    if (text) dir_.write(name, *text);
  }

  expected<std::optional<std::filesystem::path>, CatalogueError> gpx_path(std::string_view route_id) const override {
    const auto* entry = find(route_id);
    if (entry == nullptr || !entry->gpx) return std::optional<std::filesystem::path>{};
    if (!std::filesystem::is_regular_file(folder() / *entry->gpx)) {
      return unexpected(
          CatalogueError{fmt::format("the catalogue names a world for {}, but {} is not there", route_id, *entry->gpx)});
    }
    return std::optional<std::filesystem::path>(folder() / *entry->gpx);
  }

  expected<std::optional<sim::SimRoute>, CatalogueError> road_route(std::string_view route_id) const override {
    ++road_route_calls;
    const auto* entry = find(route_id);
    if (entry == nullptr) return std::optional<sim::SimRoute>{};
    if (std::holds_alternative<WorldScenery>(entry->scenery) && !has_world(route_id)) return std::optional<sim::SimRoute>{};
    auto profile = route_file_reader(folder() / files_.at(entry->route_id).ride);
    if (!profile) {
      return unexpected(CatalogueError{fmt::format("the ride profile for {} is not usable: {}", route_id, profile.error().text())});
    }
    std::vector<sim::ProfilePoint> points;
    for (const auto& p : profile->points) points.push_back({p.distance_m, p.elevation_m, p.lat, p.lon});
    auto route = sim::route_from_profile(std::string(route_id), points, profile->loops);
    if (!route) {
      return unexpected(CatalogueError{fmt::format("the ride profile for {} is not usable: {}", route_id, route.error().text())});
    }
    return std::optional<sim::SimRoute>(std::move(*route));
  }

  std::vector<std::string> pacer_group_roads() const override {
    std::vector<std::string> roads;
    for (const auto& group : groups_) roads.insert(roads.end(), group.roads.begin(), group.roads.end());
    return roads;
  }

  std::vector<std::string> pacers_this_turn(std::string_view road, runtime::WallTime now) const override {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t today = seconds < 0 ? 0 : seconds / 86400;
    const std::int64_t offset = today - from_day_;
    const std::int64_t turn = offset >= 0 ? offset / days_per_turn_ : -((-offset + days_per_turn_ - 1) / days_per_turn_);
    std::set<std::string> riding;
    for (const auto& group : groups_) {
      const auto size = static_cast<std::int64_t>(group.roads.size());
      const auto index = ((turn % size) + size) % size;
      if (group.roads[static_cast<std::size_t>(index)] == road) riding.insert(group.pacer);
    }
    std::vector<std::string> out;
    for (const auto& pacer : sim::built_in_pacers) {
      if (riding.contains(std::string(pacer.id))) out.emplace_back(pacer.id);
    }
    return out;
  }

  mutable int road_route_calls = 0;

 private:
  struct Files {
    std::string world;
    std::string ride;
  };
  struct Group {
    std::string pacer;
    std::vector<std::string> roads;
  };

  // Route ids may hold '/' ("filmed/x"); file names may not.
  static std::string file_stem(std::string id) {
    for (auto& c : id) {
      if (c == '/') c = '_';
    }
    return id;
  }

  CatalogueEntry& add_entry(const std::string& id, Scenery scenery, const std::string& ride_json) {
    CatalogueEntry entry;
    entry.route_id = id;
    entry.name = "Road " + id;
    entry.scenery = scenery;
    entry.ride_sha256 = sha256_hex(ride_json);
    entry.distance_m = 1200.0;
    entry.elevation_gain_m = 12.5;
    entries_.push_back(std::move(entry));
    return entries_.back();
  }

  kestrun::testing::TempDir dir_{"kestrun-catalogue"};
  std::vector<CatalogueEntry> entries_;
  std::map<std::string, Files> files_;
  std::vector<Group> groups_;
  std::int64_t from_day_ = 0;
  std::int64_t days_per_turn_ = 1;
};

// ------------------------------------------------------------ ports

// Named apart from the core tests' loopback_address: both are inline in one binary.
inline sockaddr_in loopback_sockaddr(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listener on 127.0.0.1:port, as another program holding it would have it.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = loopback_sockaddr(port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
      ADD_FAILURE() << "could not hold 127.0.0.1:" << port << ": " << std::strerror(errno);
    }
  }
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Binding 127.0.0.1:port now: 0 when it works, else the errno.
inline int try_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback_sockaddr(port);
  const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// Binding 127.0.0.1:port within `limit`: 0, or the last errno. The port
// lies in the kernel's ephemeral range, so another test's connection may
// hold it for a moment.
inline int bind_within(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int result = try_bind(port);
    if (result == 0 || std::chrono::steady_clock::now() >= deadline) return result;
    ::usleep(20'000);
  }
}

inline bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback_sockaddr(port);
  const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// ------------------------------------------------------------ the stand-in

inline std::filesystem::path server_program() { return kestrun::testing::bin_dir() / "kestrun-server"; }

// The stand-in's script and record for the servers a test starts through
// the code under test: the script (when given) and the record file are
// named in the environment that the started server inherits.
class StandinSettings {
 public:
  explicit StandinSettings(std::optional<std::string> script = std::nullopt) {
    if (script) {
      script_.emplace("KESTRUN_STANDIN_SCRIPT", dir_.write("script.json", *script).string());
    }
  }

  std::filesystem::path record_path() const { return dir_ / "record.jsonl"; }
  std::string record_text() const { return read_file(record_path()); }
  // The record lines that read as JSON (a path that is not UTF-8 makes a
  // line that does not), in order.
  std::vector<wire::Value> record_lines() const {
    std::vector<wire::Value> out;
    std::istringstream in(record_text());
    for (std::string line; std::getline(in, line);) {
      if (auto value = wire::parse_value(line)) out.push_back(std::move(*value));
    }
    return out;
  }
  // The "event" of every line, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& line : record_lines()) {
      if (const auto* e = line.find("event"); e != nullptr && e->is_string()) out.push_back(e->as_string());
    }
    return out;
  }

 private:
  kestrun::testing::TempDir dir_{"kestrun-standin"};
  ScopedEnv no_log_{"KESTRUN_LOG", "off"};
  ScopedEnv record_{"KESTRUN_STANDIN_RECORD", (dir_ / "record.jsonl").string()};
  std::optional<ScopedEnv> script_;
};

// Whether a process of this id still exists (as a zombie too).
inline bool process_exists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The ids of this process's children that run the server, zombies included.
inline std::vector<pid_t> server_children() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file("/proc/" + name + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1).starts_with("kestrun-server")) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  ::closedir(proc);
  return out;
}

// ------------------------------------------------------------ driving tasks

// How virtual time moves while the io is idle: with real time (a server
// that needs a moment to start), or in long strides (a wait for a limit
// that only virtual time can reach soon).
enum class Pace { Real, Fast };

// Runs a task on a single-threaded io_context with a virtual clock. The
// clock moves only while the io has nothing to do for a millisecond.
class Driver {
 public:
  asio::io_context io;
  runtime::VirtualClock clock{io};

  template <class T>
  runtime::JoinHandle<T> start(asio::awaitable<T> task) {
    return runtime::spawn(io.get_executor(), std::move(task));
  }

  // Drives until `done()` holds, or `real_limit` of real time passes (a
  // fault: the test fails). Virtual time stops at `virtual_limit` from now.
  template <class Pred>
  bool until(Pred done, Pace pace = Pace::Real, runtime::Duration virtual_limit = 120s,
             std::chrono::milliseconds real_limit = 30s) {
    const auto real_deadline = std::chrono::steady_clock::now() + real_limit;
    const auto virtual_deadline = clock.now() + virtual_limit;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      runtime::run_until_idle(io);
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now > real_deadline) {
        ADD_FAILURE() << "the task did not get there within " << real_limit.count() << " ms of real time";
        return false;
      }
      io.restart();
      if (io.run_one_for(1ms) > 0) continue;
      if (clock.sleepers() == 0 || clock.now() >= virtual_deadline) continue;
      const runtime::Duration step = pace == Pace::Fast ? runtime::Duration(1s) : std::chrono::steady_clock::now() - last;
      clock.advance(std::min(step, virtual_deadline - clock.now()));
      last = std::chrono::steady_clock::now();
    }
  }

  template <class T>
  std::optional<typename runtime::JoinHandle<T>::Output> finish(runtime::JoinHandle<T>& task, Pace pace = Pace::Real,
                                                                runtime::Duration virtual_limit = 120s) {
    if (!until([&] { return task.is_finished(); }, pace, virtual_limit)) return std::nullopt;
    return task.blocking_join();
  }
};

}  // namespace kestrun::client::testing
