// The pacer checks and the rota's arithmetic, in whole UTC days.
#include "kestrun/client/ride/pacer_schedule.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <set>

#include "kestrun/sim/pacer.hpp"

namespace kestrun::client {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day at the end. For 2024-03-01 the era is 5, the
  // year of era 24 and the day of year 0, so doe is 8766 and the result 5 * 146097 + 8766 - 719468
  // = 19783.
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so a negative year is shifted first to round down; that keeps
  // yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table unchecked and must be 1 to 12; schedule_day makes sure of that
  // before it calls.
  return m == 2 && leap(y) ? 29 : lengths[m - 1];
}

// Exactly `width` ASCII digits at `at`.
bool digits(std::string_view text, std::size_t at, std::size_t width, unsigned& out) {
  if (text.size() < at + width) return false;
  // On a failure out may hold a partial number, so it counts only when the result is true.
  out = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

std::string component(std::string_view name) { return fmt::format("the '{}' component could not be parsed", name); }

std::vector<std::string> in_table_order(const std::set<std::string, std::less<>>& riding) {
  std::vector<std::string> out;
  // Walking the table gives its order rather than the set's alphabetical one, and drops ids the
  // table does not have.
  for (const auto& pacer : sim::built_in_pacers) {
    if (riding.contains(pacer.id)) out.emplace_back(pacer.id);
  }
  return out;
}

}  // namespace

expected<std::int64_t, std::string> schedule_day(std::string_view text) {
  const auto literal = [&](std::size_t at) { return at < text.size() && text[at] == '-'; };
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  // The checks run from left to right, so the error names the first bad part. The month's length
  // comes last: 2023-02-32 fails as a component, 2023-02-30 as out of range.
  if (!digits(text, 0, 4, year)) return unexpected(component("year"));
  if (!literal(4)) return unexpected(std::string("a character literal was not valid"));
  if (!digits(text, 5, 2, month) || month < 1 || month > 12) return unexpected(component("month"));
  if (!literal(7)) return unexpected(std::string("a character literal was not valid"));
  if (!digits(text, 8, 2, day) || day < 1 || day > 31) return unexpected(component("day"));
  if (text.size() > 10) return unexpected(std::string("unexpected trailing characters; the end of input was expected"));
  if (day > days_in_month(year, month)) return unexpected(std::string("day was not in range"));
  return days_from_civil(year, month, day);
}

expected<void, CatalogueError> validate_manifest_pacers(const Manifest& manifest) {
  // The views point into the manifest's own strings, which outlive this call. Duplicates are
  // looked for across all groups first, so they are reported before an unknown pacer.
  std::set<std::string_view> seen;
  for (const auto& group : manifest.groups) {
    if (!seen.insert(group.pacer).second) return unexpected(CatalogueError::duplicate_pacer(group.pacer));
  }
  for (const auto& group : manifest.groups) {
    const bool known = std::any_of(sim::built_in_pacers.begin(), sim::built_in_pacers.end(),
                                   [&](const auto& pacer) { return pacer.id == group.pacer; });
    if (!known) return unexpected(CatalogueError::unknown_pacer(group.pacer));
    if (group.roads.empty()) return unexpected(CatalogueError::pacer_without_roads(group.pacer));
  }
  if (manifest.schedule.days_per_turn == 0) {
    return unexpected(CatalogueError::schedule_unusable("a turn of 0 days never ends"));
  }
  if (auto from = schedule_day(manifest.schedule.from); !from) {
    return unexpected(CatalogueError::schedule_unusable(
        fmt::format("\"{}\" is not a YYYY-MM-DD date: {}", manifest.schedule.from, from.error())));
  }
  return {};
}

std::vector<std::string> pacers_on_road(const Manifest& manifest, std::string_view road) {
  std::set<std::string, std::less<>> riding;
  for (const auto& group : manifest.groups) {
    // Takes any road of the group, whatever the turn; pacers_this_turn narrows it to one road per
    // group.
    if (std::find(group.roads.begin(), group.roads.end(), road) != group.roads.end()) riding.insert(group.pacer);
  }
  return in_table_order(riding);
}

std::vector<std::string> pacers_this_turn(const Manifest& manifest, std::string_view road, runtime::WallTime now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // Times before 1970 count as day 0.
  const std::int64_t today = seconds < 0 ? 0 : seconds / 86'400;
  // The load's checks make both hold; a manifest built otherwise still answers.
  const std::int64_t start = schedule_day(manifest.schedule.from).value_or(0);
  const auto days = static_cast<std::int64_t>(std::max<std::uint32_t>(manifest.schedule.days_per_turn, 1));
  const std::int64_t offset = today - start;
  // Rounds down, where plain division would give the days just before the start turn 0 as well.
  // With 7 days a turn, an offset of -1 gives 0 - 1 = -1.
  const std::int64_t turn = offset / days - (offset % days < 0 ? 1 : 0);

  std::set<std::string, std::less<>> riding;
  for (const auto& group : manifest.groups) {
    // An empty group would make the modulo below divide by zero.
    if (group.roads.empty()) continue;
    const auto size = static_cast<std::int64_t>(group.roads.size());
    // Wraps negative turns too: with 3 roads, turn -1 gives (-1 + 3) % 3 = 2, the last road, and
    // turn 7 gives 1.
    const auto index = static_cast<std::size_t>(((turn % size) + size) % size);
    if (group.roads[index] == road) riding.insert(group.pacer);
  }
  return in_table_order(riding);
}

}  // namespace kestrun::client
