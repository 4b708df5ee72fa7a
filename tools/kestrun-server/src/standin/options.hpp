// The command line of the ride server stand-in: the options the ride runner
// writes, the extras for tests and hand runs, and the two settings of the
// environment that a child started by the runner inherits.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/expected.hpp"

namespace kestrun::standin {

inline constexpr std::string_view SCRIPT_VARIABLE = "KESTRUN_STANDIN_SCRIPT";
inline constexpr std::string_view RECORD_VARIABLE = "KESTRUN_STANDIN_RECORD";

// The fastest clock the stand-in runs: 20 ticks a second times this.
inline constexpr double MAX_TIME_SCALE = 1000.0;

// Pacer ids run from 1 and riders' from 100, so pacers stay below that.
inline constexpr std::size_t MAX_PACERS = 99;

struct Options {
  std::uint16_t port = 0;  // 0: any free port, reported when listening
  double time_scale = 1.0;
  std::optional<std::filesystem::path> route;  // none: the built-in loop
  double start_distance_m = 0.0;
  std::vector<std::string> pacers;  // built-in pacer ids, in the order given
  asio::ip::address bind = asio::ip::address_v4::loopback();
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::uint32_t linger_ms = 5000;
  std::optional<std::filesystem::path> script;
  std::optional<std::filesystem::path> record;
  bool help = false;
};

// Looks a variable of the environment up; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
std::optional<std::string> process_env(std::string_view name);

// Reads the arguments after the program name. Options come in any order,
// each at most once, each with its value as the next argument. The error
// is one sentence naming the option.
expected<Options, std::string> parse_options(std::span<const std::string> args, const EnvLookup& env);

// The usage text, ending in a line feed.
std::string_view usage();

}  // namespace kestrun::standin
