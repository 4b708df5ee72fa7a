/*
 * Reads, checks and writes the bake runner's configuration and supplies its defaults. The typed
 * reads go through read_tree, so they share one set of rules. load_bake_config reads the file and
 * hands its text to BakeConfig::from_json, which parses it, refuses retired keys, reads the typed
 * tree and only then checks the executor records against each other. Failures come back as text,
 * and load_bake_config puts the path in front. The expected seconds of the stages and the length a
 * recipe keeps are worked out here too.
 */
#include "kestrun/footage_bake/config.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "kestrun/runtime/os_error.hpp"
#include "kestrun/wire/display.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::footage_bake {

namespace {

// Reads T from a parsed value under the footage rules, a null found being
// named "unit value" from the top down.
template <class T>
expected<T, std::string> read_tree(const wire::Value& value) {
  wire::detail::TreeReader reader(value, false);
  reader.profile = wire::Profile::footage;
  reader.null_as_unit = true;
  // Whatever the codec wrote here before failing is dropped: the caller gets a whole value or the
  // reader's message.
  T out{};
  if (!wire::Codec<T>::read(reader, out)) return unexpected(reader.message());
  return out;
}

bool takes_stage(std::span<const BakeStage> takes, BakeStage stage) {
  return std::find(takes.begin(), takes.end(), stage) != takes.end();
}

}  // namespace

// The lambda spells out its reference return type because a deduced one would be a copy, and the
// reference handed back would dangle. The reference holds only while this config lives and keeps
// the same alternative.
const std::string& ExecutorConfig::name() const {
  return std::visit([](const auto& e) -> const std::string& { return e.name; }, *this);
}

// The span points into the executor's own list, so it must not outlive the config or a change to
// that list.
std::span<const BakeStage> ExecutorConfig::takes() const {
  return std::visit([](const auto& e) { return std::span<const BakeStage>(e.takes); }, *this);
}

expected<ExecutorConfig, std::string> read_executor_config(const wire::Value& value) {
  return read_tree<ExecutorConfig>(value);
}

// Stops at the first broken rule, record by record, and passes an empty list. A local record is
// held only to the name and plan rules; the rest are for ssh records.
expected<void, std::string> check_executor_records(std::span<const ExecutorConfig> executors) {
  for (std::size_t i = 0; i < executors.size(); ++i) {
    const ExecutorConfig& executor = executors[i];
    const std::string& name = executor.name();
    // Comparing with earlier records only looks at each pair once, so a clash is reported at the
    // later of the two.
    for (std::size_t j = 0; j < i; ++j) {
      if (executors[j].name() == name) {
        return unexpected(fmt::format("two executors are named {}: the log names each by its name", name));
      }
    }
    if (takes_stage(executor.takes(), BakeStage::plan)) {
      return unexpected(fmt::format("executor {} takes plan, which is the runner's own and not a work unit", name));
    }
    const auto* ssh = std::get_if<SshConfig>(&executor);
    if (ssh == nullptr) continue;
    if (takes_stage(ssh->takes, BakeStage::light)) {
      return unexpected(fmt::format(
          "executor {} takes light, which runs where the routes folder is: only a local executor takes it", name));
    }
    if (ssh->reconstruction_proxy && !takes_stage(ssh->takes, BakeStage::reconstruct)) {
      return unexpected(
          fmt::format("executor {} reads the reconstruction proxy but takes no reconstruct unit", name));
    }
    if (ssh->framekiln.empty()) return unexpected(fmt::format("executor {} names no framekiln command", name));
    // Infinity and NaN fail the first test, zero and below the second: 0 and -5 are refused, 0.5
    // passes.
    if (!std::isfinite(ssh->silent_after_s) || !(ssh->silent_after_s > 0)) {
      return unexpected(fmt::format("executor {}'s silent_after_s is {}: it must be a time, above zero", name,
                                    wire::plain_number(ssh->silent_after_s)));
    }
  }
  return {};
}

expected<ExpectedTime, std::string> ExpectedTime::deserialize_value(wire::Value value) {
  return read_tree<ExpectedTime>(value);
}

expected<StageTimes, std::string> StageTimes::deserialize_value(wire::Value value) {
  return read_tree<StageTimes>(value);
}

std::array<double, 7> StageTimes::expected_seconds(double kept) const {
  std::array<double, 7> out{};
  // The rows keep the order by which driver.cpp names the stages, so out[0] is plan and out[6] is
  // light. With fixed_s 60, per_kept_s 2 and `kept` 30, a stage comes to 60 + 2 * 30 = 120.
  const ExpectedTime* rows[] = {&plan, &reconstruct, &fuse, &layers, &privacy, &encode, &light};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = rows[i]->fixed_s + rows[i]->per_kept_s * kept;
  return out;
}

std::vector<std::string> default_framekiln_command() { return {"framekiln"}; }

std::vector<std::string> default_publish_video_command() { return {"kestrun-publish-video"}; }

// Plan is left out because check_executor_records refuses an executor that takes it.
std::vector<ExecutorConfig> default_executors() {
  return {LocalConfig{
      .name = "this machine",
      .takes = {BakeStage::reconstruct, BakeStage::fuse, BakeStage::layers, BakeStage::privacy, BakeStage::encode,
                BakeStage::light},
      .resource_class = ResourceClass::cpu,
      .cpus = std::nullopt,
  }};
}

// The keys come back in the order listed here, not the file's. from_json words its sentence for up
// to three of them, so a fourth key needs a case there as well.
std::vector<std::string> retired_config_keys(const wire::Value& value) {
  std::vector<std::string> keys;
  if (!value.is_object()) return keys;
  for (const char* key : {"name", "remotes", "seconds_per_section"}) {
    if (value.find(key) != nullptr) keys.push_back(fmt::format("`{}`", key));
  }
  return keys;
}

expected<BakeConfig, std::string> BakeConfig::deserialize_value(wire::Value value) {
  return read_tree<BakeConfig>(value);
}

expected<BakeConfig, std::string> BakeConfig::from_json(std::string_view text) {
  auto value = wire::parse_value(text);
  if (!value) return unexpected(value.error().text());
  // Looked for before the typed read, so that a file with old keys is told what to remove.
  const auto retired = retired_config_keys(*value);
  if (!retired.empty()) {
    // Two keys read "`name` and `remotes` are no longer read", three "`name`, `remotes` and
    // `seconds_per_section` are"; a single key takes "is" and "it".
    std::string listed = retired[0];
    if (retired.size() == 2) listed += " and " + retired[1];
    if (retired.size() == 3) listed += ", " + retired[1] + " and " + retired[2];
    const bool one = retired.size() == 1;
    return unexpected(fmt::format("{} {} no longer read: another machine is an executor of type ssh now, so remove {}",
                                  listed, one ? "is" : "are", one ? "it" : "them"));
  }
  auto config = read_tree<BakeConfig>(*value);
  if (!config) return config;
  if (auto checked = check_executor_records(config->executors); !checked) return unexpected(checked.error());
  return config;
}

BakeConfig BakeConfig::default_for_app(std::filesystem::path out) {
  BakeConfig config;
  config.out = std::move(out);
  return config;
}

expected<std::string, std::string> BakeConfig::serialize() const {
  return wire::to_checked_json_text(*this, wire::Layout::file);
}

expected<BakeConfig, std::string> load_bake_config(const std::filesystem::path& path) {
  auto fail = [&](std::string_view why) {
    return unexpected(fmt::format("the bake runner's configuration {}: {}", wire::display_path(path), why));
  };
  auto bytes = wire::read_file(path);
  if (!bytes) return fail(runtime::os_error_text(bytes.error()));
  // Checked ahead of the parse, so bytes that are not text get a message of their own.
  if (!wire::is_utf8(*bytes)) return fail(wire::NOT_UTF8_TEXT);
  auto config = BakeConfig::from_json(*bytes);
  if (!config) return fail(config.error());
  return config;
}

// Ranges 2 to 5 and 10 to 14 keep 3 + 4 = 7 seconds. Overlapping ranges are not merged: the shared
// part counts once for each.
double kept_seconds(const footage::Recipe& recipe) {
  // From +0, so keeping nothing is 0 and never -0.
  double total = 0.0;
  for (const auto& range : recipe.keep) total += range.to_s - range.from_s;
  return total;
}

}  // namespace kestrun::footage_bake
