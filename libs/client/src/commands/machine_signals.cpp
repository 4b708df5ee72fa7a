/*
 * Finds out how much memory the machine has and whether drawing falls to the processor. The probe
 * reads a meminfo text, an environment lookup and a device folder, all passed in, and hands each
 * to its own helper. Meminfo that cannot be opened, read or parsed is no error: memory_gb is
 * simply not set.
 */
#include "kestrun/client/commands/machine_signals.hpp"

#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace kestrun::client {

std::optional<std::uint64_t> mem_total_kib(std::string_view meminfo) {
  constexpr std::string_view label = "MemTotal:";
  while (!meminfo.empty()) {
    const auto end = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, end);
    // A last line without a newline empties the view, which ends the loop after that line.
    meminfo = end == std::string_view::npos ? std::string_view() : meminfo.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(label)) continue;
    line.remove_prefix(label.size());
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t at = 0;
    while (at < line.size() && blank(line[at])) ++at;
    std::size_t stop = at;
    while (stop < line.size() && !blank(line[stop])) ++stop;
    std::string_view token = line.substr(at, stop - at);
    if (token.starts_with('+')) token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : token) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so value never wraps: at 1844674407370955161 a next digit 5
      // still fits, while 6 is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    // Zero counts as no answer, like a missing label.
    if (value == 0) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool paints_on_cpu(const std::optional<std::string>& libgl_always_software, const std::filesystem::path& dri) {
  // Mesa reads the switch as a yes/no word; any other value leaves it off.
  if (libgl_always_software) {
    std::string word = *libgl_always_software;
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "1" || word == "y" || word == "yes" || word == "t" || word == "true") return true;
  }
  std::error_code error;
  // A failure to open or advance sets error and ends the loop instead of throwing.
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  // No folder, an unreadable one or no node in it: nothing to draw with but the processor.
  return true;
}

MachineSignals probe_machine_signals(const std::filesystem::path& meminfo, const EnvLookup& env,
                                     const std::filesystem::path& dri) {
  MachineSignals signals;
  // An empty lookup function counts as the variable being unset.
  signals.cpu_painting = paints_on_cpu(env ? env("LIBGL_ALWAYS_SOFTWARE") : std::nullopt, dri);
  std::ifstream in(meminfo, std::ios::binary);
  if (!in) return signals;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return signals;
  // KiB divided by 1024 * 1024, so 16777216 KiB gives 16.0.
  if (auto kib = mem_total_kib(text.str())) signals.memory_gb = static_cast<double>(*kib) / 1048576.0;
  return signals;
}

}  // namespace kestrun::client
