/*
 * Asks the directory for the pending FTP update and turns the reply into a view. Only a signed-in
 * rider's request goes out, and a failure is logged and shown as unavailable.
 */
#include "kestrun/client/sync/ftp_pending.hpp"

#include <utility>

#include "online/kept_subject.hpp"
#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/sync/training_services.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/runtime/log.hpp"

namespace kestrun::client {

namespace {
constexpr std::string_view kFtpPendingTarget = "kestrun_client::ftp_pending";
}  // namespace

FtpPendingView ftp_pending_body(FtpPendingDirectory& directory) {
  auto pending = directory.fetch_pending_ftp();
  if (!pending.has_value()) {
    log::info(kFtpPendingTarget, "the pending FTP update could not be asked",
              {{"denied", describe_directory_error(pending.error())}});
    return FtpPendingUnavailable{};
  }
  // Nothing pending is still a successful answer: it is shown as ready with a default value, not
  // as unavailable.
  return FtpPendingReady{pending->value_or(wire::Value())};
}

FtpPendingView ftp_pending(identity::SessionStore& sessions, FtpPendingDirectory& directory) {
  // Checked first, so no request is made while signed out.
  if (!detail::kept_subject(sessions).has_value()) return FtpPendingUnavailable{};
  return ftp_pending_body(directory);
}

FtpPendingView ftp_pending(IdentityState& identity, runtime::Runtime& runtime) {
  LinkedFtpPending directory(DirectoryLink{identity, session_url(), identity.http()}, runtime);
  // identity.store() is dereferenced unchecked, so a store must be present.
  return ftp_pending(*identity.store(), directory);
}

}  // namespace kestrun::client
