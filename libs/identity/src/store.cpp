/*
 * Keeps a signed-in session as JSON in a single file and moves sessions between stores. Saving
 * turns a Wire into a record in whole seconds, then into text, which is written through a partial
 * file; loading goes the other way and checks the encoding and the time as it goes. A missing file
 * means that nobody is signed in and is not an error. Errors are either denied, when a store could
 * not do its work, or unreadable, when the JSON or the time does not convert.
 */
#include "kestrun/identity/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "kestrun/wire/state_file.hpp"
#include "kestrun/wire/text_file.hpp"
#include "kestrun/wire/utf8.hpp"
#include "text.hpp"

namespace kestrun::identity {

namespace {

// The record's JSON form; the program holds the time as a wall-clock time.
struct WireRecord {
  std::string sub;
  std::string refresh_token;
  std::uint64_t verified_at_s = 0;

  // The quoted names are the keys in the saved file, so a renamed one would no longer match
  // sessions already stored.
  static constexpr auto json = wire::record("Wire", wire::field("sub", &WireRecord::sub),
                                            wire::field("refresh_token", &WireRecord::refresh_token),
                                            wire::field("verified_at_s", &WireRecord::verified_at_s));
};

std::string system_text(int code) { return std::error_code(code, std::system_category()).message(); }

// The whole file; none when it does not exist.
expected<std::optional<std::string>, SessionStoreError> read_file(const std::filesystem::path& path) {
  auto bytes = wire::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return unexpected(SessionStoreError::denied(bytes.error().message()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

std::string SessionStoreError::text() const {
  return (kind == Kind::Denied ? "the credential store refused: " : "the stored session could not be read: ") + detail;
}

// Fractions of a second are dropped: 1.9 s after the epoch is stored as 1 and loads as 1 s. An
// earlier time is refused because the unsigned field would turn a negative count into a huge one.
expected<std::string, SessionStoreError> wire_to_json(const Wire& wire) {
  const auto since_epoch = wire.verified_at.time_since_epoch();
  if (since_epoch < runtime::WallTime::duration::zero()) {
    return unexpected(SessionStoreError::unreadable("verified_at precedes the epoch"));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return wire::to_json_text(WireRecord{wire.sub, wire.refresh_token, static_cast<std::uint64_t>(seconds)});
}

expected<Wire, SessionStoreError> wire_from_json(std::string_view text) {
  auto record = wire::from_json_text<WireRecord>(text);
  if (!record) return unexpected(SessionStoreError::unreadable(detail::redact_quoted(record.error().text())));
  // The clock counts nanoseconds in 64 bits: about 292 years either side.
  constexpr auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(runtime::WallTime::duration::max());
  // Compared while still unsigned and before the conversion to nanoseconds, which could overflow.
  // The largest value let through is 9223372036.
  if (record->verified_at_s > static_cast<std::uint64_t>(max_seconds.count())) {
    return unexpected(SessionStoreError::unreadable("verified_at_s lies beyond what the clock can hold"));
  }
  return Wire{std::move(record->sub), std::move(record->refresh_token),
              runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(
                  std::chrono::seconds(static_cast<std::int64_t>(record->verified_at_s))))};
}

// FileSessionStore

std::filesystem::path FileSessionStore::partial_path() const {
  // += adds to the name without a separator, so "session.json" gives "session.json.partial" in the
  // same folder.
  std::filesystem::path partial = path_;
  partial += ".partial";
  return partial;
}

expected<std::optional<Wire>, SessionStoreError> FileSessionStore::load() {
  auto bytes = read_file(path_);
  if (!bytes) return unexpected(bytes.error());
  if (!bytes->has_value()) return std::optional<Wire>{};
  // Bytes that are not UTF-8 count as denied; JSON that does not parse counts as unreadable.
  if (!wire::is_utf8(**bytes)) return unexpected(SessionStoreError::denied("stream did not contain valid UTF-8"));
  auto wire = wire_from_json(**bytes);
  if (!wire) return unexpected(wire.error());
  return std::optional<Wire>(std::move(*wire));
}

expected<void, SessionStoreError> FileSessionStore::save(const Wire& wire) {
  auto text = wire_to_json(wire);
  if (!text) return unexpected(text.error());
  // The partial file is made 0600, and an older wider one narrowed, before
  // a byte of the sign-in goes into it.
  auto written = wire::write_atomically_via(path_, partial_path(), *text, 0600);
  if (!written) return unexpected(SessionStoreError::denied(written.error().text()));
  return {};
}

expected<void, SessionStoreError> FileSessionStore::clear() {
  // A file that is already gone counts as cleared, so clearing twice succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return unexpected(SessionStoreError::denied(system_text(errno)));
  }
  return {};
}

// UnavailableSessionStore

expected<void, SessionStoreError> UnavailableSessionStore::save(const Wire&) {
  // Because this reports an error, move_session_to_store stops at its save and leaves the old
  // store as it was.
  return unexpected(
      SessionStoreError::denied("this machine's credential store could not be opened, so a sign-in cannot be kept"));
}

// The move and the lookup of who is signed in

expected<bool, SessionStoreError> move_session_to_store(SessionStore& from, SessionStore& to) {
  // Gives false when there was nothing to move. The old store keeps the session until the last
  // step, so a failure on the way does not lose it.
  auto kept = from.load();
  if (!kept) return unexpected(kept.error());
  if (!kept->has_value()) return false;
  const Wire& wire = **kept;
  if (auto saved = to.save(wire); !saved) return unexpected(saved.error());
  // Read back and compared whole, because the clear below removes the other copy.
  auto back = to.load();
  if (!back) return unexpected(back.error());
  if (!back->has_value() || **back != wire) {
    return unexpected(SessionStoreError::denied("the new store did not hold the sign-in it was given"));
  }
  // If this fails, the caller gets an error while the new store already holds the session.
  if (auto cleared = from.clear(); !cleared) return unexpected(cleared.error());
  return true;
}

// Hands out the subject alone, so callers that only ask who is signed in do not receive the
// refresh token.
expected<std::optional<std::string>, SessionStoreError> load_kept_session(SessionStore& store) {
  auto kept = store.load();
  if (!kept) return unexpected(kept.error());
  if (!kept->has_value()) return std::optional<std::string>{};
  return std::optional<std::string>((*kept)->sub);
}

}  // namespace kestrun::identity
