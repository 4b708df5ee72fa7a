// The stages of a bake, in their fixed order: a local bake and the
// directory's processing name them with the same words. Beside them the
// heavy plan that the video tool prints, the record kept of each work unit
// that ran, and the bake state (`<name>.bake.json`): each stage's progress,
// the runner's heartbeat and the bake's status read from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/footage/bake_settings.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::footage {

enum class BakeStage : std::uint8_t { plan, reconstruct, fuse, layers, privacy, encode, light };
constexpr auto json_words(BakeStage) {
  return wire::words("BakeStage", "plan", "reconstruct", "fuse", "layers", "privacy", "encode", "light");
}

// The seven stages in bake order.
std::span<const BakeStage> bake_stages();

// Where a running unit's progress can be followed.
struct UnitProgress {
  std::string file;
  std::uint64_t frames = 0;
  friend bool operator==(const UnitProgress&, const UnitProgress&) = default;
  static constexpr auto json = wire::record("UnitProgress",                          //
                                            wire::field("file", &UnitProgress::file),  //
                                            wire::field("frames", &UnitProgress::frames))
                                   .deny_unknown();
};

// One unit of heavy work; its record file is named after `key`, and `needs`
// holds the keys of the units that must finish first.
struct WorkUnit {
  BakeStage kind = BakeStage::plan;
  std::string key;
  std::string what;
  std::string manifest;
  std::vector<std::string> outputs;
  std::vector<std::string> inputs;
  std::vector<std::string> needs;
  std::optional<UnitProgress> progress;
  friend bool operator==(const WorkUnit&, const WorkUnit&) = default;
  using S = WorkUnit;
  static constexpr auto json = wire::record("WorkUnit",                       //
                                            wire::field("kind", &S::kind),      //
                                            wire::field("key", &S::key),        //
                                            wire::field("what", &S::what),      //
                                            wire::field("manifest", &S::manifest),
                                            wire::field("outputs", &S::outputs),
                                            wire::field("inputs", &S::inputs, wire::defaulted),
                                            wire::field("needs", &S::needs, wire::defaulted),
                                            wire::field("progress", &S::progress, wire::omit_absent,
                                                        wire::missing_absent))
                                   .deny_unknown();
};

// The plan `framekiln plan` prints: the heavy key and footage it was made
// for, where the heavy outputs lie, and the units in their order.
struct HeavyPlan {
  std::string heavy_key;
  std::vector<std::string> footage_sha256s;
  std::string heavy;
  std::vector<WorkUnit> units;
  friend bool operator==(const HeavyPlan&, const HeavyPlan&) = default;
  using S = HeavyPlan;
  static constexpr auto json = wire::record("HeavyPlan",                            //
                                            wire::field("heavy_key", &S::heavy_key),  //
                                            wire::field("footage_sha256s", &S::footage_sha256s),
                                            wire::field("heavy", &S::heavy),  //
                                            wire::field("units", &S::units))
                                   .deny_unknown();

  // The tool's whole output read (nothing but white space after the plan),
  // then its keys and paths checked: they name files the bake writes and
  // folders it joins.
  static expected<HeavyPlan, FootageError> from_json(std::string_view text);
};

// A timed step a unit reported.
struct UnitStep {
  std::string step;
  double s = 0;
  friend bool operator==(const UnitStep&, const UnitStep&) = default;
  static constexpr auto json = wire::record("UnitStep",                         //
                                            wire::field("step", &UnitStep::step),  //
                                            wire::field("s", &UnitStep::s))
                                   .deny_unknown();
};

// What the bake state keeps of a finished unit; times are Unix seconds.
struct UnitRecord {
  BakeStage kind = BakeStage::plan;
  std::string what;
  std::string executor;
  double start_s = 0;
  double end_s = 0;
  double wall_s = 0;
  std::optional<double> cpu_s;
  std::vector<UnitStep> steps;
  friend bool operator==(const UnitRecord&, const UnitRecord&) = default;
  using S = UnitRecord;
  static constexpr auto json = wire::record("UnitRecord",                       //
                                            wire::field("kind", &S::kind),        //
                                            wire::field("what", &S::what),        //
                                            wire::field("executor", &S::executor),  //
                                            wire::field("start_s", &S::start_s),  //
                                            wire::field("end_s", &S::end_s),      //
                                            wire::field("wall_s", &S::wall_s),    //
                                            wire::field("cpu_s", &S::cpu_s, wire::omit_absent, wire::missing_absent),
                                            wire::field("steps", &S::steps, wire::omit_empty))
                                   .deny_unknown();
};

// The record file a unit leaves, relative to a folder of the bake tool's:
// "records/<key>.json". The key is a plain unit key (the plan refuses
// others).
std::string unit_record_path(std::string_view key);

// The inputs of the light report the last light run wrote.
struct LightInputs {
  std::uint32_t light_stage_version = 0;
  std::string recipe_sha256;
  std::vector<std::string> footage_sha256s;
  std::string heavy_key;
  std::string ladder_sha256;
  std::string layers_sha256;
  std::string lens_sha256;
  std::string fuse_sha256;
  std::string blurs_sha256;
  std::vector<std::string> picture_sha256s;
  friend bool operator==(const LightInputs&, const LightInputs&) = default;
  using S = LightInputs;
  static constexpr auto json = wire::record("LightInputs",  //
                                            wire::field("light_stage_version", &S::light_stage_version,
                                                        wire::defaulted),
                                            wire::field("recipe_sha256", &S::recipe_sha256),
                                            wire::field("footage_sha256s", &S::footage_sha256s),
                                            wire::field("heavy_key", &S::heavy_key),
                                            wire::field("ladder_sha256", &S::ladder_sha256),
                                            wire::field("layers_sha256", &S::layers_sha256),
                                            wire::field("lens_sha256", &S::lens_sha256),
                                            wire::field("fuse_sha256", &S::fuse_sha256),
                                            wire::field("blurs_sha256", &S::blurs_sha256),
                                            wire::field("picture_sha256s", &S::picture_sha256s))
                                   .deny_unknown();
};

// The last run of the light stage: the inputs of the report it wrote, or
// why it refused the route (never both).
struct LightRun {
  double finished_at_s = 0;
  std::optional<LightInputs> inputs;
  std::optional<std::string> refused;
  friend bool operator==(const LightRun&, const LightRun&) = default;
  using S = LightRun;
  static constexpr auto json = wire::record("LightRun",  //
                                            wire::field("finished_at_s", &S::finished_at_s),
                                            wire::field("inputs", &S::inputs, wire::omit_absent,
                                                        wire::missing_absent),
                                            wire::field("refused", &S::refused, wire::omit_absent,
                                                        wire::missing_absent))
                                   .deny_unknown();
};

// The process that runs the bake and its last sign of life.
struct Heartbeat {
  std::uint32_t pid = 0;
  double at_s = 0;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  static constexpr auto json = wire::record("Heartbeat",                          //
                                            wire::field("pid", &Heartbeat::pid),  //
                                            wire::field("at_s", &Heartbeat::at_s))
                                   .deny_unknown();
};

// Where one stage stands.
namespace progress {
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Running {
  double since_s = 0;
  std::optional<double> fraction;  // 0 to 1
  friend bool operator==(const Running&, const Running&) = default;
  static constexpr auto json = wire::record("StageProgress::Running",  //
                                            wire::field("since_s", &Running::since_s),
                                            wire::field("fraction", &Running::fraction, wire::omit_absent,
                                                        wire::missing_absent))
                                   .deny_unknown();
};
struct Done {
  double finished_at_s = 0;
  double took_s = 0;
  std::vector<std::string> on;  // the executors it ran on
  friend bool operator==(const Done&, const Done&) = default;
  static constexpr auto json = wire::record("StageProgress::Done",  //
                                            wire::field("finished_at_s", &Done::finished_at_s),
                                            wire::field("took_s", &Done::took_s),
                                            wire::field("on", &Done::on, wire::omit_empty))
                                   .deny_unknown();
};
struct Failed {
  std::string reason;
  friend bool operator==(const Failed&, const Failed&) = default;
  static constexpr auto json =
      wire::record("StageProgress::Failed", wire::field("reason", &Failed::reason)).deny_unknown();
};
// It was running when another stage failed.
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
}  // namespace progress

struct StageProgress
    : std::variant<progress::Pending, progress::Running, progress::Done, progress::Failed, progress::Stopped> {
  using variant::variant;
  static constexpr auto json =
      wire::internally_tagged("StageProgress", "is", "pending", "running", "done", "failed", "stopped");
};

struct StageState {
  BakeStage stage = BakeStage::plan;
  double expected_s = 0;
  StageProgress state;
  friend bool operator==(const StageState&, const StageState&) = default;
  using S = StageState;
  static constexpr auto json = wire::record("StageState",                       //
                                            wire::field("stage", &S::stage),      //
                                            wire::field("expected_s", &S::expected_s),
                                            wire::field("state", &S::state))
                                   .deny_unknown();
};

// Why a bake stopped moving.
enum class StallWhy : std::uint8_t { RunnerGone, NoHeartbeat, PastExpectedTime };

namespace runner_status {
struct Running {
  BakeStage stage = BakeStage::plan;
  double fraction = 0;
  double time_left_s = 0;
  friend bool operator==(const Running&, const Running&) = default;
};
struct Stalled {
  BakeStage stage = BakeStage::plan;
  StallWhy why = StallWhy::RunnerGone;
  friend bool operator==(const Stalled&, const Stalled&) = default;
};
struct Failed {
  BakeStage stage = BakeStage::plan;
  std::string reason;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
}  // namespace runner_status

// Where a bake stands, as BakeState::status tells it.
struct RunnerStatus
    : std::variant<runner_status::Running, runner_status::Stalled, runner_status::Failed, runner_status::Done> {
  using variant::variant;
};

// A bake's progress, kept beside the recipe while the bake tool runs it. One
// owner changes it; every change stamps the time the caller passes.
struct BakeState {
  static constexpr std::uint32_t current_version = 11;
  // The written text is kept at most this long by dropping old unit records.
  static constexpr std::size_t max_text_bytes = 196608;

  std::uint32_t version = current_version;
  std::vector<std::string> footage_sha256s;
  std::string heavy_key;
  BakeSettings settings;
  double updated_at_s = 0;
  std::optional<Heartbeat> runner;
  std::vector<StageState> stages;
  std::optional<std::string> heavy_root;
  std::optional<LightRun> light;
  std::vector<UnitRecord> unit_records;
  friend bool operator==(const BakeState&, const BakeState&) = default;

  using S = BakeState;
  static constexpr auto json = wire::record("BakeState",                   //
                                            wire::field("version", &S::version),
                                            wire::field("footage_sha256s", &S::footage_sha256s),
                                            wire::field("heavy_key", &S::heavy_key),
                                            wire::field("settings", &S::settings),
                                            wire::field("updated_at_s", &S::updated_at_s),
                                            wire::field("runner", &S::runner, wire::omit_absent,
                                                        wire::missing_absent),
                                            wire::field("stages", &S::stages),
                                            wire::field("heavy_root", &S::heavy_root, wire::omit_absent,
                                                        wire::missing_absent),
                                            wire::field("light", &S::light, wire::omit_absent,
                                                        wire::missing_absent),
                                            wire::field("unit_records", &S::unit_records, wire::defaulted))
                                   .deny_unknown();

  // Every stage pending with its expected seconds (in stage order), the
  // caller's heartbeat, and the light run of the route's previous state.
  // Times must be finite.
  static BakeState create(std::vector<std::string> footage_sha256s, std::string heavy_key,
                             BakeSettings settings, double now, const std::array<double, 7>& expected,
                             const BakeState* previous, std::uint32_t pid);

  // The document read in one pass over the text, any version and stages.
  static expected<BakeState, wire::Error> parse_json(std::string_view text);
  // parse_json, then versions 10 and 9 (without unit records) taken as 11,
  // and exactly the seven stages in order.
  static expected<BakeState, FootageError> from_json(std::string_view text);
  // The file layout with a line feed after the closing brace.
  std::string to_json() const;

  const StageState& stage(BakeStage stage) const;

  // Each change below stamps updated_at_s and the runner's at_s with `now`.
  void start_stage(BakeStage stage, double now);
  // Clamped to 0..1 on a running stage; NaN keeps the fraction it had.
  void set_fraction(BakeStage stage, double fraction, double now);
  void finish_stage(BakeStage stage, double now);
  void finish_stage_on(BakeStage stage, std::vector<std::string> on, double now);
  // Every running stage is stopped first.
  void fail_stage(BakeStage stage, std::string reason, double now);

  // Appends the record, then drops the oldest ones until the text is at
  // most max_text_bytes long or none is left.
  void record_unit(UnitRecord record);

  RunnerStatus status(bool runner_alive, double now) const;
  // The share of the whole bake done and the seconds left.
  std::pair<double, double> estimate(double now) const;

 private:
  StageState& stage_mut(BakeStage stage);
  void stamp(double now);
};

// A unit key or needed key: letters, digits, ".", "_" and "-", not starting
// with "." or "-".
bool is_plain_unit_key(std::string_view text);
// A path the plan names: not empty, relative, no ".." part, not starting
// with "-", no NUL.
bool is_plain_plan_path(std::string_view text);

}  // namespace kestrun::footage
