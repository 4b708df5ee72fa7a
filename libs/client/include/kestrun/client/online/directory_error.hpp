// The failure of every directory call and of asking for the rider's ID
// token: sign in again, the directory (or sign-in service) could not be
// used, or the directory refused with a reason.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kestrun::client {

struct DirectoryError {
  enum class Kind : std::uint8_t { SignIn, Unreachable, Refused };
  Kind kind = Kind::SignIn;
  std::string text;                 // Unreachable
  std::string reason;               // Refused
  std::string message;              // Refused; empty when the refusal had none
  std::string client_download_url;  // Refused; empty when the refusal named none

  static DirectoryError sign_in() { return {}; }
  static DirectoryError unreachable(std::string text) { return {Kind::Unreachable, std::move(text), {}, {}, {}}; }
  static DirectoryError refused(std::string reason, std::string message, std::string client_download_url) {
    return {Kind::Refused, {}, std::move(reason), std::move(message), std::move(client_download_url)};
  }
  friend bool operator==(const DirectoryError&, const DirectoryError&) = default;
};

// "sign_in", "unreachable", or the refusal's reason unchanged.
std::string directory_error_code(const DirectoryError& error);

// As a command's error text: "not_signed_in", "unreachable", or the
// refusal's reason unchanged.
inline std::string directory_error_text(const DirectoryError& error) {
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: return "not_signed_in";
    case DirectoryError::Kind::Unreachable: return "unreachable";
    case DirectoryError::Kind::Refused: return error.reason;
  }
  return "unreachable";
}

// For log fields: "not signed in", the unreachable text, or the refusal's
// "reason: message".
inline std::string describe_directory_error(const DirectoryError& error) {
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: return "not signed in";
    case DirectoryError::Kind::Unreachable: return error.text;
    case DirectoryError::Kind::Refused: return error.message.empty() ? error.reason : error.reason + ": " + error.message;
  }
  return error.text;
}

}  // namespace kestrun::client
