/*
 * Takes one input through the manifest reader, a write and second read, and the pacer check, then
 * compares the pacers picked at four instants with each route's full list. Each stage needs the
 * one before it to pass, so the pacer lookups see only manifests that validate_manifest_pacers
 * accepted.
 */
#include "catalogue_manifest_body.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/ride/world_catalogue.hpp"
#include "kestrun/client/ride/pacer_schedule.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::client::fuzzing {
namespace {

constexpr std::string_view kPath = "/worlds/manifest.json";

// The last time is near the far end of a nanosecond wall clock (2255).
bool every_pacer_rides(const Manifest& manifest) {
  using std::chrono::seconds;
  // The epoch, 400 days before it, a day in 2025 and the far end. The negative time covers turn
  // arithmetic below zero.
  const runtime::WallTime times[] = {runtime::WallTime{}, runtime::WallTime{seconds{-86'400LL * 400}},
                                     runtime::WallTime{seconds{1'760'000'000LL}},
                                     runtime::WallTime{seconds{9'000'000'000LL}}};
  for (const Entry& entry : manifest.worlds) {
    const auto all = pacers_on_road(manifest, entry.route_id);
    for (const auto& now : times) {
      for (const auto& pacer : pacers_this_turn(manifest, entry.route_id, now)) {
        if (std::find(all.begin(), all.end(), pacer) == all.end()) return false;
      }
    }
    (void)RouteListItem::of(entry);
  }
  return true;
}

}  // namespace

bool catalogue_manifest_body(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto manifest = read_manifest(text, std::string(kPath));
  if (!manifest) return manifest.error().text().find(kPath) != std::string::npos;
  auto again = read_manifest(wire::to_json_text(*manifest), std::string(kPath));
  // Compared as manifests, not as text, since the input may be spaced or ordered differently from
  // what the writer produces.
  if (!again || !(*again == *manifest)) return false;
  auto checked = validate_manifest_pacers(*manifest);
  if (!checked) return !checked.error().text().empty();
  return every_pacer_rides(*manifest);
}

}  // namespace kestrun::client::fuzzing
