// Where the kept sign-in lives: the `Wire` record, the `SessionStore`
// interface and its three stores (the desktop keyring, a 0600 JSON file,
// and the store that keeps nothing), and the move between two stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::identity {

// The kept sign-in: who, the refresh token every ID token is renewed from,
// and when it was last obtained or renewed. Never logged or shown.
struct Wire {
  std::string sub;
  std::string refresh_token;
  runtime::WallTime verified_at{};

  friend bool operator==(const Wire&, const Wire&) = default;
};

struct SessionStoreError {
  enum class Kind : std::uint8_t { Denied, Unreadable };
  Kind kind = Kind::Denied;
  std::string detail;

  static SessionStoreError denied(std::string detail) { return {Kind::Denied, std::move(detail)}; }
  static SessionStoreError unreadable(std::string detail) { return {Kind::Unreadable, std::move(detail)}; }

  // "the credential store refused: …" or "the stored session could not be read: …".
  std::string text() const;
  friend bool operator==(const SessionStoreError&, const SessionStoreError&) = default;
};

// The compact JSON of a kept sign-in: {"sub":…,"refresh_token":…,"verified_at_s":N},
// the time cut to whole seconds; a time before the epoch is Unreadable
// "verified_at precedes the epoch".
expected<std::string, SessionStoreError> wire_to_json(const Wire& wire);
// Reads that text (or the array of its three values); a failure is
// Unreadable with the reader's description, quoted texts of the record
// left out of it.
expected<Wire, SessionStoreError> wire_from_json(std::string_view text);

// One place that keeps one sign-in. Shared between threads; each call is
// whole by itself and the stores hold no lock of their own. Calls block.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The kept sign-in, or none when nothing is kept.
  virtual expected<std::optional<Wire>, SessionStoreError> load() = 0;
  // Replaces whatever was kept.
  virtual expected<void, SessionStoreError> save(const Wire& wire) = 0;
  // Afterwards nothing is kept; nothing kept already counts as cleared.
  virtual expected<void, SessionStoreError> clear() = 0;
  // Whether a save has somewhere to go, asked without writing anything.
  virtual expected<void, SessionStoreError> can_save() { return {}; }
};

// The sign-in as one file of compact JSON (no final line break), written
// through "<name>.partial" with permission bits 0600 and renamed over it.
class FileSessionStore final : public SessionStore {
 public:
  // Touches nothing on disk.
  explicit FileSessionStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path partial_path() const;

  expected<std::optional<Wire>, SessionStoreError> load() override;
  expected<void, SessionStoreError> save(const Wire& wire) override;
  expected<void, SessionStoreError> clear() override;

 private:
  std::filesystem::path path_;
};

// The attributes of the keyring item; the first three find it, whichever
// client version wrote it.
inline constexpr std::string_view KEYRING_SERVICE = "com.dovozudi.desktop";
inline constexpr std::string_view KEYRING_USER = "rider-session";
inline constexpr std::string_view KEYRING_TARGET = "default";
inline constexpr std::string_view KEYRING_APPLICATION = "dovozudi";

// A handle on one entry of the desktop keyring (the Secret Service on the
// session bus), over a connection of its own. Making it reads nothing.
class KeyringEntry {
 public:
  struct Handle;
  explicit KeyringEntry(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

  const std::string& service() const;
  const std::string& user() const;
  Handle& handle() const { return *handle_; }

 private:
  std::shared_ptr<Handle> handle_;
};

// The entry (service, user), or Denied with the keyring's description when
// no session bus can be reached.
expected<KeyringEntry, SessionStoreError> keyring_entry(std::string_view service, std::string_view user);

// The sign-in as the secret text ("text/plain") of the entry's item.
class KeyringSessionStore final : public SessionStore {
 public:
  explicit KeyringSessionStore(KeyringEntry entry) : entry_(std::move(entry)) {}

  expected<std::optional<Wire>, SessionStoreError> load() override;
  // Creates or replaces the item; an item of another client version with
  // the same three finding attributes goes once this one is in.
  expected<void, SessionStoreError> save(const Wire& wire) override;
  expected<void, SessionStoreError> clear() override;
  // The collection a save writes to (the default one) exists: a Secret
  // Service without a login keyring answers loads but refuses every save.
  expected<void, SessionStoreError> can_save() override;

 private:
  KeyringEntry entry_;
};

// The store on (KEYRING_SERVICE, KEYRING_USER), or keyring_entry's error.
expected<std::shared_ptr<KeyringSessionStore>, SessionStoreError> keyring_session_store();

// Keeps nothing: a sign-in cannot be saved on this machine.
class UnavailableSessionStore final : public SessionStore {
 public:
  expected<std::optional<Wire>, SessionStoreError> load() override { return std::nullopt; }
  expected<void, SessionStoreError> save(const Wire&) override;
  expected<void, SessionStoreError> clear() override { return {}; }
  expected<void, SessionStoreError> can_save() override { return save(Wire{}); }
};

// Moves the kept sign-in from one store into another, checking that the
// target gives back what it was given before the source is cleared.
// True when one was moved, false when the source kept nothing.
expected<bool, SessionStoreError> move_session_to_store(SessionStore& from, SessionStore& to);

// Who is signed in (the kept `sub`), none when nobody is.
expected<std::optional<std::string>, SessionStoreError> load_kept_session(SessionStore& store);

}  // namespace kestrun::identity
