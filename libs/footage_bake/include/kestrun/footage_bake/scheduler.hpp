// The unit scheduler: runs a list of work units on the executors until all
// have finished, one fails for good, or those left can never start, keeping
// the bake state and its file current all the while.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_state.hpp"
#include "kestrun/footage_bake/executor.hpp"
#include "kestrun/footage_bake/route_files.hpp"
#include "kestrun/footage_bake/run_record.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::footage_bake {

// `records/<key>.json` in the store: what the video tool wrote about one
// unit while it ran it. Times are Unix seconds.
struct RecordFile {
  double start_s = 0;
  double end_s = 0;
  std::optional<double> cpu_s;
  std::vector<footage::UnitStep> steps;
  friend bool operator==(const RecordFile&, const RecordFile&) = default;
  using S = RecordFile;
  static constexpr auto json = wire::record("RecordFile",  //
                                            wire::field("start_s", &S::start_s),
                                            wire::field("end_s", &S::end_s),
                                            wire::field("cpu_s", &S::cpu_s, wire::omit_absent, wire::missing_absent),
                                            wire::field("steps", &S::steps, wire::omit_empty));
};

// The record file's text read; none when it does not parse or holds a time
// that is not a finite number.
std::optional<RecordFile> parse_record_file(std::string_view text);
// None also when the file is missing or cannot be read.
std::optional<RecordFile> read_record_file(const std::filesystem::path& path);

// What the bake state keeps of a unit that ended Done: the record file's
// times when there is one, the scheduler's own otherwise.
footage::UnitRecord make_unit_record(const footage::WorkUnit& unit, std::string executor, double start_s, double end_s,
                                     const std::optional<RecordFile>& file);

// The frame count of a progress file: its last line "frame=N" whose N reads.
std::optional<std::uint64_t> last_frame_count(std::string_view bytes);

// Why a call ended early: the stage of the unit concerned and the text.
struct ScheduleFailure {
  footage::BakeStage stage = footage::BakeStage::plan;
  std::string message;
  friend bool operator==(const ScheduleFailure&, const ScheduleFailure&) = default;
};

// Runs the units (in plan order) on the executors (in configuration order)
// on the caller's thread, polling every 0.5 s on the run's clock, and
// answers for the stages given. `retries` is how many Failed outcomes a
// unit may have and still run again.
expected<void, ScheduleFailure> schedule_units(BakeRun& run, std::span<const footage::BakeStage> stages,
                                               std::span<const footage::WorkUnit> units,
                                               std::span<const std::unique_ptr<Executor>> executors,
                                               const UnitStore& store, std::uint32_t retries);

}  // namespace kestrun::footage_bake
