// `unit`: one heavy unit of a plan, its outputs standing for the video work.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "kestrun/footage/bake_state.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/write.hpp"
#include "standin.hpp"

namespace framekiln {

namespace {

using kestrun::footage::WorkUnit;

// The count lives in a file per unit key inside the store, so it carries over from one process to
// the next. With no file yet the attempt is 1 and "1" is written; the next run reads 1, writes 2
// and returns 2.
std::uint64_t count_attempt(const std::string& store, const std::string& key) {
  const fs::path file = fs::path(store) / "standin" / "attempts" / (key + ".txt");
  std::uint64_t attempt = 1;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    try {
      // stoull stops at the trailing newline. Text with no leading number, or one too large,
      // throws invalid_argument or out_of_range, both logic_error, which become a Failure naming
      // the file.
      attempt = std::stoull(read_file(file)) + 1;
    } catch (const std::logic_error&) {
      throw Failure("the attempt count " + file.string() + " does not read");
    }
  }
  write_atomic(file, std::to_string(attempt) + "\n");
  return attempt;
}

// Absent, null and false skip nothing, and true skips every output. A list skips exact matches of
// the output's plan path; entries that are not strings match nothing.
bool skipped(const wire::Value& knobs, const std::string& output) {
  const wire::Value* skip = knobs.find("skip_outputs");
  if (skip == nullptr || skip->is_null()) return false;
  if (skip->is_bool()) return skip->as_bool();
  if (!skip->is_array()) throw Failure("the knob skip_outputs must be true or a list of outputs");
  return std::ranges::any_of(skip->as_array(),
                             [&](const wire::Value& v) { return v.is_string() && v.as_string() == output; });
}

// Takes a list alone, unlike skipped: a bare true is a Failure here, not a match for all outputs.
bool listed(const wire::Value& knobs, std::string_view key, const std::string& output) {
  const wire::Value* list = knobs.find(key);
  if (list == nullptr || list->is_null()) return false;
  if (!list->is_array()) throw Failure("the knob " + std::string(key) + " must be a list of outputs");
  return std::ranges::any_of(list->as_array(),
                             [&](const wire::Value& v) { return v.is_string() && v.as_string() == output; });
}

// A real playlist where the name asks for one, with the record on a
// comment line; the record alone otherwise.
std::string output_text(const std::string& output, const std::string& record) {
  // The record is JSON starting with "{", so the line reads "#{..." and players pass over it as a
  // comment. It has to stay on one line, since a line without "#" would be taken for a stream
  // address.
  if (output.ends_with("master.m3u8")) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#" + record +
           "\n#EXT-X-STREAM-INF:BANDWIDTH=6000000,RESOLUTION=1920x1080\n1080p/index.m3u8\n"
           "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280x720\n720p/index.m3u8\n";
  }
  // A finished playlist of one 6 s segment, which fits the target duration of 6. The segment name
  // resolves beside the playlist.
  if (output.ends_with("index.m3u8")) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#" + record +
           "\n#EXTINF:6.0,\nseg0.ts\n#EXT-X-ENDLIST\n";
  }
  return record + "\n";
}

// The rename in write_atomic means a process polling for this file finds either no new pid or a
// whole one.
void write_pid(const std::string& store, const std::string& to, pid_t pid) {
  write_atomic(knob_path(store, to), std::to_string(pid) + "\n");
}

// The flush matters when the stream is a pipe: stdout is then buffered in blocks, and a line left
// there would be lost if the unit were killed.
void say(std::FILE* stream, const std::string& line) {
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

}  // namespace

// Reads and checks the manifest, counts the attempt, then lets the knobs act in a fixed order, so
// when several are set the earliest one that ends the run decides the status. Status 1 is a
// failure and 2 a refusal, with its reason on stdout; a run that gets past them waits, writes the
// outputs and last of all the record.
int run_unit(const Arguments& args, const wire::Value& manifest) {
  const double start_s = now_unix_s();
  const std::string& store = *args.store;
  const wire::Value* unit_value = manifest.find("unit");
  if (unit_value == nullptr) throw Failure("the manifest " + *args.first + " names no unit");
  auto read = wire::from_value<WorkUnit>(*unit_value);
  if (!read) throw Failure("the manifest " + *args.first + " holds no work unit: " + read.error().text());
  const WorkUnit& unit = *read;
  // The key becomes part of file names in the store, as the outputs do, so both are checked before
  // a path is built from them.
  if (!kestrun::footage::is_plain_unit_key(unit.key)) throw Failure("the unit key " + unit.key + " is not plain");
  for (const std::string& output : unit.outputs) {
    if (!kestrun::footage::is_plain_plan_path(output)) throw Failure("the output " + output + " is not plain");
  }
  const wire::Value knobs = manifest_knobs(manifest);
  const std::string record_kind = text_knob(knobs, "record").value_or("full");
  if (record_kind != "full" && record_kind != "none" && record_kind != "malformed" && record_kind != "null_steps") {
    throw Failure("the knob record must be none, malformed or null_steps");
  }
  Chatter chatter;
  chatter.every_s = number_knob(knobs, "chatter_every_s").value_or(0);
  chatter.to = text_knob(knobs, "chatter_to").value_or("stderr");
  if (chatter.to != "stdout" && chatter.to != "stderr") throw Failure("the knob chatter_to must be stdout or stderr");
  if (unit.progress && !kestrun::footage::is_plain_plan_path(unit.progress->file)) {
    throw Failure("the progress file " + unit.progress->file + " is not plain");
  }

  // Counted after the checks above, which can throw without using up an attempt, and before the
  // knobs that end the run, so failed and refused runs count too.
  const std::uint64_t attempt = count_attempt(store, unit.key);
  if (auto to = text_knob(knobs, "pid_to")) write_pid(store, *to, ::getpid());
  if (auto to = text_knob(knobs, "helper_pid_to")) {
    // Empties the stdio buffers so the child does not start with a copy of text still waiting to
    // be written.
    std::fflush(nullptr);
    const pid_t helper = ::fork();
    if (helper < 0) throw Failure("cannot start the helper");
    if (helper == 0) {
      // Keeps the unit's stdout and stderr open, as a stray grandchild would.
      ::sleep(300);
      ::_exit(0);
    }
    // Reached by the parent alone. The helper is not waited for and can outlive the unit by up to
    // 300 s; its pid file is how others find it.
    write_pid(store, *to, helper);
  }
  // Comes after the pid files, so those exist even for a unit told to exit at once.
  if (auto code = number_knob(knobs, "exit")) return static_cast<int>(*code);
  const wire::Value cpus = cpus_value();
  // The value is null when FRAMEKILN_CPUS is unset, hence the string check before the comparison.
  if (auto when = text_knob(knobs, "fail_when_cpus"); when && cpus.is_string() && cpus.as_string() == *when) {
    say(stderr, "framekiln stand-in: failing with FRAMEKILN_CPUS " + *when);
    return 1;
  }
  // With fail_attempts 2, attempts 1 and 2 fail and attempt 3 goes on. The knob fail_line replaces
  // the message but not the status.
  if (auto fails = number_knob(knobs, "fail_attempts"); fails && static_cast<double>(attempt) <= *fails) {
    const std::string line = "framekiln stand-in: failing attempt " + std::to_string(attempt);
    say(stderr, text_knob(knobs, "fail_line").value_or(line));
    return 1;
  }
  if (auto reason = text_knob(knobs, "refuse")) {
    say(stdout, "refused: " + *reason);
    return 2;
  }
  if (auto refusals = number_knob(knobs, "refuse_attempts"); refusals && static_cast<double>(attempt) <= *refusals) {
    say(stdout, "refused: not on attempt " + std::to_string(attempt));
    return 2;
  }
  // SIGKILL cannot be caught and runs no exit handlers, so buffered output has to be flushed
  // first.
  if (flag_knob(knobs, "kill_self")) {
    std::fflush(nullptr);
    ::kill(::getpid(), SIGKILL);
  }
  // Passes no chatter, so this wait stays quiet even when chatter_every_s is set. It also falls
  // before work_started and is not counted as work.
  if (auto silent = number_knob(knobs, "silent_s")) wait_s(*silent, nullptr);

  const double sleep_s = number_knob(knobs, "sleep_s").value_or(0);
  say(stderr, "framekiln stand-in: making " + unit.what);
  const double work_started = now_unix_s();
  if (unit.progress) {
    constexpr int steps = 4;
    const fs::path file = fs::path(store) / unit.progress->file;
    // Splits the sleep into four equal waits with a progress line after each. Multiplying before
    // dividing keeps the last line exact: 10 frames give 2, 5, 7 and 10.
    for (int i = 1; i <= steps; ++i) {
      wait_s(sleep_s / steps, &chatter);
      append_file(file, "frame=" + std::to_string(unit.progress->frames * i / steps) + "\n");
    }
  } else {
    wait_s(sleep_s, &chatter);
  }
  const double work_s = now_unix_s() - work_started;

  // The same record goes into each output written, so a reader of one can tell which call and
  // which attempt made it.
  wire::Value record = wire::Value::object();
  record.insert("argv", texts(args.argv));
  record.insert("cwd", wire::Value(fs::current_path().string()));
  record.insert("FRAMEKILN_CPUS", cpus);
  record.insert("attempt", wire::Value(attempt));
  const std::string record_text = wire::to_json_text(record);
  const double write_started = now_unix_s();
  for (const std::string& output : unit.outputs) {
    if (skipped(knobs, output)) continue;
    const fs::path file = fs::path(store) / output;
    if (listed(knobs, "link_outputs", output)) {
      // The contents beside it, the output itself a symbolic link to them.
      write_atomic(file.string() + ".target", output_text(output, record_text));
      std::error_code ec;
      // create_symlink fails on a path that exists, so an earlier output goes first. The link
      // holds a bare file name, which resolves in the link's own folder: a/b.bin points to
      // b.bin.target.
      fs::remove(file, ec);
      fs::create_symlink(file.filename().string() + ".target", file, ec);
      if (ec) throw Failure("cannot link " + output + ": " + ec.message());
    } else {
      write_atomic(file, output_text(output, record_text));
    }
  }
  const double write_s = now_unix_s() - write_started;

  const fs::path record_file = fs::path(store) / kestrun::footage::unit_record_path(unit.key);
  if (record_kind == "malformed") {
    // An object cut off after its first key, so that parsing it fails.
    write_atomic(record_file, "{\"start_s\": ");
  } else if (record_kind != "none") {
    // Both "full" and "null_steps" come here. Being written after the outputs, the record does not
    // appear for a unit that failed while writing them.
    const std::pair<std::string, double> steps[] = {{"work", work_s}, {"write", write_s}};
    write_unit_record(record_file, start_s, steps, record_kind == "null_steps");
  }
  say(stderr, "framekiln stand-in: made " + unit.what);
  return 0;
}

}  // namespace framekiln
