// ID tokens of a test's own making: compact JWTs whose payload is the
// claims given, in URL-safe Base64 without padding, signed by nobody.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrun/wire/digest.hpp"

namespace kestrun::testing {

using wire::base64url;

// "<header>.<claims>.<signature>"; the signature text tells tokens apart.
inline std::string unsigned_jwt(std::string_view claims_json, std::string_view signature = "sig") {
  return base64url(R"({"alg":"none"})") + "." + base64url(claims_json) + "." + std::string(signature);
}

}  // namespace kestrun::testing
