// GLib's structured log writer, pointed at the runtime logger.
#include "kestrun/webshell/glib_log.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>

#include "kestrun/runtime/log.hpp"

namespace kestrun::webshell {

namespace {

// Sends GLib's structured log messages to the runtime logger. route_glib_log installs
// write_to_logger, which picks the message and the domain out of the fields, maps the flags to a
// level, the most severe match first, and turns the domain into a log target.
log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::Info;
  return log::Level::Debug;
}

// The view borrows the field's memory, so it must not be kept after the writer returns.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  // A length of -1 means a NUL-terminated text.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_logger(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view message;
  std::string_view domain;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
  }
  const log::Level level = level_of(flags);
  const std::string target = glib_log_target(domain);
  if (log::enabled(level, target)) log::emit(level, target, message);
  // Also returned for a message that the logger's level shuts out: dropping it is the intended
  // handling.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// The domain "Gtk" gives "glib::Gtk"; a message without a domain goes to plain "glib".
std::string glib_log_target(std::string_view domain) {
  if (domain.empty()) return "glib";
  return "glib::" + std::string(domain);
}

void route_glib_log() {
  static std::once_flag once;
  // GLib accepts a writer function only once per process, so repeated calls must not reach it.
  std::call_once(once, [] { g_log_set_writer_func(write_to_logger, nullptr, nullptr); });
}

}  // namespace kestrun::webshell
