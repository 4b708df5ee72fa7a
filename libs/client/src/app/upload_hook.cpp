// The upload worker's context in the application and its felt-effort step.
#include "kestrun/client/app/upload_hook.hpp"

#include <asio/thread_pool.hpp>

#include <cassert>

#include "kestrun/client/sync/training_services.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/ride/ride_session.hpp"
#include "kestrun/client/sync/felt_effort.hpp"
#include "kestrun/client/store/pending_deletes.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/runtime.hpp"

namespace kestrun::client {

namespace {

// The upload work's identity while nobody manages one: no token, nothing sent.
class NoIdentity final : public IdTokenSource {
 public:
  asio::awaitable<expected<std::string, DirectoryError>> id_token() override {
    co_return unexpected(DirectoryError::sign_in());
  }
  asio::awaitable<void> forget_token() override { co_return; }
};

}  // namespace

transport::HttpRuntime application_http() {
  // Never torn down: exchanges may still be finishing when the process ends.
  static auto* pool = new asio::thread_pool(2);
  return {&runtime::Runtime::shared().clock(), pool->get_executor()};
}

std::shared_ptr<const RideUploadContext> application_upload_context(webshell::AppHandle app) {
  static NoIdentity no_identity;
  auto& shared = runtime::Runtime::shared();
  auto context = std::make_shared<RideUploadContext>();
  IdentityState* identity = app.state().try_get<IdentityState>();
  context->identity = identity != nullptr ? static_cast<IdTokenSource*>(identity) : &no_identity;
  context->http = identity != nullptr ? identity->http() : application_http();
  context->requests = shared.executor();
  context->clock = &shared.clock();
  context->timers = shared.executor();
  context->felt_step = [app = std::move(app)] { send_pending_felt_efforts(app); };
  return context;
}

void kick_application_upload(const webshell::AppHandle& app) {
  RideSessionState* ride = app.state().try_get<RideSessionState>();
  if (ride == nullptr) return;
  kick_ride_upload(ride->upload, application_upload_context(app));
}

// The unsent ride deletes go on a thread of their own, after the upload.
void resend_application_deletes(const webshell::AppHandle& app) {
  IdentityState* identity = app.state().try_get<IdentityState>();
  PendingDeletes* pending = app.state().try_get<PendingDeletes>();
  if (identity == nullptr || pending == nullptr) return;
  spawn_pending_deletes_thread(*identity, *pending);
}

SessionStarts application_session_starts(const webshell::AppHandle& app) {
  return SessionStarts{[app] { kick_application_upload(app); }, [app] { resend_application_deletes(app); }};
}

void send_pending_felt_efforts(const webshell::AppHandle& app) {
  IdentityState* identity = app.state().try_get<IdentityState>();
  if (identity == nullptr) return;
  auto kept = identity::load_kept_session(*identity->store());
  // Signed out, or the sign-in unreadable: the queue waits for a later pass.
  if (!kept || !*kept) return;
  RideSessionState* ride = app.state().try_get<RideSessionState>();
  PendingFelt* pending = app.state().try_get<PendingFelt>();
  assert(ride != nullptr && pending != nullptr && "setup registers the ride session and the felt queue");
  if (ride == nullptr || pending == nullptr) return;
  LinkedTraining training(DirectoryLink{*identity, session_url(), identity->http()}, runtime::Runtime::shared());
  auto posted = post_pending_felt_efforts(*pending, ride->store, **kept, training);
  if (!posted) {
    log::info(FELT_EFFORT_TARGET, "felt efforts are kept for the next sign-in", {{"error", directory_error_code(posted.error())}});
  }
}

}  // namespace kestrun::client
