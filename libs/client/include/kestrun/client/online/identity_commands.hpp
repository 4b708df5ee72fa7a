// The page's commands for who is signed in and whether the directory lets
// the rider in: the status, the browser sign-in and its cancel, signing
// out, the session request and the opening of a newer client's download.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/online.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/identity/loopback.hpp"
#include "kestrun/webshell/app.hpp"

namespace kestrun::client {

// The window a sign-in was started from: brought back to the front when
// the browser is done with the rider.
class SignInWindow {
 public:
  virtual ~SignInWindow() = default;
  // Un-minimise, show, focus; a failure of any is ignored.
  virtual void raise_window() = 0;
};

// A window of the shell, raised on the main thread.
class ShellWindow final : public SignInWindow {
 public:
  ShellWindow(webshell::AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  void raise_window() override;

 private:
  webshell::AppHandle app_;
  std::string label_;
};

// Hands an address to the desktop's browser; identity::open_in_browser
// outside tests.
using BrowserOpener = std::function<expected<void, std::string>(const std::string& address)>;

// What an admitted session starts and does not wait for: a ride-upload
// pass, then the re-sending of the deletes kept for the next sign-in.
// Set at setup; either may be empty.
struct SessionStarts {
  std::function<void()> upload_pass;
  std::function<void()> resend_deletes;
};

// The sign-in settings of OAuthSettings, for the browser sign-in.
identity::SignInSettings sign_in_settings(const OAuthSettings& settings);

// "signed_in" with "rider-" + the kept subject, "signed_out" when nothing
// is kept, or the store's error text.
asio::awaitable<expected<SignInView, std::string>> identity_status_view(IdentityState& state);
asio::awaitable<expected<SignInView, std::string>> identity_status(IdentityState& state);

// begin_sign_in's reply for the sign-in's outcome: after a success the
// cached ID token goes and the new status is answered; a cancel answers
// the status as it stands; any other failure its text.
asio::awaitable<expected<SignInView, std::string>> sign_in_outcome_view(
    IdentityState& state, const expected<identity::Wire, identity::SignInError>& outcome);

// One browser sign-in at a time, on the settings of OAuthSettings::built_in();
// the window is raised afterwards unless it was cancelled.
asio::awaitable<expected<SignInView, std::string>> begin_sign_in(SignInWindow& window, IdentityState& state);
// Sets the cancel flag; waits for nothing.
void cancel_sign_in(IdentityState& state);
// Forgets the kept sign-in and the cached token; the sign-in service is
// not told.
asio::awaitable<expected<SignInView, std::string>> end_sign_in(IdentityState& state);

// The session request with the rider's token, its names noted from the
// token first; a SignIn drops the cached token.
asio::awaitable<expected<Granted, DirectoryError>> open_directory_session(IdentityState& state,
                                                                          std::string session_url);
// The page's view of a session request; records the download link (a
// refusal's, else none).
AccessView session_view(IdentityState& state, const expected<Granted, DirectoryError>& outcome);
// The session request and its view; an admitted session starts its two
// follow-ups. Never fails.
asio::awaitable<AccessView> open_session(IdentityState& state, const SessionStarts& starts,
                                         std::string session_url = client::session_url());

// Opens the download link of the last refusal when it is https.
expected<void, std::string> open_client_download(IdentityState& state, const BrowserOpener& open);
expected<void, std::string> open_download(IdentityState& state,
                                          const BrowserOpener& open = identity::open_in_browser);

}  // namespace kestrun::client
