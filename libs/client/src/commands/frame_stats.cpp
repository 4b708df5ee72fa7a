/*
 * Appends one line of text sent by the page to a log file and answers the call. The handler checks
 * the payload step by step (a JSON value, an object holding the key, a string) and rejects at the
 * first mismatch, so nothing is written for a malformed call. The append returns its failure as
 * text, which becomes the rejection.
 */
#include "kestrun/client/commands/frame_stats.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kestrun::client {

namespace {

constexpr std::string_view kFrameStatsCommand = "log_frame_stats";
constexpr std::string_view kKey = "line";

std::string argument_error(std::string_view detail) {
  return "invalid args `" + std::string(kKey) + "` for command `" + std::string(kFrameStatsCommand) + "`: " + std::string(detail);
}

std::string_view kind_name(const wire::Value& value) {
  switch (value.kind()) {
    case wire::Value::Kind::null: return "null";
    case wire::Value::Kind::boolean: return "boolean";
    case wire::Value::Kind::unsigned_integer:
    case wire::Value::Kind::signed_integer: return "integer";
    case wire::Value::Kind::floating: return "floating point";
    case wire::Value::Kind::string: return "string";
    case wire::Value::Kind::array: return "sequence";
    case wire::Value::Kind::object: return "map";
  }
  return "value";
}

}  // namespace

kestrun::expected<void, std::string> append_frame_stats(const std::filesystem::path& file, std::string_view line) {
  std::error_code ignored;
  // A folder that cannot be made shows up as the open's own failure.
  std::filesystem::create_directories(file.parent_path(), ignored);
  std::FILE* out = std::fopen(file.c_str(), "a");
  if (out == nullptr) {
    return kestrun::unexpected("could not open " + file.string() + ": " + std::strerror(errno));
  }
  std::string text(line);
  text.push_back('\n');
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Saved before fclose, which may change errno; the message below uses this one if the write
  // failed and the later one if only the close did.
  const int write_errno = errno;
  // Buffered bytes may reach the file only here, so a full disk can show up as a failed close
  // after a complete fwrite.
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    return kestrun::unexpected("could not write " + file.string() + ": " + std::strerror(written ? errno : write_errno));
  }
  return {};
}

void answer_log_frame_stats(webshell::Call& call, const EnvLookup& env) {
  const auto* args = std::get_if<wire::Value>(&call.payload);
  if (args == nullptr) {
    call.reply.reject(argument_error("command log_frame_stats expected a value for key line but the IPC call used a bytes payload"));
    return;
  }
  // A payload that is not an object gets the same answer as an object without the key.
  const wire::Value* line = args->is_object() ? args->find(kKey) : nullptr;
  if (line == nullptr) {
    call.reply.reject(argument_error("command log_frame_stats missing required key line"));
    return;
  }
  if (!line->is_string()) {
    call.reply.reject(argument_error("invalid type: " + std::string(kind_name(*line)) + ", expected a string"));
    return;
  }
  auto appended = append_frame_stats(frames_log_path(env), line->as_string());
  if (appended) call.reply.resolve(nullptr);
  else call.reply.reject(appended.error());
}

}  // namespace kestrun::client
