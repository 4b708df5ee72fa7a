/*
 * Holds what the subcommands share: splitting the command line, reading and writing files,
 * checking footage and manifests, reading knobs, waiting and writing unit records. Problems are
 * thrown as Failure with a text for the user, so callers need no error codes. A manifest is first
 * read and placed inside the store, then its knobs are checked by name, and the typed readers take
 * single values from them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"
#include "kestrun/wire/digest.hpp"
#include "standin.hpp"

namespace framekiln {

namespace {

// Capitals do not count, so check_footage does not compare the hash for a folder named with them.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string os_error(int number) {
  return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")";
}

}  // namespace

// Reads the known options until the first word it does not know; that word and all after it go to
// `rest` unread. Whether required options are present is left to the caller.
Arguments parse_arguments(std::vector<std::string> leading, std::span<const std::string> args, bool has_first) {
  Arguments out;
  out.leading = std::move(leading);
  out.all.assign(args.begin(), args.end());
  std::size_t i = 0;
  if (has_first) {
    if (args.empty() || args[0].starts_with("--")) throw Failure("the manifest path comes first");
    out.first = args[0];
    i = 1;
  }
  // Moves i past the option and its value. The value is taken as it stands, even if it starts with
  // "--".
  auto value_of = [&](std::optional<std::string>& slot, const std::string& name) {
    if (i + 1 >= args.size()) throw Failure(name + " needs a value");
    if (slot) throw Failure(name + " is given twice");
    slot = args[i + 1];
    i += 2;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    if (out.footage) break;  // nothing but the pass-through arguments follows the footage
    if (a == "--recipe") {
      value_of(out.recipe, a);
    } else if (a == "--out") {
      value_of(out.out, a);
    } else if (a == "--settings") {
      value_of(out.settings, a);
    } else if (a == "--store") {
      value_of(out.store, a);
    } else if (a == "--proxy") {
      value_of(out.proxy, a);
      // A proxy ends the known options just as footage does: what follows its value is passed
      // through.
      break;
    } else if (a == "--footage") {
      // Set before any file is read, so "--footage" with no files counts as given, with an empty
      // list. "--footage a.mp4 b.mp4 --fast 1" gives two parts and leaves "--fast 1" as the rest.
      out.footage.emplace();
      ++i;
      while (i < args.size() && !args[i].starts_with("--")) out.footage->push_back(args[i++]);
    } else {
      break;
    }
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string() + ": " + os_error(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw Failure("cannot read " + path.string());
  return std::move(text).str();
}

// Writes a temporary file beside the target and renames it, so a reader finds the old text or the
// whole new one. Being in the same folder keeps the rename within one file system, and the process
// id keeps two processes from sharing a temporary file.
void write_atomic(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) throw Failure("making " + path.parent_path().string() + ": " + ec.message());
  const fs::path temporary = path.string() + ".part-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed before the check, because an error met only when the stream closes in its destructor
    // would go unnoticed.
    out.flush();
    if (!out) {
      fs::remove(temporary, ec);
      throw Failure("writing " + temporary.string());
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    throw Failure("replacing " + path.string() + ": " + ec.message());
  }
}

// Adds the text with a single write in append mode, so that each process's text lands at the
// current end of the file. A short write counts as a failure and is not continued.
void append_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // An error here is not reported by itself: if the folder is missing, the open below fails and
  // names the file.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("cannot open " + path.string() + ": " + os_error(errno));
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) throw Failure("cannot append to " + path.string());
}

std::string file_sha256(const fs::path& path) { return sha256_hex(read_file(path)); }

wire::Value texts(std::span<const std::string> items) {
  wire::Value out = wire::Value::array();
  for (const std::string& item : items) out.push_back(wire::Value(item));
  return out;
}

// `what` opens the error text, so it should name the source, such as "the manifest m.json".
wire::Value parse_json(std::string_view text, std::string_view what) {
  auto value = wire::parse_value(text);
  if (!value) throw Failure(std::string(what) + " does not read: " + value.error().text());
  return std::move(*value);
}

// Null means the variable is unset; one set to nothing gives an empty string.
wire::Value cpus_value() {
  const char* cpus = std::getenv("FRAMEKILN_CPUS");
  if (cpus == nullptr) return nullptr;
  return wire::Value(std::string(cpus));
}

// A clock set before 1970 gives 0 rather than a negative time.
double now_unix_s() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double s = std::chrono::duration<double>(since).count();
  return s > 0 ? s : 0;
}

// Each part must be a regular file. A part stored as footage/<64 hex digits>/ride.mp4 must also
// have that SHA-256; a file anywhere else is not hashed.
void check_footage(std::span<const std::string> footage) {
  for (const std::string& part : footage) {
    std::error_code ec;
    if (!fs::is_regular_file(part, ec)) throw Failure("footage " + part + " does not exist");
    const fs::path folder = fs::path(part).parent_path();
    const std::string sha = folder.filename().string();
    if (folder.parent_path().filename() == "footage" && is_lower_hex_digest(sha)) {
      const std::string actual = file_sha256(part);
      if (actual != sha) throw Failure(part + " has SHA-256 " + actual + ", not " + sha);
    }
  }
}

// Both paths are resolved first, so links and ".." cannot hide where the manifest lies. The result
// is always a JSON object, which later lookups rely on.
wire::Value read_manifest(const std::string& manifest, const std::string& store) {
  std::error_code ec;
  const fs::path inside = fs::weakly_canonical(manifest, ec);
  const fs::path root = fs::weakly_canonical(store, ec);
  // Compares whole path components, not characters. With the store /s, /s/units/a.json matches all
  // of the root and has "units" left, so it passes; /s2/a.json differs at the first name, and /s
  // itself has nothing left over.
  const auto [end, rest] = std::mismatch(root.begin(), root.end(), inside.begin(), inside.end());
  if (ec || end != root.end() || rest == inside.end()) {
    throw Failure("the manifest " + manifest + " is not inside the store " + store);
  }
  wire::Value value = parse_json(read_file(manifest), "the manifest " + manifest);
  if (!value.is_object()) throw Failure("the manifest " + manifest + " is not a JSON object");
  return value;
}

// A missing knob and a null one both read as not set, while a value of the wrong type is an error.
// The text and flag readers follow the same rule, with false for a flag that is not set.
std::optional<double> number_knob(const wire::Value& knobs, std::string_view key) {
  const wire::Value* v = knobs.is_object() ? knobs.find(key) : nullptr;
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) throw Failure("the knob " + std::string(key) + " must be a number");
  return v->as_f64();
}

std::optional<std::string> text_knob(const wire::Value& knobs, std::string_view key) {
  const wire::Value* v = knobs.is_object() ? knobs.find(key) : nullptr;
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Failure("the knob " + std::string(key) + " must be a string");
  return v->as_string();
}

bool flag_knob(const wire::Value& knobs, std::string_view key) {
  const wire::Value* v = knobs.is_object() ? knobs.find(key) : nullptr;
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) throw Failure("the knob " + std::string(key) + " must be true or false");
  return v->as_bool();
}

}  // namespace framekiln

namespace framekiln {

// Sleeps for the given time, printing a line at each interval if a chatter is given. The beats are
// counted from the start, so slow printing does not push them back: 1 s with a beat every 0.3 s
// prints at about 0.3, 0.6 and 0.9 s, then sleeps out the rest.
void wait_s(double seconds, const Chatter* chatter) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  if (chatter == nullptr || chatter->every_s <= 0) {
    std::this_thread::sleep_until(end);
    return;
  }
  const auto every = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(chatter->every_s));
  for (auto next = clock::now() + every; next < end; next += every) {
    std::this_thread::sleep_until(next);
    std::FILE* stream = chatter->to == "stdout" ? stdout : stderr;
    std::fprintf(stream, "framekiln stand-in: still working\n");
    // A piped stdout is buffered, so without the flush the lines would arrive late and together.
    std::fflush(stream);
  }
  std::this_thread::sleep_until(end);
}

// Refuses a misspelt knob, which would otherwise be ignored and leave a test running without it.
void check_knob_names(const wire::Value& knobs, std::span<const std::string_view> names, std::string_view what) {
  if (!knobs.is_object()) throw Failure("the " + std::string(what) + " knobs are not a JSON object");
  for (const auto& member : knobs.as_object()) {
    if (std::ranges::find(names, std::string_view(member.key)) == names.end()) {
      throw Failure("unknown " + std::string(what) + " knob " + member.key);
    }
  }
}

// A relative path counts from the store, not from the working directory.
fs::path knob_path(const std::string& store, const std::string& path) {
  const fs::path p = path;
  return p.is_absolute() ? p : fs::path(store) / p;
}

}  // namespace framekiln

namespace framekiln {

namespace {
// A new unit knob must be added here as well, or check_unit_knobs refuses the manifest that
// carries it.
constexpr std::string_view unit_knob_keys[] = {
    "fail_attempts",   "fail_line",  "fail_when_cpus", "refuse", "exit",          "sleep_s",    "silent_s",
    "chatter_every_s", "chatter_to", "skip_outputs",   "record", "pid_to",        "helper_pid_to",
    "kill_self",       "proxy_name", "proxy_exit",     "refuse_attempts", "link_outputs"};
}  // namespace

void check_unit_knobs(const wire::Value& knobs) { check_knob_names(knobs, unit_knob_keys, "unit"); }

// Returns a copy with its names already checked; a manifest without knobs gives an empty object.
wire::Value manifest_knobs(const wire::Value& manifest) {
  const wire::Value* found = manifest.find("knobs");
  wire::Value knobs = found != nullptr ? *found : wire::Value::object();
  check_unit_knobs(knobs);
  return knobs;
}

// The end time and the processor time are taken during the call, so call it when the work is done.
// With null_steps the record has null in place of the list, whatever steps were passed.
void write_unit_record(const fs::path& file, double start_s, std::span<const std::pair<std::string, double>> steps,
                       bool null_steps) {
  wire::Value record = wire::Value::object();
  record.insert("start_s", wire::Value(start_s));
  record.insert("end_s", wire::Value(now_unix_s()));
  record.insert("cpu_s", wire::Value(static_cast<double>(std::clock()) / CLOCKS_PER_SEC));
  wire::Value list = wire::Value::array();
  for (const auto& [step, s] : steps) {
    wire::Value one = wire::Value::object();
    one.insert("step", wire::Value(step));
    one.insert("s", wire::Value(s));
    list.push_back(std::move(one));
  }
  record.insert("steps", null_steps ? wire::Value(nullptr) : std::move(list));
  write_atomic(file, wire::to_json_text(record, wire::Layout::file) + "\n");
}

}  // namespace framekiln
