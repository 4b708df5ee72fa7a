// Who the commands act for: the subject of the kept sign-in.
#pragma once

#include <optional>
#include <string>

#include "kestrun/identity/store.hpp"

namespace kestrun::client::detail {

// The kept sign-in's subject; none when nothing is kept or it cannot be read.
inline std::optional<std::string> kept_subject(identity::SessionStore& sessions) {
  auto kept = identity::load_kept_session(sessions);
  if (!kept.has_value() || !kept->has_value()) return std::nullopt;
  return std::move(**kept);
}

}  // namespace kestrun::client::detail
