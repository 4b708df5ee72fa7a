// Whether the directory holds a pending FTP update for the rider, as the
// page gets it, and the body of the ftp_pending command.
#pragma once

#include <variant>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::identity {
class SessionStore;
}  // namespace kestrun::identity

namespace kestrun::runtime {
class Runtime;
}  // namespace kestrun::runtime

namespace kestrun::client {

class FtpPendingDirectory;
class IdentityState;

// The directory's answer, passed on unchanged, null included.
struct FtpPendingReady {
  wire::Value update;

  static constexpr auto json = wire::record("FtpPendingView::Ready", wire::field("update", &FtpPendingReady::update));

  friend bool operator==(const FtpPendingReady&, const FtpPendingReady&) = default;
};

// Nobody signed in, no readable kept sign-in, or the request failed.
struct FtpPendingUnavailable {
  friend bool operator==(const FtpPendingUnavailable&, const FtpPendingUnavailable&) = default;
};

struct FtpPendingLocal {
  friend bool operator==(const FtpPendingLocal&, const FtpPendingLocal&) = default;
};

// The reply of ftp_pending, tagged by "status".
struct FtpPendingView : std::variant<FtpPendingReady, FtpPendingUnavailable, FtpPendingLocal> {
  using variant::variant;
  using Ready = FtpPendingReady;
  using Unavailable = FtpPendingUnavailable;
  using Local = FtpPendingLocal;

  static constexpr auto json = wire::internally_tagged("FtpPendingView", "status", "ready", "unavailable", "local");
};

// Asks "ftp/pending": ready with the update (null when none), or
// unavailable after an INFO event. Never fails.
FtpPendingView ftp_pending_body(FtpPendingDirectory& directory);

// The command: unavailable, asking nothing, without a readable kept sign-in.
FtpPendingView ftp_pending(identity::SessionStore& sessions, FtpPendingDirectory& directory);
// The same over the shared sign-in and the session URL.
FtpPendingView ftp_pending(IdentityState& identity, runtime::Runtime& runtime);

}  // namespace kestrun::client
