// The sign-in side of the running application: the OAuth settings, the
// shared `IdentityState` with its ID-token cache, the renewal of the ID
// token, and the choice at setup of where the kept sign-in lives.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/client/online/rider_name.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/identity/tokens.hpp"
#include "kestrun/runtime/locks.hpp"
#include "kestrun/transport/http.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

// The test setting that points the client at another sign-in service, an
// https origin such as "https://127.0.0.1:8443".
inline constexpr std::string_view SIGNIN_URL_VARIABLE = "KESTRUN_SIGNIN_URL";
inline constexpr std::string_view BUILT_IN_SIGNIN_ORIGIN = "https://accounts.dovozudi.com";
// The application's client identifier at the sign-in service.
inline constexpr std::string_view OAUTH_CLIENT_ID = "dovozudiDesktop1";

struct OAuthSettings {
  std::string authorize_endpoint;
  std::string token_endpoint;
  std::string client_id;
  std::string scope;
  std::array<std::uint16_t, 3> ports{};  // the loopback redirect's, in order
  runtime::Duration time_limit{};        // how long a sign-in waits for the browser

  // The built-in settings, on the origin of KESTRUN_SIGNIN_URL when it is set.
  static OAuthSettings built_in();
  // The same on a given origin (a final "/" is dropped).
  static OAuthSettings for_origin(std::string_view origin);
};

// Where a directory call gets the rider's ID token, and how it drops a
// token the directory refused.
class IdTokenSource {
 public:
  virtual ~IdTokenSource() = default;
  virtual asio::awaitable<expected<std::string, DirectoryError>> id_token() = 0;
  virtual asio::awaitable<void> forget_token() = 0;
};

struct CachedIdToken {
  std::string token;  // the compact JWT as the token endpoint gave it
  runtime::WallTime expires_at;
};

// Renews the ID token from the kept sign-in, in the directory's words:
// any store failure or a refused refresh token is SignIn; the service not
// reached or answering strangely is Unreachable.
asio::awaitable<expected<std::string, DirectoryError>> refresh_id_token(transport::HttpRuntime http,
                                                                        identity::SessionStore& store,
                                                                        const OAuthSettings& settings,
                                                                        runtime::WallTime now);

// The one shared sign-in state. Its three guarded members each have their
// own lock, and no operation holds two of them.
class IdentityState final : public IdTokenSource {
 public:
  IdentityState(std::shared_ptr<identity::SessionStore> store, OAuthSettings settings, transport::HttpRuntime http)
      : store_(std::move(store)), settings_(std::move(settings)), http_(std::move(http)) {}

  // The cached token when it is good for more than 60 s on the runtime's
  // clock, or a renewed one. The cache's lock is held across the renewal,
  // so callers that come meanwhile share it instead of renewing again.
  asio::awaitable<expected<std::string, DirectoryError>> id_token() override;
  // Empties the cache, after any renewal in progress.
  asio::awaitable<void> forget_token() override;

  const std::shared_ptr<identity::SessionStore>& store() const { return store_; }
  const OAuthSettings& settings() const { return settings_; }
  const transport::HttpRuntime& http() const { return http_; }

  std::optional<identity::RiderNames> rider_names();
  void set_rider_names(std::optional<identity::RiderNames> names);
  std::optional<std::string> download_link();
  void set_download_link(std::optional<std::string> link);
  // Held by a sign-in from start to end; awaited, as a sign-in waits on
  // the browser. Its value is true while a sign-in runs, and stays true
  // when one ended abnormally: the lock is then as good as poisoned.
  runtime::Mutex<bool>& sign_in_lock() { return sign_in_lock_; }
  std::atomic<bool>& cancel_flag() { return cancel_flag_; }

 private:
  std::shared_ptr<identity::SessionStore> store_;
  OAuthSettings settings_;
  transport::HttpRuntime http_;
  runtime::Mutex<std::optional<CachedIdToken>> cached_token_;
  runtime::Poisonable<std::optional<identity::RiderNames>> rider_names_;
  runtime::Poisonable<std::optional<std::string>> download_link_;
  runtime::Mutex<bool> sign_in_lock_{false};
  std::atomic<bool> cancel_flag_ = false;
};

// ---------------------------------------------------------------- setup

inline constexpr std::string_view SESSION_FILE_NAME = "session.json";

// Opens the keyring store of (service, user); tests put a fake in its place.
using KeyringOpener = std::function<expected<std::shared_ptr<identity::SessionStore>, identity::SessionStoreError>(
    std::string_view service, std::string_view user)>;
KeyringOpener system_keyring_opener();

// Whether the keyring can be used: it opens, a load answers (a sign-in or
// none) and it has a collection to save into. Changes nothing; warns once
// when only the saving is missing.
bool keyring_usable(std::string_view application_id = identity::KEYRING_SERVICE,
                    const KeyringOpener& open = system_keyring_opener());

// The store for this run: the keyring when one is usable (a sign-in left in
// "session.json" moved into it first), else that file; the store that
// keeps nothing when the keyring passed the probe but cannot be opened at
// the end. Never fails; warns where it falls back, and logs its choice.
std::shared_ptr<identity::SessionStore> open_session_store(const std::filesystem::path& data_dir,
                                                           std::string_view application_id = identity::KEYRING_SERVICE,
                                                           const KeyringOpener& open = system_keyring_opener());

// The chosen store, holding a sign-in it then fails to save (a keyring
// locked or emptied later) until the run ends, with one warning. The store
// that keeps nothing comes back as it is: its refusal is the sign-in's answer.
std::shared_ptr<identity::SessionStore> keep_for_this_run(std::shared_ptr<identity::SessionStore> store);

// What the page is told of the sign-in and of a session request.
struct SignedOut {
  friend bool operator==(const SignedOut&, const SignedOut&) = default;
};

struct SignedIn {
  std::string alias;

  static constexpr auto json = wire::record("SignInView::SignedIn", wire::field("alias", &SignedIn::alias));

  friend bool operator==(const SignedIn&, const SignedIn&) = default;
};

// Without the directory; this client never answers it, the page knows it.
struct SignInLocal {
  friend bool operator==(const SignInLocal&, const SignInLocal&) = default;
};

// The reply of identity_status, begin_sign_in and end_sign_in, tagged by
// "state".
struct SignInView : std::variant<SignedOut, SignedIn, SignInLocal> {
  using variant::variant;
  using Local = SignInLocal;

  static constexpr auto json = wire::internally_tagged("SignInView", "state", "signed_out", "signed_in", "local");
};

// A road of the grant, without its ride server's address.
struct RoadChoice {
  std::string id;
  std::string name;

  static constexpr auto json =
      wire::record("RoadChoice", wire::field("id", &RoadChoice::id), wire::field("name", &RoadChoice::name));

  friend bool operator==(const RoadChoice&, const RoadChoice&) = default;
};

// A suggestion for the rider's name, taken from the sign-in.
struct NameHint {
  std::string given_name;
  std::string family_name;

  static constexpr auto json = wire::record("NameHint", wire::field("given_name", &NameHint::given_name),
                                            wire::field("family_name", &NameHint::family_name));

  friend bool operator==(const NameHint&, const NameHint&) = default;
};

struct AccessAdmitted {
  std::vector<RoadChoice> roads;
  std::optional<RiderName> profile;
  std::optional<NameHint> name_hint;

  static constexpr auto json =
      wire::record("AccessView::Admitted", wire::field("roads", &AccessAdmitted::roads),
                   wire::field("profile", &AccessAdmitted::profile),
                   wire::field("name_hint", &AccessAdmitted::name_hint));

  friend bool operator==(const AccessAdmitted&, const AccessAdmitted&) = default;
};

struct AccessSignIn {
  friend bool operator==(const AccessSignIn&, const AccessSignIn&) = default;
};

struct AccessUnreachable {
  std::string message;

  static constexpr auto json =
      wire::record("AccessView::Unreachable", wire::field("message", &AccessUnreachable::message));

  friend bool operator==(const AccessUnreachable&, const AccessUnreachable&) = default;
};

struct AccessRefused {
  std::string reason;
  std::string message;
  std::string client_download_url;  // where a newer client can be had

  static constexpr auto json =
      wire::record("AccessView::Refused", wire::field("reason", &AccessRefused::reason),
                   wire::field("message", &AccessRefused::message),
                   wire::field("client_download_url", &AccessRefused::client_download_url));

  friend bool operator==(const AccessRefused&, const AccessRefused&) = default;
};

struct AccessLocal {
  friend bool operator==(const AccessLocal&, const AccessLocal&) = default;
};

// The reply of open_session, tagged by "state".
struct AccessView : std::variant<AccessAdmitted, AccessSignIn, AccessUnreachable, AccessRefused, AccessLocal> {
  using variant::variant;
  using Admitted = AccessAdmitted;
  using SignIn = AccessSignIn;
  using Unreachable = AccessUnreachable;
  using Refused = AccessRefused;
  using Local = AccessLocal;

  static constexpr auto json =
      wire::internally_tagged("AccessView", "state", "admitted", "sign_in", "unreachable", "refused", "local");
};

}  // namespace kestrun::client
