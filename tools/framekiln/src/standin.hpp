// The video tool's stand-in: the pieces its subcommands share.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/wire/value.hpp"
#include "kestrun/wire/digest.hpp"

namespace framekiln {

namespace fs = std::filesystem;
namespace wire = kestrun::wire;

// Ends the run with status 1 and the last line "framekiln stand-in: <text>".
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The arguments after the subcommand word, split as the bake tool builds
// them: options with a value, then one "--footage" with its paths (up to the
// next argument that starts "--"), then everything else.
struct Arguments {
  std::vector<std::string> argv;     // the whole command line
  std::vector<std::string> leading;  // words before the subcommand
  std::vector<std::string> all;      // every argument after the subcommand
  std::optional<std::string> first;  // a manifest path, for unit and proxy
  std::optional<std::string> recipe, out, settings, store, proxy;
  std::optional<std::vector<std::string>> footage;
  std::vector<std::string> rest;
};

// `has_first`: the subcommand takes a positional manifest path first.
Arguments parse_arguments(std::vector<std::string> leading, std::span<const std::string> args,
                          bool has_first);

std::string read_file(const fs::path& path);
// Written under a temporary name beside the target, then renamed over it.
void write_atomic(const fs::path& path, std::string_view text);
void append_file(const fs::path& path, std::string_view text);
using kestrun::wire::sha256_hex;
std::string file_sha256(const fs::path& path);
// A JSON array of the texts.
wire::Value texts(std::span<const std::string> items);
wire::Value parse_json(std::string_view text, std::string_view what);

// The value of FRAMEKILN_CPUS, or null when it is unset.
wire::Value cpus_value();
double now_unix_s();

// Every footage path exists, and a part kept as footage/<sha>/<name> has
// that digest.
void check_footage(std::span<const std::string> footage);
// The manifest lies inside the store and reads as a JSON object.
wire::Value read_manifest(const std::string& manifest, const std::string& store);

int run_plan(const Arguments& args);
int run_unit(const Arguments& args, const wire::Value& manifest);
int run_light(const Arguments& args, const wire::Value& manifest);
int run_proxy(const Arguments& args, const wire::Value& manifest);

// Waits, saying a line every `every_s` seconds on `to` ("stdout" or
// "stderr") when it is given.
struct Chatter {
  double every_s = 0;
  std::string to = "stderr";
};
void wait_s(double seconds, const Chatter* chatter);
// A path a knob names: absolute, or inside the store.
fs::path knob_path(const std::string& store, const std::string& path);

// Refuses a knob not in `names`: a misspelt knob would pass unnoticed.
void check_knob_names(const wire::Value& knobs, std::span<const std::string_view> names, std::string_view what);

// The knobs a plan's unit manifest may carry, checked by name.
void check_unit_knobs(const wire::Value& knobs);
// The unit's knobs from its manifest (an empty object when it has none).
wire::Value manifest_knobs(const wire::Value& manifest);

// The record file a unit leaves: its start, end and CPU seconds and its
// timed steps (null in place of the list with `null_steps`).
void write_unit_record(const fs::path& file, double start_s, std::span<const std::pair<std::string, double>> steps,
                       bool null_steps = false);

// Text members of knobs, with a clear error for the wrong JSON type.
std::optional<double> number_knob(const wire::Value& knobs, std::string_view key);
std::optional<std::string> text_knob(const wire::Value& knobs, std::string_view key);
bool flag_knob(const wire::Value& knobs, std::string_view key);

}  // namespace framekiln
