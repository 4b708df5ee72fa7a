/*
 * Reads a track report from a JSON value, checking its version before decoding the fields, so that
 * a version error is reported ahead of any field error.
 */
#include "kestrun/footage/track_report.hpp"

#include <utility>

#include "document_version.hpp"

namespace kestrun::footage {

expected<TrackReport, FootageError> TrackReport::from_json(const wire::Value& value) {
  if (auto version = detail::require_version(value, current_version); !version) {
    return unexpected(version.error());
  }
  auto report = wire::from_value<TrackReport>(value, wire::Profile::footage);
  if (!report) return unexpected(unreadable(report.error()));
  return std::move(*report);
}

}  // namespace kestrun::footage
