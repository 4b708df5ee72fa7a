/*
 * Carries out the commands for signing in and out, opening a directory session and opening the
 * client download. They share an IdentityState: signing in or out changes its store and then
 * forgets the cached token, so that the next directory request gets one for the present rider.
 * open_session fetches a token, posts it, starts the follow-up work when admitted and turns the
 * outcome into a view. A refusal may leave a download link in the state, which
 * open_client_download uses later.
 */
#include "kestrun/client/online/identity_commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>

#include "kestrun/runtime/log.hpp"
#include "kestrun/runtime/on_blocking.hpp"

namespace kestrun::client {

namespace {

constexpr std::string_view kIdentityCommandsTarget = "kestrun_client::identity";

std::string_view outcome_name(const expected<Granted, DirectoryError>& outcome) {
  if (outcome) return "admitted";
  switch (outcome.error().kind) {
    case DirectoryError::Kind::SignIn: return "sign_in";
    case DirectoryError::Kind::Unreachable: return "unreachable";
    case DirectoryError::Kind::Refused: return "refused";
  }
  return "unreachable";
}

}  // namespace

void ShellWindow::raise_window() {
  // The closure takes copies of the members, so it does not need this ShellWindow to exist when
  // the main thread runs it.
  app_.run_on_main([app = app_, label = label_] {
    if (!app.raise_window(label)) log::debug(kIdentityCommandsTarget, "the window to raise is gone", {{"window", label}});
  });
}

identity::SignInSettings sign_in_settings(const OAuthSettings& settings) {
  return identity::SignInSettings{settings.authorize_endpoint,
                                  settings.token_endpoint,
                                  settings.client_id,
                                  settings.scope,
                                  {settings.ports.begin(), settings.ports.end()},
                                  settings.time_limit};
}

asio::awaitable<expected<SignInView, std::string>> identity_status_view(IdentityState& state) {
  // The lambda owns a share of the store, which keeps it alive while the load runs on the blocking
  // pool.
  auto load = [store = state.store()] { return identity::load_kept_session(*store); };
  auto kept = co_await runtime::on_blocking(state.http().blocking, load);
  if (!kept) co_return unexpected(kept.error().text());
  // Nothing kept is a normal signed-out view; only a failed read is an error.
  if (!*kept) co_return SignInView(SignedOut{});
  co_return SignInView(SignedIn{"rider-" + **kept});
}

asio::awaitable<expected<SignInView, std::string>> identity_status(IdentityState& state) {
  co_return co_await identity_status_view(state);
}

asio::awaitable<expected<SignInView, std::string>> sign_in_outcome_view(
    IdentityState& state, const expected<identity::Wire, identity::SignInError>& outcome) {
  if (outcome) {
    // The cached token may belong to the session that this sign-in replaced.
    co_await state.forget_token();
    co_return co_await identity_status_view(state);
  }
  // Cancelling is no error: the rider sees whatever sign-in was kept before.
  if (outcome.error().kind == identity::SignInError::Kind::Cancelled) co_return co_await identity_status_view(state);
  co_return unexpected(outcome.error().text());
}

asio::awaitable<expected<SignInView, std::string>> begin_sign_in(SignInWindow& window, IdentityState& state) {
  // Held until the view is ready, so a second sign-in waits for the first. A waiter that then
  // finds the value true knows that an earlier one never reached its end.
  auto running = co_await state.sign_in_lock().lock();
  if (*running) co_return unexpected(std::string("a previous sign-in left this in a bad state"));
  // Left set when the sign-in ends by an exception.
  *running = true;
  const identity::SignInSettings settings = sign_in_settings(OAuthSettings::built_in());
  // Cleared only under the lock: a waiting sign-in that cleared it earlier could wipe out a cancel
  // meant for the running one.
  state.cancel_flag().store(false);
  const runtime::WallTime now = state.http().clock->wall_now();
  auto outcome = co_await identity::run_sign_in(state.http(), settings, *state.store(), state.cancel_flag(), now);
  const bool cancelled = !outcome && outcome.error().kind == identity::SignInError::Kind::Cancelled;
  // Success and failure both bring the window forward; a cancelled sign-in leaves it where it is.
  if (!cancelled) window.raise_window();
  if (!outcome && !cancelled) log::warn(kIdentityCommandsTarget, "the sign-in failed", {{"error", outcome.error().text()}});
  auto view = co_await sign_in_outcome_view(state, outcome);
  *running = false;
  co_return view;
}

void cancel_sign_in(IdentityState& state) { state.cancel_flag().store(true); }

asio::awaitable<expected<SignInView, std::string>> end_sign_in(IdentityState& state) {
  auto clear = [store = state.store()] { return store->clear(); };
  auto cleared = co_await runtime::on_blocking(state.http().blocking, clear);
  if (!cleared) co_return unexpected(cleared.error().text());
  // The store is cleared first. In the other order, a request in between could renew from the
  // session still kept and cache a token after sign-out.
  co_await state.forget_token();
  log::info(kIdentityCommandsTarget, "signed out");
  co_return co_await identity_status_view(state);
}

asio::awaitable<expected<Granted, DirectoryError>> open_directory_session(IdentityState& state,
                                                                          std::string session_url) {
  auto token = co_await state.id_token();
  if (!token) co_return unexpected(std::move(token.error()));
  auto claims = identity::decode_id_token_claims(*token);
  // Names are set before the request, so they follow the token whatever the directory answers.
  // Claims that cannot be decoded clear the names of an earlier token.
  state.set_rider_names(claims ? identity::names_from_claims(*claims) : std::nullopt);
  auto granted = co_await post_directory_typed<Granted>(state.http(), std::move(session_url), *token,
                                                        wire::Value::object());
  // The directory did not accept this token, so it must not be served from the cache again; the
  // next call renews.
  if (!granted && granted.error().kind == DirectoryError::Kind::SignIn) co_await state.forget_token();
  co_return granted;
}

// Only a refusal can leave a download link. The other outcomes clear it, so a link from an earlier
// refusal cannot be opened after them. The name hint relies on open_directory_session having set
// the rider names first.
AccessView session_view(IdentityState& state, const expected<Granted, DirectoryError>& outcome) {
  if (outcome) {
    state.set_download_link(std::nullopt);
    AccessAdmitted admitted;
    for (const Road& road : outcome->roads) admitted.roads.push_back(RoadChoice{road.id, road.name});
    admitted.profile = outcome->profile;
    if (auto names = state.rider_names()) admitted.name_hint = NameHint{names->given, names->family};
    return AccessView(std::move(admitted));
  }
  const DirectoryError& error = outcome.error();
  switch (error.kind) {
    case DirectoryError::Kind::SignIn: state.set_download_link(std::nullopt); return AccessView(AccessSignIn{});
    case DirectoryError::Kind::Unreachable:
      state.set_download_link(std::nullopt);
      return AccessView(AccessUnreachable{error.text});
    case DirectoryError::Kind::Refused:
      state.set_download_link(error.client_download_url);
      return AccessView(AccessRefused{error.reason, error.message, error.client_download_url});
  }
  return AccessView(AccessSignIn{});
}

asio::awaitable<AccessView> open_session(IdentityState& state, const SessionStarts& starts, std::string session_url) {
  auto outcome = co_await open_directory_session(state, std::move(session_url));
  log::info(kIdentityCommandsTarget, "the directory answered the session request", {{"outcome", outcome_name(outcome)}});
  if (outcome) {
    // Either callback may be empty. They run only on admission, and before the view is returned.
    if (starts.upload_pass) starts.upload_pass();
    if (starts.resend_deletes) starts.resend_deletes();
  }
  co_return session_view(state, outcome);
}

expected<void, std::string> open_client_download(IdentityState& state, const BrowserOpener& open) {
  const std::optional<std::string> link = state.download_link();
  if (!link) return unexpected(std::string("There is no download to open."));
  // The link came from the directory's answer, so its scheme is checked before the browser gets
  // it. The match is case-sensitive: a scheme in capitals is refused too.
  if (!link->starts_with("https://")) return unexpected(*link + " is not an https address, so it is not opened.");
  return open(*link);
}

expected<void, std::string> open_download(IdentityState& state, const BrowserOpener& open) {
  return open_client_download(state, open);
}

}  // namespace kestrun::client
