/*
 * Turns the command line and two environment variables into an Options value or one message for
 * the user. parse_options walks the arguments, checks each value by itself as it comes, and stops
 * at the first bad one. Rules that span several options, and the environment fallbacks, wait until
 * the walk is over. Whatever needs the route or the files themselves is left to the caller, since
 * nothing is opened here.
 */
#include "standin/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "kestrun/tools/options.hpp"

#include "kestrun/sim/pacer.hpp"

namespace kestrun::standin {

namespace {

// The pacer names are spelled out here and again in pacer_list's message, while the check itself
// uses sim::built_in_pacers. A change to that table has to be carried into both texts.
constexpr std::string_view kUsage =
    "usage: kestrun-server --port PORT [--time-scale T] [--route PATH [--start-distance-m D]]\n"
    "                      [--pacers ID,ID...] [--bind IP] [--tls-cert FILE --tls-key FILE]\n"
    "                      [--linger-ms N] [--script FILE] [--record FILE]\n"
    "  --port              TCP port to listen on; 0 takes a free one and reports it\n"
    "  --time-scale        ticks run T times faster than 20 a second (default 1)\n"
    "  --route             a ride file (.json) or a GPX track; none rides the built-in loop\n"
    "  --start-distance-m  where a new rider starts, metres along the route (default 0)\n"
    "  --pacers            built-in pacers to run: yarvo, kelpin, dashu, tremlo, ombrik, falsto\n"
    "  --bind              loopback address to listen on (default 127.0.0.1)\n"
    "  --tls-cert/--tls-key  serve TLS with this PEM certificate chain and key\n"
    "  --linger-ms         how long a dropped rider is kept for a rejoin (default 5000)\n"
    "  --script            a JSON script of misbehaviour for tests (or $KESTRUN_STANDIN_SCRIPT)\n"
    "  --record            append a JSON line per event to this file (or $KESTRUN_STANDIN_RECORD)\n";

// The range comes from T: "70000" does not fit std::uint16_t and gives nullopt. The end check
// refuses trailing text, so "80x" is not read as 80.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A minus sign is let through, so callers check the range themselves. from_chars also reads "inf"
// and "nan", which is why isfinite is needed.
std::optional<double> finite_number(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool is_built_in_pacer(std::string_view id) {
  return std::any_of(sim::built_in_pacers.begin(), sim::built_in_pacers.end(),
                     [&](const sim::BuiltInPacer& pacer) { return pacer.id == id; });
}

// Splits at commas and refuses empty pieces. In "yarvo," the comma is at 5, so start becomes 6,
// the text's length; substr then gives an empty id and an error. Repeated ids are kept and count
// towards the limit.
expected<std::vector<std::string>, std::string> pacer_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view id = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (id.empty()) return unexpected(std::string("--pacers takes pacer ids joined by commas, none of them empty"));
    if (!is_built_in_pacer(id)) {
      return unexpected(fmt::format("--pacers: \"{}\" is not a built-in pacer (yarvo, kelpin, dashu, tremlo, "
                                    "ombrik, falsto)",
                                    id));
    }
    out.emplace_back(id);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Checked after the loop, so an unknown id in a list that is too long is reported first.
  if (out.size() > MAX_PACERS) return unexpected(fmt::format("--pacers takes at most {} pacers", MAX_PACERS));
  return out;
}

}  // namespace

// The name is copied because getenv needs a terminated string and a string_view need not be one. A
// variable set to nothing comes back as an empty string, not as nullopt.
std::optional<std::string> process_env(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string_view usage() { return kUsage; }

expected<Options, std::string> parse_options(std::span<const std::string> args, const EnvLookup& env) {
  Options options;
  // The names the walk accepts with a value. Each needs a branch in the chain below, which has no
  // final else: a name added only here would be accepted and then ignored.
  static constexpr std::array<std::string_view, 11> valued = {
      "--port",     "--time-scale", "--route",     "--start-distance-m", "--pacers", "--bind",
      "--tls-cert", "--tls-key",    "--linger-ms", "--script",           "--record"};
  tools::OptionWalk walk(args, {valued});
  bool port_given = false;
  while (auto given = walk.next()) {
    if (!*given) return unexpected(std::move(given->error()));
    // The walk goes on after a help request, so a bad option behind it is still reported as an
    // error.
    if ((*given)->help) {
      options.help = true;
      continue;
    }
    const std::string_view option = (*given)->option;
    const std::string value((*given)->value);

    if (option == "--port") {
      port_given = true;
      // The 16-bit type sets the upper limit, so 65535 passes and 65536 is refused.
      auto port = whole_number<std::uint16_t>(value);
      if (!port) return unexpected(fmt::format("--port takes a port number 0 to 65535, not \"{}\"", value));
      options.port = *port;
    } else if (option == "--time-scale") {
      auto scale = finite_number(value);
      if (!scale || *scale <= 0.0 || *scale > MAX_TIME_SCALE) {
        return unexpected(
            fmt::format("--time-scale takes a number above 0 and at most {}, not \"{}\"", MAX_TIME_SCALE, value));
      }
      options.time_scale = *scale;
    } else if (option == "--route") {
      if (value.empty()) return unexpected(std::string("--route needs a path"));
      options.route = value;
    } else if (option == "--start-distance-m") {
      auto distance = finite_number(value);
      // Only the lower bound can be checked here; main compares the distance with the route once
      // that is loaded.
      if (!distance || *distance < 0.0) {
        return unexpected(fmt::format("--start-distance-m takes metres from 0 up, not \"{}\"", value));
      }
      options.start_distance_m = *distance;
    } else if (option == "--pacers") {
      auto pacers = pacer_list(value);
      if (!pacers) return unexpected(pacers.error());
      options.pacers = std::move(*pacers);
    } else if (option == "--bind") {
      std::error_code error;
      // The error_code overload reports bad text without throwing. It does not look up names, so
      // "localhost" is refused.
      const auto address = asio::ip::make_address(value, error);
      if (error) return unexpected(fmt::format("--bind takes an IP address, not \"{}\"", value));
      // A stand-in has no business on a network: it speaks to this machine only.
      if (!address.is_loopback()) {
        return unexpected(fmt::format("--bind takes a loopback address (127.x.x.x or ::1), not {}", value));
      }
      options.bind = address;
    } else if (option == "--tls-cert") {
      if (value.empty()) return unexpected(std::string("--tls-cert needs a path"));
      options.tls_cert = value;
    } else if (option == "--tls-key") {
      if (value.empty()) return unexpected(std::string("--tls-key needs a path"));
      options.tls_key = value;
    } else if (option == "--linger-ms") {
      // Values above 4294967295, about 49.7 days, do not fit and are refused.
      auto linger = whole_number<std::uint32_t>(value);
      if (!linger) return unexpected(fmt::format("--linger-ms takes whole milliseconds, not \"{}\"", value));
      options.linger_ms = *linger;
    } else if (option == "--script") {
      if (value.empty()) return unexpected(std::string("--script needs a path"));
      options.script = value;
    } else if (option == "--record") {
      if (value.empty()) return unexpected(std::string("--record needs a path"));
      options.record = value;
    }
  }
  // Comes before the checks across options, so that --help works without --port.
  if (options.help) return options;
  // A flag is needed because port 0 is a valid request for a free port and cannot stand for a
  // missing option.
  if (!port_given) return unexpected(std::string("--port is required"));
  // main reads tls_key whenever tls_cert is set and relies on this check for it to be there.
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    return unexpected(std::string("--tls-cert and --tls-key go together"));
  }
  // The command line wins, and the variable is looked up only when the option is missing. An empty
  // variable counts as unset, whereas an empty --script is an error. The same holds for --record
  // below.
  if (!options.script) {
    if (auto value = env(SCRIPT_VARIABLE); value && !value->empty()) options.script = *value;
  }
  if (!options.record) {
    if (auto value = env(RECORD_VARIABLE); value && !value->empty()) options.record = *value;
  }
  return options;
}

}  // namespace kestrun::standin
