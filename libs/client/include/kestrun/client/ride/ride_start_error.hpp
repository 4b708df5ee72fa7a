// The error of a ride start: starting the local server, joining, checking
// the road, and the two ends of a ride that report in the same words. The
// start-ride flow finds its sentence by fragments of these texts, so they
// stay exactly as written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun::client {

// The loopback port every start on this machine holds while it picks a
// port and starts its server, and how long a start waits for it.
inline constexpr std::uint16_t START_LOCK_PORT = 47878;

class RideStartError {
 public:
  enum class Kind : std::uint8_t {
    ServerSpawn = 0,         // executable path; system error
    NotListening = 1,        // the waiting limit, "30s"
    ExitedBeforeListening = 2,  // the exit status as shown
    NoLocalPort = 3,         // system error
    InvalidRouteFile = 4,    // path; the route loader's error
    RideClient = 5,          // a join error's text
    AlreadyFinished = 6,
    TaskEnded = 7,           // the task failure's text
    Catalogue = 8,           // the catalogue error's text
    NotARoad = 9,            // route name
    WorldNotDownloaded = 10,  // route name
    DifferentVersion = 11,   // route name
    DraftProfile = 12,       // path; reason
    RideProfile = 13,        // path; reason
    StartLockBusy = 14,      // the start lock stayed taken for the whole wait
    StartLockFailed = 15,    // system error of a bind that is not "in use"
  };

  static RideStartError server_spawn(std::string path, std::string error) {
    return {Kind::ServerSpawn, std::move(path), std::move(error)};
  }
  static RideStartError not_listening(std::string limit) { return {Kind::NotListening, std::move(limit)}; }
  static RideStartError exited_before_listening(std::string status) {
    return {Kind::ExitedBeforeListening, std::move(status)};
  }
  static RideStartError no_local_port(std::string error) { return {Kind::NoLocalPort, std::move(error)}; }
  static RideStartError invalid_route_file(std::string path, std::string error) {
    return {Kind::InvalidRouteFile, std::move(path), std::move(error)};
  }
  static RideStartError ride_client(std::string join_error) { return {Kind::RideClient, std::move(join_error)}; }
  static RideStartError already_finished() { return {Kind::AlreadyFinished}; }
  static RideStartError task_ended(std::string failure) { return {Kind::TaskEnded, std::move(failure)}; }
  static RideStartError catalogue(std::string error) { return {Kind::Catalogue, std::move(error)}; }
  static RideStartError not_a_road(std::string route) { return {Kind::NotARoad, std::move(route)}; }
  static RideStartError world_not_downloaded(std::string route) {
    return {Kind::WorldNotDownloaded, std::move(route)};
  }
  static RideStartError different_version(std::string route) { return {Kind::DifferentVersion, std::move(route)}; }
  static RideStartError draft_profile(std::string path, std::string reason) {
    return {Kind::DraftProfile, std::move(path), std::move(reason)};
  }
  static RideStartError ride_profile(std::string path, std::string reason) {
    return {Kind::RideProfile, std::move(path), std::move(reason)};
  }
  static RideStartError start_lock_busy() { return {Kind::StartLockBusy}; }
  static RideStartError start_lock_failed(std::string error) { return {Kind::StartLockFailed, std::move(error)}; }

  Kind kind() const noexcept { return kind_; }
  // The first value the text names (a path, a route name, a status), and the second.
  const std::string& first() const noexcept { return first_; }
  const std::string& second() const noexcept { return second_; }

  std::string text() const;

  friend bool operator==(const RideStartError&, const RideStartError&) = default;

 private:
  RideStartError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
};

}  // namespace kestrun::client
