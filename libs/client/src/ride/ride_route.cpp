// Route files of a ride: GPX through the simulation's chain, ride profiles
// through their reader; the errors carry the path as the platform shows it.
#include "kestrun/client/ride/ride_route.hpp"

#include <fmt/format.h>

#include "kestrun/wire/text_file.hpp"

namespace kestrun::client {

std::string RouteFileError::text() const {
  // Only the field that belongs to the kind is used: read_error for a failed read, invalid for a
  // file that was read but is no route.
  if (kind == Kind::Read) return fmt::format("could not read route file {}: {}", path, read_error);
  return fmt::format("route file {} is not a valid route: {}", path, invalid.text());
}

expected<sim::SimRoute, RouteFileError> sim_route_for_ride(const std::filesystem::path& path) {
  const std::string shown = wire::display_path(path);
  auto text = wire::read_text_file(path);
  if (!text) return unexpected(RouteFileError::read(shown, std::move(text.error())));
  std::string name = path.stem().native();
  // The route is named after the file, so alps.gpx becomes alps. A stem that is empty or not UTF-8
  // falls back to a fixed name, while errors still show the path.
  if (name.empty() || !wire::is_utf8(name)) name = "route";
  auto route = sim::route_from_gpx(std::move(name), *text);
  if (!route) return unexpected(RouteFileError::not_a_route(shown, std::move(route.error())));
  return std::move(*route);
}

expected<sim::RideProfile, RideProfileFileError> route_file_reader(const std::filesystem::path& path) {
  auto text = wire::read_text_file(path);
  // Failures to read and to parse share one error type here, told apart only by their text.
  if (!text) return unexpected(RideProfileFileError{wire::display_path(path), std::move(text.error())});
  auto profile = sim::RideProfile::from_json(*text);
  if (!profile) return unexpected(RideProfileFileError{wire::display_path(path), profile.error().text()});
  return std::move(*profile);
}

}  // namespace kestrun::client
