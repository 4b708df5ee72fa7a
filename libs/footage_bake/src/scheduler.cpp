/*
 * Runs work units on executors in dependency order until the units are done or one of them cannot
 * be. A unit waits for the keys it needs and for the units that produce its inputs; one whose
 * outputs are already stored counts as done, so a repeated bake goes on from there. The caller's
 * thread assigns, sleeps, polls and reports in turn, and the waiting, running and done units carry
 * the state between those steps. The parsers ahead of the scheduler read the timing records and
 * frame counts that units leave behind, for unit records and progress values.
 */
#include "kestrun/footage_bake/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::footage_bake {

namespace fs = std::filesystem;
using footage::BakeStage;
using footage::WorkUnit;

std::optional<RecordFile> parse_record_file(std::string_view text) {
  auto file = wire::from_json_text<RecordFile>(text, wire::Profile::footage);
  if (!file) return std::nullopt;
  const auto finite = [](double v) { return std::isfinite(v); };
  // One number that is not finite rejects the whole record, because wall times are computed from
  // these values. The caller then goes on as if the unit had left no record.
  if (!finite(file->start_s) || !finite(file->end_s) || (file->cpu_s && !finite(*file->cpu_s)) ||
      !std::ranges::all_of(file->steps, [&](const footage::UnitStep& step) { return finite(step.s); })) {
    return std::nullopt;
  }
  return std::move(*file);
}

std::optional<RecordFile> read_record_file(const fs::path& path) {
  auto text = wire::read_file_bytes(path);
  if (!text) return std::nullopt;
  return parse_record_file(*text);
}

footage::UnitRecord make_unit_record(const WorkUnit& unit, std::string executor, double start_s, double end_s,
                                     const std::optional<RecordFile>& file) {
  footage::UnitRecord record{.kind = unit.kind, .what = unit.what, .executor = std::move(executor),
                             .start_s = start_s, .end_s = end_s, .wall_s = std::max(end_s - start_s, 0.0),
                             .cpu_s = std::nullopt, .steps = {}};
  // The unit's own record, if there is one, replaces the wall time but not the start and end.
  // Started at 100 and seen done at 160, with a file saying 110 to 150, the record keeps 100 and
  // 160 and gets a wall time of 40 instead of 60. The clamp to 0 covers a clock that was set back.
  if (file) {
    record.wall_s = std::max(file->end_s - file->start_s, 0.0);
    record.cpu_s = file->cpu_s;
    record.steps = file->steps;
  }
  return record;
}

namespace {

// An unsigned decimal with at most one leading "+", fitting 64 bits.
std::optional<std::uint64_t> frame_number(std::string_view text) {
  // from_chars takes no plus sign itself, so "+12" gives 12 while "++12" still fails. A minus
  // fails too, as the type is unsigned.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12x" is no number rather than 12.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> last_frame_count(std::string_view bytes) {
  // From the last line towards the first; nothing after the last
  // line feed is no line.
  std::size_t end = bytes.size();
  bool broken = bytes.ends_with('\n');
  if (broken) {
    --end;
  } else if (bytes.empty()) {
    return std::nullopt;
  }
  while (true) {
    // The line feed at end belongs to the current line, so the search starts one before it. With
    // end at 0, end - 1 would wrap round and search the whole text again, hence the separate case.
    // For "frame=10\nframe=12\n" end is 17, feed is 8 and the line starts at 9, which gives 12.
    const std::size_t feed = end == 0 ? std::string_view::npos : bytes.rfind('\n', end - 1);
    const std::size_t begin = feed == std::string_view::npos ? 0 : feed + 1;
    std::string_view line = bytes.substr(begin, end - begin);
    // A "\r" before the line feed belongs to the line break.
    if (broken && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("frame=")) {
      if (auto count = frame_number(wire::trim_white_space(line.substr(6)))) return count;
    }
    // The first line has been looked at without finding a count. A "frame=" line with an
    // unreadable number does not end the search; the line before it is tried.
    if (feed == std::string_view::npos) return std::nullopt;
    end = feed;
    broken = true;
  }
}

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(500);

// One started unit.
struct Running {
  // Points into the caller's units, which must stay in place for the whole call.
  const WorkUnit* unit;
  std::unique_ptr<RunningUnit> handle;
  std::size_t executor;
  double start_s;
};

// The stage and the names of the executors its units started on, in order
// of first use.
struct StageExecutors {
  BakeStage stage;
  std::vector<std::string> on;
};

// The working state of one call; nothing of it outlives the call.
class Scheduler {
 public:
  Scheduler(BakeRun& run, std::span<const WorkUnit> units, std::span<const std::unique_ptr<Executor>> executors,
            const UnitStore& store, std::uint32_t retries)
      : run_(run), units_(units), executors_(executors), store_(store), retries_(retries) {}

  expected<void, ScheduleFailure> run(std::span<const BakeStage> stages) {
    set_up();
    // Checked before anything starts, so a missing executor is reported at once and not after
    // hours of other units.
    for (const WorkUnit* unit : waiting_) {
      if (std::ranges::none_of(executors_, [&](const auto& e) { return e->takes(unit->kind); })) {
        return fail(unit->kind,
                    fmt::format("no executor takes {} units ({}): name one in the bake runner's configuration",
                                stage_word(unit->kind), unit->what));
      }
    }
    // A stage with nothing waiting, because its units were already stored or it has none, gets no
    // unit that could finish it later, so it is finished here.
    for (const BakeStage stage : stages) {
      if (!is_waiting(stage)) {
        run_.state.finish_stage(stage, now());
        save_bake_state(run_);
      }
    }
    while (true) {
      if (auto failed = assign(); !failed) return failed;
      // Assigning came just before, so an empty list means no waiting unit can start and nothing
      // is left that could unblock one.
      if (running_.empty()) break;
      run_.clock->sleep_for(kPollPeriod);
      if (auto failed = poll_all(); !failed) return failed;
      report_progress();
    }
    // What still waits here depends on a key that never became done, for example two units that
    // need each other or a need that names no unit.
    if (waiting_.empty()) return {};
    return fail(waiting_.front()->kind, fmt::format("{} units wait on units that never finished", waiting_.size()));
  }

 private:
  double now() const { return now_unix_s(*run_.clock); }

  static unexpected<ScheduleFailure> fail(BakeStage stage, std::string message) {
    return unexpected(ScheduleFailure{stage, std::move(message)});
  }

  void set_up() {
    std::unordered_map<std::string_view, std::string_view> producer;
    for (const WorkUnit& unit : units_) {
      // If two units name the same output, the later one in the list is taken as its producer.
      for (const std::string& output : unit.outputs) producer[output] = unit.key;
    }
    for (const WorkUnit& unit : units_) {
      std::vector<std::string_view> keys(unit.needs.begin(), unit.needs.end());
      for (const std::string& input : unit.inputs) {
        const auto found = producer.find(input);
        // An input nobody produces is not waited for. A unit that reads its own output must not
        // wait for itself, or it would never start.
        if (found == producer.end() || found->second == unit.key) continue;
        if (std::ranges::find(keys, found->second) == keys.end()) keys.push_back(found->second);
      }
      waits_[unit.key] = std::move(keys);
    }
    for (const WorkUnit& unit : units_) {
      if (store_.has_outputs(unit)) done_.insert(unit.key);
    }
    for (const WorkUnit& unit : units_) {
      // Keeps the order of the units, which decides who goes first when several could run.
      if (!done_.contains(unit.key)) waiting_.push_back(&unit);
    }
  }

  bool is_waiting(BakeStage stage) const {
    return std::ranges::any_of(waiting_, [&](const WorkUnit* u) { return u->kind == stage; });
  }
  // Counts running units too, so a stage is finished only after its last unit has ended.
  bool is_left(BakeStage stage) const {
    return is_waiting(stage) || std::ranges::any_of(running_, [&](const Running& r) { return r.unit->kind == stage; });
  }
  bool is_busy(std::size_t executor) const {
    return std::ranges::any_of(running_, [&](const Running& r) { return r.executor == executor; });
  }

  // Each idle executor gets at most one unit a cycle.
  expected<void, ScheduleFailure> assign() {
    for (std::size_t e = 0; e < executors_.size(); ++e) {
      if (is_busy(e)) continue;
      // Takes the first unit that fits, not the front one, so a unit still waiting for others does
      // not hold up those behind it.
      const auto chosen = std::ranges::find_if(waiting_, [&](const WorkUnit* u) { return may_run_on(*u, e); });
      if (chosen == waiting_.end()) continue;
      const WorkUnit* unit = *chosen;
      waiting_.erase(chosen);
      if (auto started = start(*unit, e); !started) return started;
    }
    return {};
  }

  bool may_run_on(const WorkUnit& unit, std::size_t e) const {
    if (!executors_[e]->takes(unit.kind)) return false;
    const auto& keys = waits_.at(unit.key);
    if (!std::ranges::all_of(keys, [&](std::string_view key) { return done_.contains(key); })) return false;
    // A unit that failed here goes elsewhere whenever another executor takes
    // its stage, even a busy one.
    const auto failed_on = last_failed_.find(unit.key);
    // Only the latest failure counts: after failing on executor 0 and then on 1, the unit may go
    // back to 0.
    if (failed_on == last_failed_.end() || failed_on->second != e) return true;
    for (std::size_t other = 0; other < executors_.size(); ++other) {
      if (other != e && executors_[other]->takes(unit.kind)) return false;
    }
    return true;
  }

  expected<void, ScheduleFailure> start(const WorkUnit& unit, std::size_t e) {
    Executor& executor = *executors_[e];
    runtime::print_line(fmt::format("bake runner: {} {} on {}", stage_word(unit.kind), unit.what, executor.name()));
    auto entry = std::ranges::find(stage_executors_, unit.kind, &StageExecutors::stage);
    // The first unit of a stage to be started marks the stage as started; later ones find the
    // entry.
    if (entry == stage_executors_.end()) {
      run_.state.start_stage(unit.kind, now());
      save_bake_state(run_);
      stage_executors_.push_back({unit.kind, {}});
      entry = std::prev(stage_executors_.end());
    }
    // A record an earlier attempt left is never read as this attempt's.
    store_.remove(footage::unit_record_path(unit.key));
    const double start_s = now();
    auto handle = executor.start(unit);
    // A unit that cannot even be started ends the whole schedule without a retry, unlike one that
    // starts and then fails.
    if (!handle) {
      stop_all();
      return fail(unit.kind, std::move(handle.error()));
    }
    // Added only once the unit has started, and once per name, since the finished stage is
    // reported with this list.
    if (std::ranges::find(entry->on, executor.name()) == entry->on.end()) entry->on.push_back(executor.name());
    running_.push_back({&unit, std::move(*handle), e, start_s});
    return {};
  }

  void stop_all() {
    for (Running& r : running_) r.handle->stop();
    running_.clear();
  }

  expected<void, ScheduleFailure> poll_all() {
    for (std::size_t i = 0; i < running_.size();) {
      std::optional<UnitOutcome> outcome = running_[i].handle->poll();
      if (!outcome) {
        ++i;
        continue;
      }
      // Taken out of the list before it is handled, so is_left no longer counts it and stop_all,
      // which clears the list, cannot touch it. The index stays, as the next unit has moved into
      // this place.
      Running ended = std::move(running_[i]);
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
      // Lets go of the handle before the outcome is acted on; for a unit run over SSH this joins
      // its thread.
      ended.handle.reset();
      if (auto handled = handle(ended, std::move(*outcome)); !handled) return handled;
    }
    return {};
  }

  expected<void, ScheduleFailure> handle(const Running& ended, UnitOutcome outcome) {
    const WorkUnit& unit = *ended.unit;
    switch (outcome.kind) {
      case UnitOutcome::Kind::Done: {
        done_.insert(unit.key);
        const double end_s = now();
        // A missing or unreadable record is no failure; the unit is then recorded with the times
        // measured here.
        const auto file = read_record_file(store_.path(footage::unit_record_path(unit.key)));
        run_.state.record_unit(make_unit_record(unit, executors_[ended.executor]->name(), ended.start_s, end_s, file));
        save_bake_state(run_);
        if (!is_left(unit.kind)) {
          const auto entry = std::ranges::find(stage_executors_, unit.kind, &StageExecutors::stage);
          run_.state.finish_stage_on(unit.kind, entry->on, now());
          save_bake_state(run_);
        }
        return {};
      }
      case UnitOutcome::Kind::Failed:
        // The count includes the first failure: with 2 retries, the third failure gives up and
        // stops the units still running.
        if (++failures_[unit.key] > retries_) {
          stop_all();
          return fail(unit.kind, std::move(outcome.text));
        }
        runtime::print_line(fmt::format("bake runner: {}; running it again", outcome.text));
        last_failed_[unit.key] = ended.executor;
        // Goes to the front, so it is considered before units that have not had a turn.
        waiting_.push_front(&unit);
        return {};
      case UnitOutcome::Kind::Refused:
        // A refusal is not retried; it ends the schedule at once.
        stop_all();
        return fail(unit.kind, std::move(outcome.text));
    }
    return {};
  }

  // One value per stage that still has work, then the heartbeat; written
  // every cycle, so the file shows the runner alive while units run.
  void report_progress() {
    const double time = now();
    for (const StageExecutors& entry : stage_executors_) {
      if (auto fraction = stage_fraction(entry.stage)) run_.state.set_fraction(entry.stage, *fraction, time);
    }
    run_.state.updated_at_s = time;
    if (run_.state.runner) run_.state.runner->at_s = time;
    save_bake_state(run_);
  }

  std::optional<double> stage_fraction(BakeStage stage) const {
    if (!is_left(stage)) return std::nullopt;
    std::size_t n = 0;
    std::size_t d = 0;
    const WorkUnit* only = nullptr;
    for (const WorkUnit& unit : units_) {
      if (unit.kind != stage) continue;
      ++n;
      only = &unit;
      if (done_.contains(unit.key)) ++d;
    }
    // One unit that reports no progress would only ever show 0, so the stage gets no value at all.
    if (n == 0 || (n == 1 && !only->progress)) return std::nullopt;
    double p = 0;
    for (const Running& r : running_) {
      if (r.unit->kind == stage) p += unit_fraction(*r.unit);
    }
    // With 4 units, 2 done and one running at 0.5, the stage stands at 2.5 / 4 = 0.625.
    return (static_cast<double>(d) + p) / static_cast<double>(n);
  }

  double unit_fraction(const WorkUnit& unit) const {
    if (!unit.progress) return 0;
    const auto bytes = wire::read_file_bytes(store_.path(unit.progress->file));
    if (!bytes) return 0;
    const auto count = last_frame_count(*bytes);
    if (!count) return 0;
    // Guards the division when the expected number of frames is 0. The cap below holds a unit that
    // writes more frames than planned, say 130 of 120, at 1.
    const auto frames = std::max<std::uint64_t>(unit.progress->frames, 1);
    return std::min(static_cast<double>(*count) / static_cast<double>(frames), 1.0);
  }

  BakeRun& run_;
  std::span<const WorkUnit> units_;
  std::span<const std::unique_ptr<Executor>> executors_;
  const UnitStore& store_;
  std::uint32_t retries_;

  // The string views here and in the maps below point at keys inside the caller's units, so no key
  // may change during the call.
  std::unordered_set<std::string_view> done_;
  std::unordered_map<std::string_view, std::vector<std::string_view>> waits_;
  std::deque<const WorkUnit*> waiting_;
  std::vector<Running> running_;
  std::unordered_map<std::string_view, std::uint32_t> failures_;
  // The index of the executor where the unit failed last; may_run_on steers the retry away from
  // it.
  std::unordered_map<std::string_view, std::size_t> last_failed_;
  std::vector<StageExecutors> stage_executors_;
};

}  // namespace

expected<void, ScheduleFailure> schedule_units(BakeRun& run, std::span<const BakeStage> stages,
                                               std::span<const WorkUnit> units,
                                               std::span<const std::unique_ptr<Executor>> executors,
                                               const UnitStore& store, std::uint32_t retries) {
  return Scheduler(run, units, executors, store, retries).run(stages);
}

}  // namespace kestrun::footage_bake
