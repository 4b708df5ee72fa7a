/*
 * Turns the command line into an Options value, or into one sentence that says what is wrong.
 * parse_options walks the arguments one at a time, hands the compound values to parse_road and
 * parse_filmed_seed, and stops at the first fault, so a caller gets either a complete set of
 * options or none. Rules on a single value are checked as it is read; the ones that need the whole
 * line, a state folder and no shared port, wait until the walk has ended. Nothing here touches the
 * disk or the network, so a folder that does not exist passes.
 */
#include "services/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "kestrun/tools/options.hpp"

namespace kestrun::services {

namespace {

// The default client identifier is spelt out in this text as well as in DEFAULT_CLIENT_ID, so a
// change to one needs the other.
constexpr std::string_view kUsage =
    "usage: kestrun-services --state DIR [--directory-port N] [--signin-port N] [--tellbox-port N]\n"
    "                        [--footfall-port N] [--control-port N] [--road ID=NAME@HOST:PORT]...\n"
    "                        [--pieces-port N] [--video-port N] [--updates-port N] [--video-root DIR]\n"
    "                        [--client-id ID] [--keep FILE] [--filmed-route ID=NAME@FOLDER]...\n"
    "                        [--shipped-items] [--earn-rides]\n"
    "  --state           folder for the test CA and the server key, minted anew at each start\n"
    "                    (unless --keep keeps them)\n"
    "  --directory-port  HTTPS port of the directory (0, the default, takes a free one)\n"
    "  --signin-port     HTTPS port of the OAuth sign-in service\n"
    "  --tellbox-port    HTTPS port of the feedback service\n"
    "  --footfall-port   HTTPS port of the usage-analytics endpoint\n"
    "  --control-port    plain HTTP port of the control API (scripted replies, request log, tokens)\n"
    "  --pieces-port     HTTPS port of the piece host that takes footage uploads\n"
    "  --video-port      HTTPS port of the video host\n"
    "  --updates-port    HTTPS port of the update server\n"
    "  --video-root      the files the video host serves (default: the state folder's video/)\n"
    "  --road            a road the session grant names; may be given more than once\n"
    "  --client-id       the OAuth client identifier accepted (default dovozudiDesktop1)\n"
    "  --keep            keeps the accounts with their filmed routes, the tokens issued and the\n"
    "                    certificate authority in FILE (FILE.pieces/, FILE.tls/) across starts\n"
    "  --filmed-route    a packaged filmed route of the signed-in account (for tests), its package\n"
    "                    (hls/master.m3u8, camera.json, layers.mp4) served from FOLDER; may be\n"
    "                    given more than once\n"
    "  --shipped-items   every account's item catalogue is the program's shipped one, not empty\n"
    "  --earn-rides      a ride earns, once uploaded with its session's lease, 20 XP a km and\n"
    "                    10 a minute, a col a metre climbed and 25 a minute\n"
    "Every port listens on 127.0.0.1 only. Once listening it prints one line:\n"
    "  ready directory=https://127.0.0.1:P signin=... tellbox=... footfall=... control=http://127.0.0.1:P "
    "pieces=... video=... updates=... ca=DIR/ca.pem\n"
    "and it ends with status 0 on SIGTERM or SIGINT.\n";

// Takes the whole text as a decimal number or nothing. The 16-bit value sets the upper bound:
// "65536" comes back from from_chars as out of range, and "80x" stops at the x, short of the end.
// Zero passes, and the callers decide whether it makes sense.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint16_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Spelt out as ASCII ranges, so the locale has no say. It leaves out '=', '@', ':', '/' and the
// space, which keeps the separators of the compound options out of the ids.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

std::string_view usage() { return kUsage; }

// Splits at the first '=' and at the last '@' and ':', so the name in the middle may hold any of
// the three: "r1=A@B@localhost:9000" gives id r1, name A@B, host localhost and port 9000.
expected<RoadGrant, std::string> parse_road(std::string_view text) {
  const auto fail = [&] {
    return unexpected(fmt::format("--road takes ID=NAME@HOST:PORT, not \"{}\"", text));
  };
  const std::size_t equals = text.find('=');
  const std::size_t at = text.rfind('@');
  const std::size_t colon = text.rfind(':');
  // The strict order also keeps the lengths below from wrapping around: at - equals - 1 and colon
  // - at - 1 are at least 0. An empty part gets through here and is refused further down.
  if (equals == text.npos || at == text.npos || colon == text.npos || !(equals < at && at < colon)) return fail();
  RoadGrant road;
  road.id = std::string(text.substr(0, equals));
  road.name = std::string(text.substr(equals + 1, at - equals - 1));
  road.host = std::string(text.substr(at + 1, colon - at - 1));
  const auto port = port_number(text.substr(colon + 1));
  if (road.id.empty() || road.name.empty() || road.host.empty()) return fail();
  // A bracketed IPv6 address fails here, as neither brackets nor colons are word characters; the
  // host is a name or a dotted IPv4 address.
  if (!std::all_of(road.id.begin(), road.id.end(), is_word_char) ||
      !std::all_of(road.host.begin(), road.host.end(), is_word_char)) {
    return fail();
  }
  // Zero is refused here though the listening options take it: a client is sent to this port, so
  // "any free one" has no meaning.
  if (!port || *port == 0) {
    return unexpected(fmt::format("--road \"{}\": the port must be a number 1 to 65535", text));
  }
  road.port = *port;
  return road;
}

// The '@' is the first one after the '=', the reverse of parse_road, so the folder may hold an '@'
// and the name may not: "f1=Col@/tmp/a@b" gives the name Col and the folder /tmp/a@b.
expected<FilmedSeed, std::string> parse_filmed_seed(std::string_view text) {
  const std::size_t equals = text.find('=');
  const std::size_t at = equals == text.npos ? text.npos : text.find('@', equals);
  FilmedSeed seed;
  if (at != text.npos) {
    seed.id = std::string(text.substr(0, equals));
    seed.name = std::string(text.substr(equals + 1, at - equals - 1));
    seed.folder = std::string(text.substr(at + 1));
  }
  // A missing separator leaves all three parts empty, so this one test covers bad shape and empty
  // parts alike.
  if (seed.id.empty() || seed.name.empty() || seed.folder.empty() ||
      !std::all_of(seed.id.begin(), seed.id.end(), is_word_char)) {
    return unexpected(fmt::format("--filmed-route takes ID=NAME@FOLDER, not \"{}\"", text));
  }
  return seed;
}

expected<Options, std::string> parse_options(std::span<const std::string> args) {
  Options options;
  // A name added to this table needs its own branch in the loop: the last else reads whatever is
  // left as a port number, and would then store it nowhere.
  static constexpr std::array<std::string_view, 14> valued = {
      "--state",        "--directory-port", "--signin-port",  "--tellbox-port", "--footfall-port",
      "--control-port", "--pieces-port",    "--video-port",   "--updates-port", "--video-root",
      "--road",         "--client-id",      "--keep",         "--filmed-route"};
  static constexpr std::array<std::string_view, 2> flags = {"--shipped-items", "--earn-rides"};
  static constexpr std::array<std::string_view, 2> repeatable = {"--road", "--filmed-route"};
  tools::OptionWalk walk(args, {valued, flags, repeatable});
  // Two layers: an empty optional ends the loop, while a present one holds either an argument or
  // the walk's error.
  while (auto given = walk.next()) {
    if (!*given) return unexpected(std::move(given->error()));
    const std::string_view option = (*given)->option;
    // Help does not end the walk, so a bad option that the walk yields after it is still reported.
    if ((*given)->help) {
      options.help = true;
      continue;
    }
    if (option == "--shipped-items" || option == "--earn-rides") {
      (option == "--shipped-items" ? options.shipped_items : options.earn_rides) = true;
      continue;
    }
    const std::string value((*given)->value);

    if (option == "--state") {
      if (value.empty()) return unexpected(std::string("--state needs a folder"));
      options.state = value;
    } else if (option == "--road") {
      auto road = parse_road(value);
      if (!road) return unexpected(road.error());
      // Only the id has to be unique; two roads may share a name, or a host and port.
      for (const RoadGrant& other : options.roads) {
        if (other.id == road->id) return unexpected(fmt::format("--road {} is given twice", road->id));
      }
      options.roads.push_back(std::move(*road));
    } else if (option == "--filmed-route") {
      auto seed = parse_filmed_seed(value);
      if (!seed) return unexpected(seed.error());
      for (const FilmedSeed& other : options.filmed_routes) {
        if (other.id == seed->id) return unexpected(fmt::format("--filmed-route {} is given twice", seed->id));
      }
      options.filmed_routes.push_back(std::move(*seed));
    } else if (option == "--keep") {
      if (value.empty()) return unexpected(std::string("--keep needs a file"));
      options.keep = value;
    } else if (option == "--video-root") {
      // An empty path in Options stands for the default folder, so an empty value given on purpose
      // could not be told from no option at all. The same holds for --keep, where empty means
      // nothing is kept.
      if (value.empty()) return unexpected(std::string("--video-root needs a folder"));
      options.video_root = value;
    } else if (option == "--client-id") {
      if (value.empty() || !std::all_of(value.begin(), value.end(), is_word_char)) {
        return unexpected(fmt::format("--client-id takes letters, digits, '-', '_' and '.', not \"{}\"", value));
      }
      options.client_id = value;
    } else {
      // Every valued option without a branch above ends up here, and the value is checked once
      // before the name picks the field.
      const auto port = port_number(value);
      if (!port) return unexpected(fmt::format("{} takes a port number 0 to 65535, not \"{}\"", option, value));
      if (option == "--directory-port") options.directory_port = *port;
      if (option == "--signin-port") options.signin_port = *port;
      if (option == "--tellbox-port") options.tellbox_port = *port;
      if (option == "--footfall-port") options.footfall_port = *port;
      if (option == "--control-port") options.control_port = *port;
      if (option == "--pieces-port") options.pieces_port = *port;
      if (option == "--video-port") options.video_port = *port;
      if (option == "--updates-port") options.updates_port = *port;
    }
  }
  // Comes before the checks on the whole line, so --help alone succeeds without --state.
  if (options.help) return options;
  if (options.state.empty()) return unexpected(std::string("--state is required"));
  // Two listeners cannot share a port; saying so here beats a bind error.
  const std::array<std::uint16_t, 8> ports = {options.directory_port, options.signin_port, options.tellbox_port,
                                              options.footfall_port, options.control_port, options.pieces_port,
                                              options.video_port,    options.updates_port};
  std::set<std::uint16_t> taken;
  for (const std::uint16_t port : ports) {
    // Zero is left out because several services may each ask for a free port. With 8443 given to
    // both the directory and the sign-in service, the second insert fails and the message names
    // 8443. The ports of the roads are not compared.
    if (port != 0 && !taken.insert(port).second) {
      return unexpected(fmt::format("port {} is given to two services", port));
    }
  }
  return options;
}

}  // namespace kestrun::services
