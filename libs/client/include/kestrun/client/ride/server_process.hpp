// The local ride server: what it rides, its command line, the child's
// guard, the wait until it listens, the start lock that keeps two starts on
// one machine from racing for a port, and the checks of the ride files it
// is started on.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/client/ride/ride_start_error.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/runtime/process.hpp"

namespace kestrun::client {

// The name of the server executable beside ours.
inline constexpr std::string_view SERVER_EXECUTABLE = "kestrun-server";

// How long a started server has to accept a connection, and how often it is probed.
inline constexpr runtime::Duration LISTEN_LIMIT = std::chrono::seconds(30);
inline constexpr runtime::Duration LISTEN_PROBE_INTERVAL = std::chrono::milliseconds(10);
// How long a start waits for the start lock, and how often it tries.
inline constexpr runtime::Duration START_LOCK_LIMIT = std::chrono::seconds(60);
inline constexpr runtime::Duration START_LOCK_RETRY = std::chrono::milliseconds(10);

// What the local server is to ride. Built by constructors (see the README's
// compiler note).
struct RouteSource {
  // The server's own road; the runner calls it "default-loop".
  struct DefaultLoop {
    friend bool operator==(const DefaultLoop&, const DefaultLoop&) = default;
  };
  // A GPX file, checked with the route loader before the server starts.
  struct RouteFile {
    explicit RouteFile(std::filesystem::path path) : path(std::move(path)) {}
    std::filesystem::path path;
    friend bool operator==(const RouteFile&, const RouteFile&) = default;
  };
  // The route editor's draft of a ride file, and where the rider starts.
  struct DraftRideFile {
    DraftRideFile(std::filesystem::path path, double start_distance_m)
        : path(std::move(path)), start_distance_m(start_distance_m) {}
    std::filesystem::path path;
    double start_distance_m;
    friend bool operator==(const DraftRideFile&, const DraftRideFile&) = default;
  };
  // A ride file. A world road's file is "segments.json" beside its world:
  // it rides under the catalogue's identifier, given as `route_name`,
  // which also spares it the ".ride.json" name check.
  struct RideFile {
    explicit RideFile(std::filesystem::path path, std::optional<std::string> route_name = std::nullopt)
        : path(std::move(path)), route_name(std::move(route_name)) {}
    std::filesystem::path path;
    std::optional<std::string> route_name;
    friend bool operator==(const RideFile&, const RideFile&) = default;
  };

  RouteSource(DefaultLoop loop) : value(loop) {}
  RouteSource(RouteFile file) : value(std::move(file)) {}
  RouteSource(DraftRideFile file) : value(std::move(file)) {}
  RouteSource(RideFile file) : value(std::move(file)) {}

  std::variant<DefaultLoop, RouteFile, DraftRideFile, RideFile> value;

  friend bool operator==(const RouteSource&, const RouteSource&) = default;
};

// The arguments after the program name, in the server's order: port, time
// scale (shortest round-trip text, "1" for 1.0), the route, the pacers.
// Paths go as their bytes.
std::vector<std::string> server_arguments(std::uint16_t port, double time_scale, const RouteSource& route,
                                          std::span<const std::string> pacers);

// The guard of one started server. Dropping it kills the child (SIGKILL)
// and reaps it; there is no polite shutdown of the server process.
class ServerProcess {
 public:
  explicit ServerProcess(runtime::Process child) : child_(std::move(child)) {}
  ServerProcess(ServerProcess&&) noexcept = default;
  ServerProcess& operator=(ServerProcess&&) noexcept = default;
  ~ServerProcess() = default;

  // The child's process id; -1 once stopped or taken.
  pid_t id() const { return child_ ? child_->id() : -1; }
  // Whether the child has ended, without waiting; none while it runs.
  expected<std::optional<runtime::ExitStatus>, std::error_code> try_wait();
  // Kills and reaps the child now, as dropping the guard does.
  void stop() noexcept { child_.reset(); }
  // Takes the child out; the guard then does nothing.
  std::optional<runtime::Process> take() { return std::exchange(child_, std::nullopt); }

 private:
  std::optional<runtime::Process> child_;
};

// Starts the server: `executable` with server_arguments(), standard input
// ours, output and errors to the null device. A child that cannot be
// started is ServerSpawn with the path and the system's text.
expected<ServerProcess, RideStartError> server_command_line(const std::filesystem::path& executable,
                                                            std::uint16_t port, double time_scale,
                                                            const RouteSource& route,
                                                            std::span<const std::string> pacers);

// Probes `address` every 10 ms until a TCP connection opens (and is closed
// at once). A child that ends first gives ExitedBeforeListening with its
// status; after 30 s on `clock` the child is stopped and the wait gives
// NotListening "30s".
asio::awaitable<expected<void, RideStartError>> wait_until_listening(asio::ip::tcp::endpoint address,
                                                                     ServerProcess& server,
                                                                     runtime::Clock& clock);

class StartLock;

// Binds the start lock, trying again every 10 ms while the port is in use,
// for at most 60 s on `clock` (StartLockBusy); any other bind error fails
// at once (StartLockFailed). `port` is for tests of the lock itself.
asio::awaitable<expected<StartLock, RideStartError>> take_start_lock(runtime::Clock& clock,
                                                                   std::uint16_t port = START_LOCK_PORT);

// A listener on 127.0.0.1:47878 held, never accepted from, while a start
// picks a port and its server binds it; closed when dropped.
class StartLock {
 public:
  StartLock(StartLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StartLock& operator=(StartLock&& other) noexcept;
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  ~StartLock() { release(); }

  void release() noexcept;
  bool held() const { return fd_ >= 0; }

 private:
  friend asio::awaitable<expected<StartLock, RideStartError>> take_start_lock(runtime::Clock& clock,
                                                                            std::uint16_t port);
  explicit StartLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A port the system has free on 127.0.0.1 now (bound to port 0, read
// back, closed); NoLocalPort with the system's text when it fails.
expected<std::uint16_t, RideStartError> allocate_local_port();

// Reads a ride file (UTF-8 text holding a ride profile) and answers its
// route name: the file name less ".ride.json" ("" for ".ride.json" itself).
// Every failure is RideProfile with the path and why.
expected<std::string, RideStartError> load_ride_file(const std::filesystem::path& path);
// The same for a draft, with ".draft.ride.json" and DraftProfile.
expected<std::string, RideStartError> load_draft_ride_file(const std::filesystem::path& path);
// Steps 1 and 2 of load_ride_file only: the file reads and parses.
expected<void, RideStartError> check_ride_file(const std::filesystem::path& path);

}  // namespace kestrun::client
