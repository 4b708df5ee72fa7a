// framekiln, as the tests' stand-in: plans, work units and proxies that
// leave the files, records and exit codes the bake tool relies on, with
// knobs that make it misbehave on cue. No video work is done.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "standin.hpp"

namespace {

using framekiln::Failure;

// Finds the subcommand, checks the options it needs and hands over to its runner. Words before the
// subcommand are kept as leading ones: "framekiln -v unit m.json --store s" has "-v" leading and
// "m.json --store s" as arguments.
int dispatch(const std::vector<std::string>& argv) {
  std::size_t at = 1;
  while (at < argv.size() && argv[at] != "plan" && argv[at] != "unit" && argv[at] != "proxy") ++at;
  if (at == argv.size()) throw Failure("no subcommand: plan, unit or proxy");
  std::vector<std::string> leading(argv.begin() + 1, argv.begin() + static_cast<std::ptrdiff_t>(at));
  const std::string& command = argv[at];
  const std::span<const std::string> args(argv.begin() + static_cast<std::ptrdiff_t>(at) + 1, argv.end());
  // Only plan has no manifest path in first place.
  auto parsed = framekiln::parse_arguments(std::move(leading), args, command != "plan");
  parsed.argv = argv;
  if (command == "plan") {
    // The runners read these options without checking again, so each one they rely on must be
    // refused here when missing.
    if (!parsed.recipe || !parsed.out || !parsed.footage) throw Failure("plan needs --recipe, --out and --footage");
    framekiln::check_footage(*parsed.footage);
    return framekiln::run_plan(parsed);
  }
  if (!parsed.store) throw Failure(command + " needs --store");
  if (command == "proxy" && !parsed.footage) throw Failure("proxy needs --footage");
  if (command == "unit" && !parsed.footage && !parsed.proxy) throw Failure("unit needs --footage or --proxy");
  if (parsed.footage) framekiln::check_footage(*parsed.footage);
  std::error_code ec;
  if (parsed.proxy && !std::filesystem::is_regular_file(*parsed.proxy, ec)) {
    throw Failure("the proxy " + *parsed.proxy + " does not exist");
  }
  const kestrun::wire::Value manifest = framekiln::read_manifest(*parsed.first, *parsed.store);
  // Decided before the kind is looked at, so a proxy runs whatever kind its manifest names.
  if (command == "proxy") return framekiln::run_proxy(parsed, manifest);
  const kestrun::wire::Value* kind = manifest.find("kind");
  if (kind != nullptr && kind->is_string() && (kind->as_string() == "light" || kind->as_string() == "review")) {
    return framekiln::run_light(parsed, manifest);
  }
  // A missing kind, or one that is not text, ends up here too.
  return framekiln::run_unit(parsed, manifest);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return dispatch(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    // Brings out what was already printed before the error, so the two keep their order where both
    // streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "framekiln stand-in: %s\n", e.what());
    return 1;
  }
}
