// The failure of a directory operation: nobody signed in, the directory out
// of reach (or its reply unreadable), or its refusal.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kestrun::client {

struct DirectoryError {
  enum class Kind : std::uint8_t { SignIn, Unreachable, Refused };

  Kind kind = Kind::Unreachable;
  std::string detail;  // Unreachable: what failed
  // Refused: the directory's own words.
  std::string reason;
  std::string message;
  std::string client_download_url;  // empty when the refusal names none

  static DirectoryError sign_in() { return {Kind::SignIn, {}, {}, {}, {}}; }
  static DirectoryError unreachable(std::string detail) { return {Kind::Unreachable, std::move(detail), {}, {}, {}}; }
  static DirectoryError refused(std::string reason, std::string message = {}, std::string client_download_url = {}) {
    return {Kind::Refused, {}, std::move(reason), std::move(message), std::move(client_download_url)};
  }

  // For log fields: "not signed in", the unreachable detail, or the
  // refusal's "reason: message".
  std::string text() const {
    switch (kind) {
      case Kind::SignIn: return "not signed in";
      case Kind::Unreachable: return detail;
      case Kind::Refused: return message.empty() ? reason : reason + ": " + message;
    }
    return detail;
  }

  friend bool operator==(const DirectoryError&, const DirectoryError&) = default;
};

}  // namespace kestrun::client
