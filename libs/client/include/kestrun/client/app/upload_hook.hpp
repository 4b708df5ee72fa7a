// The ride upload worker as the running application drives it: the
// context its threads work with, the kick that starts one, and the step
// after each pass that sends the queued felt-effort answers.
#pragma once

#include <memory>

#include "kestrun/client/online/identity_commands.hpp"
#include "kestrun/client/sync/ride_upload.hpp"
#include "kestrun/transport/http.hpp"
#include "kestrun/webshell/app.hpp"

namespace kestrun::client {

// Where the application's directory exchanges wait and run: the shared
// runtime's clock and a pool of its own, apart from the io threads.
transport::HttpRuntime application_http();

// The upload threads' context over the managed IdentityState (signed out
// when there is none), on the shared runtime, with send_pending_felt_efforts
// as the step after each pass.
std::shared_ptr<const RideUploadContext> application_upload_context(webshell::AppHandle app);

// Starts an upload thread of the managed ride session's worker; nothing
// without a managed ride session.
void kick_application_upload(const webshell::AppHandle& app);

// What an admitted session starts in this application: an upload pass of
// the managed worker. The re-sending of kept deletes is empty until the
// ride list's deletes give it.
SessionStarts application_session_starts(const webshell::AppHandle& app);

// The step after an upload pass: while the rider is signed in, the queued
// felt-effort answers go to the directory; a failure is logged at info
// ("felt efforts are kept for the next sign-in") and tried again after the
// next pass. Blocks its thread; never call it on an io thread.
void send_pending_felt_efforts(const webshell::AppHandle& app);

}  // namespace kestrun::client
