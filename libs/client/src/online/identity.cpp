/*
 * Supplies the ID token for directory requests and decides where the sign-in behind it is kept.
 * open_session_store chooses between a file and the keyring, and keep_for_this_run can wrap a
 * store so that a sign-in it fails to save still lasts until exit. IdentityState::id_token hands
 * out its cached token or renews it from the store through refresh_id_token, which turns failures
 * into a sign-in or an unreachable error. The cached token, the rider names and the download link
 * each have their own lock.
 */
#include "kestrun/client/online/identity.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/test_settings.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kIdentityTarget = "kestrun_client::identity";
// A cached token must outlive the present moment by more than this. One that expires at 12:01:00
// is still used at 11:59:59 but renewed from 12:00:00 on, which leaves time for the request that
// carries it.
constexpr auto kStillGoodFor = std::chrono::seconds(60);

// The lock's value even when a holder failed: the names and the link are
// plain copies, never left half-written.
template <class T>
runtime::PoisonGuard<T> take(runtime::Poisonable<T>& lock) {
  auto guard = lock.lock();
  if (guard) return std::move(*guard);
  return std::move(guard.error()).take_over();
}

// When the claims' `exp` says the token expires; none when it says nothing usable.
std::optional<runtime::WallTime> expiry_of(const std::string& token) {
  auto claims = identity::decode_id_token_claims(token);
  if (!claims || !claims->exp || *claims->exp < 0) return std::nullopt;
  // The wall clock may count in ticks finer than a second, so a huge `exp` would overflow in the
  // conversion below. The bound is therefore taken in whole seconds first.
  constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(runtime::WallTime::duration::max());
  if (*claims->exp > most.count()) return std::nullopt;
  return runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(std::chrono::seconds(*claims->exp)));
}

}  // namespace

// A refusal passes on the directory's own reason; the other kinds have fixed words.
std::string directory_error_code(const DirectoryError& error) {
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: return "sign_in";
    case DirectoryError::Kind::Unreachable: return "unreachable";
    case DirectoryError::Kind::Refused: return error.reason;
  }
  return "unreachable";
}

// Trailing slashes are dropped before the paths are added, so an origin with two of them gives the
// same endpoints as one with none.
OAuthSettings OAuthSettings::for_origin(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  const std::string base(origin);
  return OAuthSettings{base + "/oauth/authorize",
                       base + "/oauth/token",
                       std::string(OAUTH_CLIENT_ID),
                       "openid profile offline_access",
                       {8123, 8124, 8125},
                       std::chrono::seconds(300)};
}

OAuthSettings OAuthSettings::built_in() {
  const char* setting = runtime::test_setting(SIGNIN_URL_VARIABLE);
  // A variable that is set but empty counts as unset.
  if (setting != nullptr && *setting != '\0') return for_origin(setting);
  return for_origin(BUILT_IN_SIGNIN_ORIGIN);
}

asio::awaitable<expected<std::string, DirectoryError>> refresh_id_token(transport::HttpRuntime http,
                                                                        identity::SessionStore& store,
                                                                        const OAuthSettings& settings,
                                                                        runtime::WallTime now) {
  using identity::RefreshError;
  using identity::TokenError;
  auto renewed = co_await identity::refresh_tokens(std::move(http), store, settings.token_endpoint, settings.client_id, now);
  if (renewed) co_return std::move(renewed->id_token);
  const RefreshError& failed = renewed.error();
  // Only the Token kind is taken to carry a token error, so the others must leave before the
  // dereference below.
  if (failed.kind != RefreshError::Kind::Token) co_return unexpected(DirectoryError::sign_in());
  const TokenError& token = *failed.token;
  switch (token.kind) {
    case TokenError::Kind::Declined: co_return unexpected(DirectoryError::sign_in());
    // Transport trouble and unreadable answers count as unreachable, not as a lost sign-in: the
    // kept session may still be good, and the rider need not sign in again.
    case TokenError::Kind::Transport:
      co_return unexpected(DirectoryError::unreachable("the sign-in service could not be reached: " + token.description));
    case TokenError::Kind::Shape:
    case TokenError::Kind::Jwt:
      co_return unexpected(DirectoryError::unreachable("the sign-in service answered strangely: " + token.text()));
  }
  co_return unexpected(DirectoryError::sign_in());
}

asio::awaitable<expected<std::string, DirectoryError>> IdentityState::id_token() {
  // The lock is held through the whole renewal. Callers that arrive meanwhile wait, then find the
  // new token in the cache instead of each starting a renewal of their own.
  auto cached = co_await cached_token_.lock();
  const runtime::WallTime now = http_.clock->wall_now();
  if (cached->has_value() && now + kStillGoodFor < (*cached)->expires_at) co_return (*cached)->token;
  // Dropped before the renewal, so a failed one leaves no ageing token behind.
  cached->reset();

  auto fresh = co_await refresh_id_token(http_, *store_, settings_, now);
  if (!fresh) {
    log::debug(kIdentityTarget, "the ID token could not be renewed", {{"error", directory_error_code(fresh.error())}});
    co_return unexpected(std::move(fresh.error()));
  }
  // A token without a readable expiry is handed out but not kept: the next
  // call renews again.
  if (auto expires_at = expiry_of(*fresh)) {
    *cached = CachedIdToken{*fresh, *expires_at};
    log::debug(kIdentityTarget, "renewed the ID token",
               {{"valid_for_s", std::chrono::duration_cast<std::chrono::seconds>(*expires_at - now).count()}});
  } else {
    log::debug(kIdentityTarget, "renewed the ID token; it names no expiry, so it is not kept");
  }
  co_return std::move(*fresh);
}

// Takes the same lock as id_token, so it waits for a running renewal and drops that result too.
asio::awaitable<void> IdentityState::forget_token() {
  auto cached = co_await cached_token_.lock();
  cached->reset();
}

std::optional<identity::RiderNames> IdentityState::rider_names() { return *take(rider_names_); }

void IdentityState::set_rider_names(std::optional<identity::RiderNames> names) { *take(rider_names_) = std::move(names); }

std::optional<std::string> IdentityState::download_link() { return *take(download_link_); }

void IdentityState::set_download_link(std::optional<std::string> link) { *take(download_link_) = std::move(link); }

// ---------------------------------------------------------------- setup

KeyringOpener system_keyring_opener() {
  return [](std::string_view service,
            std::string_view user) -> expected<std::shared_ptr<identity::SessionStore>, identity::SessionStoreError> {
    auto entry = identity::keyring_entry(service, user);
    if (!entry) return unexpected(entry.error());
    return std::make_shared<identity::KeyringSessionStore>(std::move(*entry));
  };
}

// Usable means that the keyring opens, reads without error and can save. An empty keyring passes,
// because only the outer result of load is tested, not whether a session was found.
bool keyring_usable(std::string_view application_id, const KeyringOpener& open) {
  auto keyring = open(application_id, identity::KEYRING_USER);
  if (!keyring) return false;
  if (!(*keyring)->load().has_value()) return false;
  // A keyring that reads but has nowhere to write would refuse every sign-in.
  if (auto can = (*keyring)->can_save(); !can) {
    log::warn(kIdentityTarget, "the keyring cannot keep a sign-in, so the file keeps it", {{"error", can.error().text()}});
    return false;
  }
  return true;
}

namespace {

// The chosen store, and the sign-in it could not save, held until the end
// of the run; the failure is told once.
class KeptForThisRun final : public identity::SessionStore {
 public:
  explicit KeptForThisRun(std::shared_ptr<identity::SessionStore> inner) : inner_(std::move(inner)) {}

  expected<std::optional<identity::Wire>, identity::SessionStoreError> load() override {
    {
      std::lock_guard lock(mutex_);
      // The held sign-in comes first: the inner store failed to take it and may still return an
      // older one.
      if (held_) return held_;
    }
    return inner_->load();
  }
  expected<void, identity::SessionStoreError> save(const identity::Wire& wire) override {
    auto saved = inner_->save(wire);
    std::lock_guard lock(mutex_);
    if (saved) {
      // Once the inner store has the newer sign-in, the held copy must go, or load would keep
      // returning the old one.
      held_.reset();
      return {};
    }
    held_ = wire;
    if (!told_) {
      told_ = true;
      log::warn(kIdentityTarget, "the sign-in could not be saved, so it lasts until the application ends",
                {{"error", saved.error().text()}});
    }
    // A failed save is reported as success, since load can serve the held copy for the rest of the
    // run.
    return {};
  }
  expected<void, identity::SessionStoreError> clear() override {
    {
      std::lock_guard lock(mutex_);
      // The held copy goes even if the inner clear then fails; the caller gets that failure.
      held_.reset();
    }
    return inner_->clear();
  }
  expected<void, identity::SessionStoreError> can_save() override { return inner_->can_save(); }

 private:
  std::shared_ptr<identity::SessionStore> inner_;
  std::mutex mutex_;
  std::optional<identity::Wire> held_;
  bool told_ = false;
};

}  // namespace

std::shared_ptr<identity::SessionStore> keep_for_this_run(std::shared_ptr<identity::SessionStore> store) {
  // The unavailable store is returned unwrapped, so its own answer to a save reaches the caller
  // instead of being turned into success.
  if (dynamic_cast<identity::UnavailableSessionStore*>(store.get()) != nullptr) return store;
  return std::make_shared<KeptForThisRun>(std::move(store));
}

// The keyring is preferred when it is usable, and a session found in the file is moved there
// first. The file store is chosen when the keyring fails its check or the move fails, so an
// existing sign-in stays where it can be read.
std::shared_ptr<identity::SessionStore> open_session_store(const std::filesystem::path& data_dir,
                                                           std::string_view application_id, const KeyringOpener& open) {
  const std::filesystem::path file = data_dir / SESSION_FILE_NAME;
  auto file_store = std::make_shared<identity::FileSessionStore>(file);
  const auto chose = [&](std::shared_ptr<identity::SessionStore> store, std::string_view which) {
    log::info(kIdentityTarget, "the kept sign-in's store is chosen", {{"store", which}});
    return store;
  };

  std::error_code error;
  // The error_code form of status keeps a path that cannot be examined from throwing here.
  const bool file_exists = std::filesystem::exists(std::filesystem::status(file, error));
  const bool usable = keyring_usable(application_id, open);
  if (file_exists) {
    if (!usable) return chose(file_store, "file");
    auto keyring = open(application_id, identity::KEYRING_USER);
    if (!keyring) return chose(file_store, "file");
    // The move comes before the keyring is chosen; otherwise a rider signed in through the file
    // would appear signed out.
    auto moved = identity::move_session_to_store(*file_store, **keyring);
    if (!moved) {
      log::warn(kIdentityTarget, "the sign-in stays in its file", {{"path", file}, {"error", moved.error().text()}});
      return chose(file_store, "file");
    }
  } else if (!usable) {
    return chose(file_store, "file");
  }
  auto keyring = open(application_id, identity::KEYRING_USER);
  // By now the keyring has passed its check and any session in the file has been moved. If it no
  // longer opens, the unavailable store is chosen rather than the file.
  if (!keyring) {
    log::warn(kIdentityTarget, "the credential store is unavailable", {{"error", keyring.error().text()}});
    return chose(std::make_shared<identity::UnavailableSessionStore>(), "none");
  }
  return chose(std::move(*keyring), "keyring");
}

}  // namespace kestrun::client
