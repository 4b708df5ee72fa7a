/*
 * Turns a directory error into the sentence shown to the rider: fixed for sign-in, with the cause
 * for unreachable, the directory's own for a refusal.
 */
#include "kestrun/client/online/online.hpp"

#include <fmt/format.h>

namespace kestrun::client {

std::string online_error_text(const DirectoryError& error) {
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: return "Your sign-in has expired. Sign in again.";
    case DirectoryError::Kind::Unreachable: return fmt::format("Can't reach Dovozudi right now ({}).", error.text);
    case DirectoryError::Kind::Refused: return error.message;
  }
  return error.message;
}

}  // namespace kestrun::client
