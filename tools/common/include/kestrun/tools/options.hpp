// The stand-ins' command lines, walked one option at a time: which options
// there are, which take no value and which may come more than once. The
// texts of a refused line are the same for every stand-in.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"

namespace kestrun::tools {

struct OptionRules {
  std::span<const std::string_view> valued;      // take the next argument as their value
  std::span<const std::string_view> flags = {};  // stand alone
  std::span<const std::string_view> repeatable = {};
};

// One option as given; `value` is empty for a flag and for "--help".
struct GivenOption {
  std::string_view option;
  std::string_view value;
  bool help = false;
};

class OptionWalk {
 public:
  OptionWalk(std::span<const std::string> args, OptionRules rules) : args_(args), rules_(rules) {}

  // The next option, the refusal of the line at it, or nothing at the end.
  // A caller checks each value before it asks for the next, so the first
  // fault of the line is the one it reports.
  std::optional<expected<GivenOption, std::string>> next();

 private:
  std::span<const std::string> args_;
  OptionRules rules_;
  std::size_t at_ = 0;
  std::vector<std::string_view> seen_;
};

}  // namespace kestrun::tools
