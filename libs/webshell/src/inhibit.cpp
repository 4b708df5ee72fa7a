// Keep-awake through org.freedesktop.ScreenSaver on a private connection to
// the session bus; the connection lives as long as the request.
#include "kestrun/webshell/inhibit.hpp"

#include <gio/gio.h>

namespace kestrun::webshell {

namespace {

// Keeps the screensaver from starting for as long as an Inhibition object lives.
// inhibit_screensaver opens a bus connection, calls Inhibit on it and stores the returned cookie
// with the connection in a State. Destroying that State hands the cookie back with UnInhibit and
// closes the connection. Each failure on the way comes back as a text.
constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
// A screensaver that does not answer must not hold up the start for long.
constexpr int kCallTimeoutMs = 5000;

// Takes over the error and frees it, so the message is copied first. Stripping removes the
// "GDBus.Error:" prefix and the remote error's name.
std::string take_message(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string message = error->message;
  g_error_free(error);
  return message;
}

}  // namespace

struct Inhibition::State {
  GDBusConnection* connection = nullptr;
  std::uint32_t cookie = 0;

  ~State() {
    // Nothing was granted on a State without a connection, so there is nothing to give back.
    if (connection == nullptr) return;
    // Sent without waiting for the answer; the flush makes sure it left
    // before the connection closes.
    g_dbus_connection_call(connection, kService, kPath, kInterface, "UnInhibit",
                           g_variant_new("(u)", cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

Inhibition::Inhibition(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inhibition::Inhibition(Inhibition&&) noexcept = default;
// Assigning over a live request ends that request, as the old State is destroyed.
Inhibition& Inhibition::operator=(Inhibition&&) noexcept = default;
// Defaulted here, where State is complete, because the unique_ptr has to delete one.
Inhibition::~Inhibition() = default;

// Gives 0 once the object has been moved from.
std::uint32_t Inhibition::cookie() const { return state_ ? state_->cookie : 0; }

kestrun::expected<Inhibition, std::string> inhibit_screensaver(
    const InhibitRequest& request, const std::optional<std::string>& bus_address) {
  GError* error = nullptr;
  std::string address;
  if (bus_address) {
    address = *bus_address;
  } else {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (found == nullptr) return kestrun::unexpected(take_message(error));
    address = found;
    g_free(found);
  }
  // The MESSAGE_BUS_CONNECTION flag makes GDBus register with the bus by its Hello call; the bus
  // takes no other call before that.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return kestrun::unexpected(take_message(error));

  GVariant* reply = g_dbus_connection_call_sync(
      connection, kService, kPath, kInterface, "Inhibit",
      g_variant_new("(ss)", request.app_name.c_str(), request.reason.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  // No State owns the connection yet, so it is closed and released by hand.
  if (reply == nullptr) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return kestrun::unexpected(take_message(error));
  }
  auto state = std::make_unique<Inhibition::State>();
  g_variant_get(reply, "(u)", &state->cookie);
  g_variant_unref(reply);
  // From here the State's destructor does the UnInhibit and the release, so the cookie has to be
  // in place before the connection.
  state->connection = connection;
  return Inhibition(std::move(state));
}

}  // namespace kestrun::webshell
