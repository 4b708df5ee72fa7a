// The command dispatcher: the table of every command the page may call,
// matched by exact name, its parameters decoded in declared order, run on
// the bridge's thread (the few inline ones) or as a task on the shared
// runtime, and answered once through the call's reply.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrun/client/commands/frame_stats.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/webshell/call.hpp"

namespace kestrun::client {

inline constexpr std::size_t COMMAND_COUNT = 142;

// Every command name, in the table's order.
std::span<const std::string_view> command_names();

// What a row reads of the page's call: its JSON argument keys in their
// order, or the raw body.
struct CommandShape {
  std::string_view name;
  std::span<const std::string_view> keys;
  bool raw_body = false;
};
// Every row's, in the table's order.
std::span<const CommandShape> command_shapes();

// The table row of exactly this name, or none; allocates nothing.
std::optional<std::size_t> match_command(std::string_view name);

// Whether the row runs on the bridge's thread.
bool command_runs_inline(std::size_t row);

// "{name} is not in this build yet": the answer of a row whose body comes later.
std::string not_in_this_build_text(std::string_view name);

// Where the commands that read the machine or write the cache look.
struct CommandSeams {
  EnvLookup env = process_environment;
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path dri = "/dev/dri";
};
// Replaces the seams for the process (tests); the defaults otherwise.
void set_command_seams(CommandSeams seams);

// The application's command handler: false when no command has the name
// (the bridge then answers "Command {name} not found").
bool dispatch_command(const webshell::AppHandle& app, webshell::Call& call);

}  // namespace kestrun::client
