// The two route-file loaders of a ride: a GPX file turned into the
// simulation's route (checked before a server is started on it), and a
// ride-profile file read for the world catalogue.
#pragma once

#include <filesystem>
#include <string>

#include "kestrun/expected.hpp"
#include "kestrun/sim/gpx.hpp"
#include "kestrun/sim/ride_file.hpp"
#include "kestrun/sim/route.hpp"

namespace kestrun::client {

// Why a GPX route file gives no route. Both kinds carry the path as shown.
struct RouteFileError {
  enum class Kind : std::uint8_t { Read, Invalid };
  Kind kind = Kind::Read;
  std::string path;
  std::string read_error;    // Read: the file system's text
  sim::GpxRouteError invalid;  // Invalid

  static RouteFileError read(std::string path, std::string error) {
    return {Kind::Read, std::move(path), std::move(error), {}};
  }
  static RouteFileError not_a_route(std::string path, sim::GpxRouteError error) {
    return {Kind::Invalid, std::move(path), {}, std::move(error)};
  }

  // "could not read route file {}: {}" or "route file {} is not a valid
  // route: {}" with the error's variant name (`TooFewPoints`, `Parse("…")`).
  std::string text() const;

  friend bool operator==(const RouteFileError&, const RouteFileError&) = default;
};

// The route of a GPX file, named after the file's stem ("route" when it
// has none or it is not UTF-8), built by the simulation's GPX chain.
expected<sim::SimRoute, RouteFileError> sim_route_for_ride(const std::filesystem::path& path);

// Why a ride-profile file could not be read: the path as shown and the
// file system's text or the profile reader's message.
struct RideProfileFileError {
  std::string path;
  std::string reason;

  // "{path}: {reason}".
  std::string text() const { return path + ": " + reason; }

  friend bool operator==(const RideProfileFileError&, const RideProfileFileError&) = default;
};

// Reads the file as UTF-8 text and parses it as a ride profile.
expected<sim::RideProfile, RideProfileFileError> route_file_reader(const std::filesystem::path& path);

}  // namespace kestrun::client
