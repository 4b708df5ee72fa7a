/*
 * Builds JSON lines, appends them to the run's record file, and turns protocol messages into text
 * fit for it. A caller chains field() and json() on a RecordLine, which gathers the fields as one
 * string; Record::write() puts time, tick and event name in front and hands over the finished
 * line. A Record owns its file descriptor, and -1 means that it records nothing, so callers need
 * not test for an open record. The masked_json() overloads change copies, so the message being
 * sent or handled keeps its real token.
 */
#include "standin/record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "kestrun/protocol_server/messages.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/wire/write.hpp"
#include "kestrun/runtime/file_io.hpp"

namespace kestrun::standin {

void RecordLine::key(std::string_view key) {
  // The comma comes first because write() puts "ms", "tick" and "event" ahead of these fields.
  // Fields a=1 and b=2 thus give ,"a":1,"b":2.
  fields_ += ',';
  wire::append_json_string(fields_, key);
  fields_ += ':';
}

RecordLine& RecordLine::field(std::string_view name, std::uint64_t value) {
  key(name);
  fields_ += std::to_string(value);
  return *this;
}

RecordLine& RecordLine::field(std::string_view name, std::int64_t value) {
  key(name);
  fields_ += std::to_string(value);
  return *this;
}

RecordLine& RecordLine::field(std::string_view name, double value) {
  key(name);
  wire::append_f64(fields_, value);
  return *this;
}

RecordLine& RecordLine::field(std::string_view name, bool value) {
  key(name);
  fields_ += value ? "true" : "false";
  return *this;
}

RecordLine& RecordLine::field(std::string_view name, std::string_view text) {
  key(name);
  wire::append_json_string(fields_, text);
  return *this;
}

RecordLine& RecordLine::json(std::string_view name, std::string_view json_text) {
  key(name);
  // The text goes in as it is, without quoting or checking, so the caller must pass one complete
  // JSON value without line feeds.
  fields_ += json_text;
  return *this;
}

expected<Record, std::string> Record::open(const std::filesystem::path& path) {
  // O_APPEND keeps earlier runs in the file and puts each write at its end; O_CLOEXEC keeps the
  // descriptor from programs this process may start.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(fmt::format("could not open the record {}: {}", path.string(), std::strerror(errno)));
  Record record;
  record.fd_ = fd;
  record.start_ = std::chrono::steady_clock::now();
  return record;
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
Record::Record(Record&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), start_(other.start_), failed_(other.failed_) {}

Record& Record::operator=(Record&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, or its descriptor would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    start_ = other.start_;
    failed_ = other.failed_;
  }
  return *this;
}

Record::~Record() {
  if (fd_ >= 0) ::close(fd_);
}

void Record::write(const RecordLine& line, std::optional<std::uint64_t> tick) {
  if (fd_ < 0) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  // Doubled braces are fmt's way to write one. A "connect" of connection 1 after 12 ms, before any
  // tick, gives {"ms":12,"tick":null,"event":"connect","conn":1}.
  std::string text = fmt::format("{{\"ms\":{},\"tick\":", ms);
  text += tick ? std::to_string(*tick) : std::string("null");
  text += ",\"event\":";
  wire::append_json_string(text, line.event());
  text += line.fields();
  text += "}\n";
  // One write per line: a line is in the file whole or not at all, even
  // when the process is killed between two.
  const auto written = runtime::write_all(fd_, text);
  // The flag limits the warning to the first failure; later lines are still tried.
  if (!written && !failed_) {
    failed_ = true;
    const std::string error = written.error() == std::errc::io_error ? "nothing written" : written.error().message();
    log::warn("kestrun_server", "could not write the record", {{"error", error}});
  }
}

std::string masked_json(const protocol::ClientMessage& message) {
  std::string out;
  if (const auto* join = std::get_if<protocol::Join>(&message)) {
    protocol::Join copy = *join;
    // Masked only when present, so the record still shows whether the client sent a token or a
    // ticket.
    if (copy.session_token) copy.session_token = std::string(MASKED);
    if (copy.ticket) copy.ticket = std::string(MASKED);
    protocol::ClientMessage(std::move(copy)).serialize(out);
  } else {
    message.serialize(out);
  }
  return out;
}

std::string masked_json(const protocol::ServerMessage& message) {
  if (const auto* joined = std::get_if<protocol::Joined>(&message)) {
    protocol::Joined copy = *joined;
    if (!copy.session_token.empty()) copy.session_token = std::string(MASKED);
    copy.route.points.clear();
    return protocol_server::server_message_json(protocol::ServerMessage(std::move(copy)));
  }
  return protocol_server::server_message_json(message);
}

}  // namespace kestrun::standin
