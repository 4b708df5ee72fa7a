// Who is signed in and what a session request gave, as the page gets them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrun/client/online/rider_name.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client {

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
