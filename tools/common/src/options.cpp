/*
 * Steps through the arguments with one cursor and checks each option against the rules before it
 * is handed on. Results and the list of seen options are views into the arguments, which must
 * outlive them.
 */
#include "kestrun/tools/options.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kestrun::tools {

namespace {

bool among(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::optional<expected<GivenOption, std::string>> OptionWalk::next() {
  if (at_ >= args_.size()) return std::nullopt;
  const std::string_view option = args_[at_++];
  // Comes before the rules, so help needs no entry in them and may be repeated.
  if (option == "--help" || option == "-h") return GivenOption{option, {}, true};
  if (!option.starts_with("--")) return unexpected(fmt::format("unexpected argument \"{}\"", option));
  const bool flag = among(rules_.flags, option);
  if (!flag && !among(rules_.valued, option)) return unexpected(fmt::format("unknown option {}", option));
  if (!among(rules_.repeatable, option)) {
    if (among(seen_, option)) return unexpected(fmt::format("{} is given twice", option));
    seen_.push_back(option);
  }
  if (flag) return GivenOption{option, {}};
  // The cursor already stands on the value here.
  if (at_ >= args_.size()) return unexpected(fmt::format("{} needs a value", option));
  return GivenOption{option, args_[at_++]};
}

}  // namespace kestrun::tools
