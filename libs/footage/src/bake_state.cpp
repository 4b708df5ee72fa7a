/*
 * Keeps the record of a bake: how far each of its seven stages has come, which units were
 * recorded, and when the runner last gave a sign of life. create makes the state, the stage calls
 * change it and stamp the time, to_json and from_json carry it through text, and status boils it
 * down to one answer for a given moment. Lookups rely on the full list of stages in its fixed
 * order, which create builds and from_json insists on. Heavy plans are read here too, and their
 * names and paths are checked before a plan is handed out.
 */
#include "kestrun/footage/bake_state.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <utility>

#include "kestrun/wire/write.hpp"

namespace kestrun::footage {

namespace {

// Compares ranges itself because std::isalnum depends on the locale and is undefined for negative
// char values.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first argument says where the key stood, for the error only.
expected<void, FootageError> check_key(std::string what, const std::string& key) {
  if (is_plain_unit_key(key)) return {};
  return unexpected(FootageError{errors::PlanKey{std::move(what), key}});
}

expected<void, FootageError> check_path(std::string what, const std::string& path) {
  if (is_plain_plan_path(path)) return {};
  return unexpected(FootageError{errors::PlanPath{std::move(what), path}});
}

// Every name and path in key-table order: the heavy folder, then each unit.
expected<void, FootageError> check_plan(const HeavyPlan& plan) {
  if (auto ok = check_path("heavy folder", plan.heavy); !ok) return ok;
  for (const WorkUnit& unit : plan.units) {
    if (auto ok = check_key("unit key", unit.key); !ok) return ok;
    // Built only after the key has passed, so the messages below carry a key of plain characters.
    const std::string of = " of unit " + unit.key;
    if (auto ok = check_path("manifest" + of, unit.manifest); !ok) return ok;
    for (const std::string& output : unit.outputs) {
      if (auto ok = check_path("output" + of, output); !ok) return ok;
    }
    for (const std::string& input : unit.inputs) {
      if (auto ok = check_path("input" + of, input); !ok) return ok;
    }
    for (const std::string& need : unit.needs) {
      if (auto ok = check_key("need" + of, need); !ok) return ok;
    }
  }
  return {};
}

bool is_finite_time(double t) { return std::isfinite(t); }

// "[Plan, Fuse]": stage names as people read them.
std::string stage_list(std::span<const BakeStage> stages) {
  // Indexed by the enum's number, so the order must follow BakeStage.
  static constexpr std::array<std::string_view, 7> names = {"Plan",    "Reconstruct", "Fuse",  "Layers",
                                                            "Privacy", "Encode",      "Light"};
  std::string out = "[";
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[static_cast<std::size_t>(stages[i])];
  }
  return out + "]";
}

// The stages a stage waits for.
std::span<const BakeStage> predecessors(BakeStage stage) {
  using enum BakeStage;
  // The arrays are static because the returned span only points at them and must outlive the call.
  static constexpr std::array<BakeStage, 1> after_plan = {plan};
  static constexpr std::array<BakeStage, 1> after_reconstruct = {reconstruct};
  static constexpr std::array<BakeStage, 1> after_fuse = {fuse};
  static constexpr std::array<BakeStage, 2> after_layers_and_privacy = {layers, privacy};
  static constexpr std::array<BakeStage, 1> after_encode = {encode};
  // Privacy waits for plan alone and can run beside reconstruct, fuse and layers; encode is where
  // the two branches meet. estimate adds up times along the same shape, so a change to this order
  // must be made there too.
  switch (stage) {
    case plan: return {};
    case reconstruct: return after_plan;
    case fuse: return after_reconstruct;
    case layers: return after_fuse;
    case privacy: return after_plan;
    case encode: return after_layers_and_privacy;
    case light: return after_encode;
  }
  return {};
}

// Seconds since the last heartbeat that status still accepts; exactly 30 is not yet a stall.
constexpr double kHeartbeatLimitS = 30;
// A stage expected to take 20 s counts as late once it has run for more than 60.
constexpr double kStallFactor = 3;

// The length a unit record takes inside the state's `unit_records` list,
// two levels deep: each of its line breaks carries four more spaces.
std::size_t written_length_in_list(const UnitRecord& record) {
  // The layout must be the one to_json uses, because record_unit subtracts this length from that
  // text's. A record written over five lines has four line breaks and so grows by 16 bytes.
  const std::string text = wire::to_json_text(record, wire::Layout::file);
  return text.size() + 4 * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

// The key goes into the path as it stands, a1 giving records/a1.json, so it must have passed
// is_plain_unit_key before. The assert does not run when NDEBUG is defined.
std::string unit_record_path(std::string_view key) {
  assert(is_plain_unit_key(key) && "a unit key from a checked plan");
  return "records/" + std::string(key) + ".json";
}

// Sets every stage to pending, with its expected seconds picked from the array by the stage's enum
// number. The time given is both the last update and the first heartbeat. The previous state may
// be null; only its light is carried over.
BakeState BakeState::create(std::vector<std::string> footage_sha256s, std::string heavy_key, BakeSettings settings,
                            double now, const std::array<double, 7>& expected, const BakeState* previous,
                            std::uint32_t pid) {
  assert(is_finite_time(now));
  BakeState state;
  state.footage_sha256s = std::move(footage_sha256s);
  state.heavy_key = std::move(heavy_key);
  state.settings = std::move(settings);
  state.updated_at_s = now;
  state.runner = Heartbeat{pid, now};
  for (BakeStage stage : bake_stages()) {
    const double expected_s = expected[static_cast<std::size_t>(stage)];
    assert(is_finite_time(expected_s));
    state.stages.push_back(StageState{stage, expected_s, progress::Pending{}});
  }
  if (previous) state.light = previous->light;
  return state;
}

// Takes the version and the list of stages as found; from_json is the one that checks them.
expected<BakeState, wire::Error> BakeState::parse_json(std::string_view text) {
  return wire::from_json_text<BakeState>(text, wire::Profile::footage);
}

expected<BakeState, FootageError> BakeState::from_json(std::string_view text) {
  auto state = parse_json(text);
  if (!state) return unexpected(unreadable(state.error()));
  // Version 10 is accepted as it stands, version 9 only when it holds no unit records.
  const bool upgraded = state->version == 10 || (state->version == 9 && state->unit_records.empty());
  if (state->version != current_version && !upgraded) {
    return unexpected(FootageError{errors::Version{state->version, current_version}});
  }
  // From here on the state counts as current, so writing it again gives the current version.
  state->version = current_version;
  std::vector<BakeStage> found;
  for (const StageState& s : state->stages) found.push_back(s.stage);
  // One comparison catches missing, repeated and misplaced stages. stage and stage_mut count on
  // finding each one, and status counts on the order to name the first that is unfinished.
  if (!std::ranges::equal(found, bake_stages())) {
    return unexpected(FootageError{errors::Unreadable{"the stages are " + stage_list(found) + ", not " +
                                                      stage_list(bake_stages()) + " in that order"}});
  }
  return std::move(*state);
}

std::string BakeState::to_json() const {
  // record_unit measures this text, so the closing line break counts towards max_text_bytes.
  std::string text = wire::to_json_text(*this, wire::Layout::file);
  text += '\n';
  return text;
}

const StageState& BakeState::stage(BakeStage stage) const {
  auto found = std::ranges::find(stages, stage, &StageState::stage);
  assert(found != stages.end() && "a bake state has every stage");
  return *found;
}

StageState& BakeState::stage_mut(BakeStage stage) {
  auto found = std::ranges::find(stages, stage, &StageState::stage);
  assert(found != stages.end() && "a bake state has every stage");
  return *found;
}

void BakeState::stamp(double now) {
  // A time that is not finite has no JSON form: the file would not read back.
  assert(is_finite_time(now));
  updated_at_s = now;
  // Every stamp is also a heartbeat, but a state without a runner is not given one.
  if (runner) runner->at_s = now;
}

void BakeState::start_stage(BakeStage stage, double now) {
  // Replaces whatever the stage held before, an earlier failure included. The fraction stays empty
  // until set_fraction gives one.
  stage_mut(stage).state = progress::Running{now, std::nullopt};
  stamp(now);
}

void BakeState::set_fraction(BakeStage stage, double fraction, double now) {
  // A stage that is not running ignores the fraction. NaN is dropped because clamp would let it
  // through, while 1.2 is stored as 1. The stamp follows in either case, so the call still counts
  // as a heartbeat.
  if (auto* running = std::get_if<progress::Running>(&stage_mut(stage).state); running && !std::isnan(fraction)) {
    running->fraction = std::clamp(fraction, 0.0, 1.0);
  }
  stamp(now);
}

void BakeState::finish_stage(BakeStage stage, double now) { finish_stage_on(stage, {}, now); }

void BakeState::finish_stage_on(BakeStage stage, std::vector<std::string> on, double now) {
  StageState& s = stage_mut(stage);
  double took_s = 0;
  // The time taken stays 0 if the stage was not running or the clock went back: started at 100, it
  // gives 30 at 130 and 0 at 90.
  if (const auto* running = std::get_if<progress::Running>(&s.state)) {
    const double ran = now - running->since_s;
    if (ran > 0 && std::isfinite(ran)) took_s = ran;
  }
  s.state = progress::Done{now, took_s, std::move(on)};
  stamp(now);
}

void BakeState::fail_stage(BakeStage stage, std::string reason, double now) {
  // Stages can run side by side, so the others still running are marked as stopped; otherwise the
  // state would show them at work after the failure. The named stage fails whatever it held
  // before.
  for (StageState& s : stages) {
    if (std::holds_alternative<progress::Running>(s.state)) s.state = progress::Stopped{};
  }
  stage_mut(stage).state = progress::Failed{std::move(reason)};
  stamp(now);
}

// Adds the record, then drops the oldest ones until the text fits max_text_bytes. The whole text
// is written once and its length is then reduced by sums, which saves writing it again for each
// record dropped.
void BakeState::record_unit(UnitRecord record) {
  unit_records.push_back(std::move(record));
  std::size_t length = to_json().size();
  // Dropping the first of two or more records shortens the text by its own
  // length, its indent of four and the ",\n" before the next one.
  std::size_t drop = 0;
  while (length > max_text_bytes && drop < unit_records.size()) {
    // With one record left the sum no longer holds, as no comma follows it, so it is dropped
    // without measuring. A newest record that is too long even alone therefore leaves the list
    // empty.
    if (drop + 1 == unit_records.size()) {
      drop = unit_records.size();
      break;
    }
    length -= written_length_in_list(unit_records[drop]) + 6;
    ++drop;
  }
  // Erased in one go at the end, because until here drop is an index into the unshifted list.
  unit_records.erase(unit_records.begin(), unit_records.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The order of the tests sets which answer wins: a failure beats all else, a finished bake needs
// no living runner, and a missing runner is reported before an old heartbeat or a late stage.
RunnerStatus BakeState::status(bool runner_alive, double now) const {
  for (const StageState& s : stages) {
    if (const auto* failed = std::get_if<progress::Failed>(&s.state)) {
      return runner_status::Failed{s.stage, failed->reason};
    }
  }
  auto is_done = [](const StageState& s) { return std::holds_alternative<progress::Done>(s.state); };
  // The first stage not done, in stage order; both the stalled and the running answers name it.
  auto current = std::ranges::find_if_not(stages, is_done);
  if (current == stages.end()) return runner_status::Done{};
  const BakeStage at = current->stage;
  if (!runner_alive || !runner) return runner_status::Stalled{at, StallWhy::RunnerGone};
  if (now - runner->at_s > kHeartbeatLimitS) return runner_status::Stalled{at, StallWhy::NoHeartbeat};
  for (const StageState& s : stages) {
    const auto* running = std::get_if<progress::Running>(&s.state);
    if (!running) continue;
    // A stage may start before the stages it waits for are done, so its time counts from the
    // latest of their ends and its own start. Started at 100 with its predecessor done at 160 and
    // 20 s expected, it is late after 220. While a predecessor is unfinished, lateness is not
    // judged at all.
    double start = running->since_s;
    bool waiting = false;
    for (BakeStage before : predecessors(s.stage)) {
      const auto* done = std::get_if<progress::Done>(&stage(before).state);
      if (!done) {
        waiting = true;
        break;
      }
      if (!std::isnan(done->finished_at_s)) start = std::max(start, done->finished_at_s);
    }
    if (!waiting && now - start > kStallFactor * s.expected_s) {
      return runner_status::Stalled{at, StallWhy::PastExpectedTime};
    }
  }
  auto [fraction, time_left_s] = estimate(now);
  return runner_status::Running{at, fraction, time_left_s};
}

// Gives the share of work done and the seconds left. The share weighs each stage by its expected
// time: with 100 s expected in all, a finished stage of 10 s and one of 40 s at half way give 0.3.
std::pair<double, double> BakeState::estimate(double now) const {
  double total = 0;
  double done = 0;
  for (const StageState& s : stages) {
    total += s.expected_s;
    if (std::holds_alternative<progress::Done>(s.state)) {
      done += s.expected_s;
    } else if (const auto* running = std::get_if<progress::Running>(&s.state); running && running->fraction) {
      done += *running->fraction * s.expected_s;
    }
  }
  // Guards the division when no stage expects any time.
  const double fraction = total > 0 ? done / total : 0;
  auto left = [&](BakeStage stage) {
    const StageState& s = this->stage(stage);
    if (std::holds_alternative<progress::Done>(s.state)) return 0.0;
    if (const auto* running = std::get_if<progress::Running>(&s.state)) {
      if (running->fraction) return s.expected_s * (1 - *running->fraction);
      // Without a reported fraction the clock stands in: of 60 s expected, 45 s of running leave
      // 15, and 80 s leave 0 rather than a negative time.
      const double rest = s.expected_s - (now - running->since_s);
      return rest >= 0 ? rest : 0.0;
    }
    return s.expected_s;
  };
  using enum BakeStage;
  const double chain = left(reconstruct) + left(fuse) + left(layers);
  const double beside = left(privacy);
  // The branches run side by side, so the longer one decides: 70 s against 50 s of privacy leave
  // 70. std::max returns its first argument when the comparison involves NaN, so a NaN chain would
  // win without the next line.
  double middle = std::max(chain, beside);
  if (std::isnan(chain)) middle = beside;
  if (std::isnan(beside)) middle = chain;
  return {fraction, left(plan) + middle + left(encode) + left(light)};
}

std::span<const BakeStage> bake_stages() {
  static constexpr std::array<BakeStage, 7> stages = {BakeStage::plan,    BakeStage::reconstruct,
                                                      BakeStage::fuse,    BakeStage::layers,
                                                      BakeStage::privacy, BakeStage::encode,
                                                      BakeStage::light};
  return stages;
}

// Accepts a1.b_c-2 and refuses an empty key, a/b and anything that starts with a dot, such as
// "..", so a key stays a single file name.
bool is_plain_unit_key(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.front() == '-') return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool is_plain_plan_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '-') return false;
  if (text.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Compares whole parts between slashes, so a/../b is refused and a..b passes. The loop also runs
  // when start equals the size, where the last part after a closing slash is empty and harmless to
  // substr.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

expected<HeavyPlan, FootageError> HeavyPlan::from_json(std::string_view text) {
  auto plan = wire::from_json_text<HeavyPlan>(text, wire::Profile::footage);
  if (!plan) return unexpected(unreadable(plan.error()));
  // Callers get a plan only after this check, which is what unit_record_path needs of its keys.
  if (auto ok = check_plan(*plan); !ok) return unexpected(ok.error());
  return std::move(*plan);
}

}  // namespace kestrun::footage
