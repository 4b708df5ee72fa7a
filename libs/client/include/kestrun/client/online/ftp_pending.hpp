// Whether the directory holds a pending FTP update for the rider, as the
// page gets it.
#pragma once

#include <variant>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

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

}  // namespace kestrun::client
