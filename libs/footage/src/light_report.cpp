/*
 * Reads a light report from JSON: parse the tree, check its version, convert it to the struct,
 * then check its numbers. The version is checked before the conversion, so a report of another
 * version fails with the version error and not with one about its fields.
 */
#include "kestrun/footage/light_report.hpp"

#include <cmath>
#include <utility>

#include "kestrun/wire/text.hpp"

namespace kestrun::footage {

expected<LightReport, FootageError> LightReport::from_json(std::string_view text) {
  auto tree = wire::parse_value(text);
  if (!tree) return unexpected(unreadable(tree.error()));
  if (auto version = check_version_first(*tree, current_version); !version) return unexpected(version.error());
  auto report = wire::from_value<LightReport>(*tree, wire::Profile::footage);
  if (!report) return unexpected(unreadable(report.error()));
  // -0 is no climb; NaN fails both tests.
  bool distance_ok = std::isfinite(report->distance_m) && report->distance_m > 0;
  bool ascent_ok = std::isfinite(report->ascent_m) && report->ascent_m >= 0;
  if (!distance_ok || !ascent_ok) {
    return unexpected(FootageError{errors::NotFinite{"the light report's distance or ascent"}});
  }
  return std::move(*report);
}

}  // namespace kestrun::footage
