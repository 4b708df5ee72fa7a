/*
 * Runs gnome-keyring-daemon on a test's bus, and reads or seeds its items with plain D-Bus calls.
 * The constructor gives the daemon a home folder of its own and returns once the daemon owns the
 * secrets name. After that each read or seed opens its own connection and session and drops them
 * at the end, so the calls share only the bus address and what the daemon stores. A failed call
 * throws with the method's name and the D-Bus message.
 */
#include "kestrun/testing/secret_service.hpp"

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kestrun::testing {

namespace {

constexpr const char* kTestPassword = "kestrun-test-keyring";

// Takes ownership of the error: the message is copied first, then the error is freed, so callers
// must not touch it again.
std::string secret_service_take_error(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

// The Secret Service's own D-Bus calls over a private connection to the
// test's bus, with a plain session: what the test sees is what is stored,
// not what the code under test's client says.
class Peek {
 public:
  // The address is that of a bus, not of a single peer, so the connection has to authenticate as a
  // client and also register with the bus; the second flag does that.
  explicit Peek(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error(secret_service_take_error(error));
    // The plain algorithm sends secrets unencrypted, so the bytes can be read and written as they
    // are. The session lives as long as this connection, so GetSecret and CreateItem must go
    // through the same Peek that opened it.
    GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    const gchar* path = nullptr;
    GVariant* output = nullptr;
    // The path is borrowed from opened and is copied into session_ before opened is released;
    // output is a reference of its own.
    g_variant_get(opened, "(v&o)", &output, &path);
    session_ = path;
    g_variant_unref(output);
    g_variant_unref(opened);
  }
  ~Peek() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Peek(const Peek&) = delete;
  Peek& operator=(const Peek&) = delete;

  // The caller owns the reply and must unref it. A floating args is taken over by the call, so
  // callers build it in place and do not unref it. The call gives up after 10000 ms and throws, as
  // it does for an error reply.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.secrets", path.c_str(), interface,
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) throw std::runtime_error(std::string(method) + ": " + secret_service_take_error(error));
    return reply;
  }

  const std::string& session() const { return session_; }

 private:
  GDBusConnection* connection_ = nullptr;
  std::string session_;
};

// The result is floating and is taken over by the tuple or builder it is put into. Naming the type
// a{ss} up front lets an empty map give a valid empty dictionary.
GVariant* dict_of(const std::map<std::string, std::string>& attributes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : attributes) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
  return g_variant_builder_end(&builder);
}

// The &o format lends pointers into the array; emplace_back copies them, so the paths outlive it.
std::vector<std::string> paths_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  const gchar* path = nullptr;
  g_variant_iter_init(&iter, array);
  while (g_variant_iter_next(&iter, "&o", &path)) out.emplace_back(path);
  return out;
}

}  // namespace

SecretServiceDaemon::SecretServiceDaemon(const DbusBus& bus, Login login) : address_(bus.address()), home_("kestrun-keyring") {
  std::filesystem::create_directories(home_ / "run");
  Environment env = bus.environment();
  // All of these folders lie under home_, so the daemon does not use the keyring of the user who
  // runs the tests. Without the display variables it is given no screen to prompt on.
  env.set("HOME", home_.path().string())
      .set("XDG_RUNTIME_DIR", (home_ / "run").string())
      .set("XDG_DATA_HOME", (home_ / "data").string())
      .set("XDG_CONFIG_HOME", (home_ / "config").string())
      .unset("DISPLAY")
      .unset("WAYLAND_DISPLAY");
  // --unlock reads the password from standard input: the pipe gives it and
  // ends, which the daemon takes as the end of the password.
  const std::string daemon = "exec gnome-keyring-daemon --foreground --components=secrets";
  // Only Login::Made passes --unlock and a password; otherwise standard input is empty. There exec
  // puts the daemon in the shell's place, so daemon_ is the daemon itself.
  daemon_ = ChildProcess::start(
      {"/bin/sh", "-c",
       login == Login::Made ? std::string("printf '%s' '") + kTestPassword + "' | " + daemon + " --unlock"
                            : daemon + " </dev/null"},
      env);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Owning the name is the sign of readiness. A daemon that has ended fails at once instead of
  // using up the 20 seconds, and its output goes into the error.
  while (!bus.name_has_owner("org.freedesktop.secrets")) {
    if (!daemon_->running() || std::chrono::steady_clock::now() >= deadline) {
      daemon_->stop();
      throw std::runtime_error("gnome-keyring-daemon did not come up:\n" + daemon_->output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SecretServiceDaemon::~SecretServiceDaemon() {
  if (daemon_) daemon_->stop();
}

std::vector<SecretServiceDaemon::Item> SecretServiceDaemon::items(const std::string& key,
                                                                  const std::string& value) const {
  Peek peek(address_);
  GVariant* found = peek.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                              g_variant_new("(@a{ss})", dict_of({{key, value}})));
  // SearchItems answers with two arrays of item paths, the unlocked ones first. Only those are
  // read below, so a locked match is an error rather than an item left out unnoticed.
  GVariant* unlocked = g_variant_get_child_value(found, 0);
  GVariant* locked = g_variant_get_child_value(found, 1);
  std::vector<std::string> paths = paths_of(unlocked);
  if (!paths_of(locked).empty()) throw std::runtime_error("the test keyring holds locked items");
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(found);

  std::vector<Item> out;
  for (const std::string& path : paths) {
    Item item;
    GVariant* attributes = peek.call(path, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"));
    GVariant* inner = nullptr;
    // Properties.Get wraps its value in a variant, which has to be opened before the a{ss} inside
    // can be walked.
    g_variant_get(attributes, "(v)", &inner);
    GVariantIter iter;
    const gchar* k = nullptr;
    const gchar* v = nullptr;
    g_variant_iter_init(&iter, inner);
    while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) item.attributes[k] = v;
    g_variant_unref(inner);
    g_variant_unref(attributes);

    GVariant* secret = peek.call(path, "org.freedesktop.Secret.Item", "GetSecret",
                                 g_variant_new("(o)", peek.session().c_str()));
    GVariant* session = nullptr;
    GVariant* parameters = nullptr;
    GVariant* bytes = nullptr;
    const gchar* type = nullptr;
    // The reply is a single struct of session, parameters, secret bytes and content type. The @
    // parts are new references, released below; &s borrows from secret, so type is copied before
    // secret is released.
    g_variant_get(secret, "((@o@ay@ay&s))", &session, &parameters, &bytes, &type);
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, 1));
    // The length comes from the array, so a secret with zero bytes in it is kept whole.
    item.secret.assign(data, length);
    item.content_type = type;
    g_variant_unref(session);
    g_variant_unref(parameters);
    g_variant_unref(bytes);
    g_variant_unref(secret);
    out.push_back(std::move(item));
  }
  return out;
}

void SecretServiceDaemon::seed(const std::map<std::string, std::string>& attributes, const std::string& secret) const {
  Peek peek(address_);
  // g_variant_new takes this builder by its address and ends it, so there is no
  // g_variant_builder_end here.
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string("seeded"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", dict_of(attributes));
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
  GVariant* no_parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  // The alias leads to whichever collection is the default one. The final TRUE asks for
  // replacement, so seeding the same attributes again overwrites the item instead of adding a
  // second.
  GVariant* made = peek.call("/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection",
                             "CreateItem",
                             g_variant_new("(a{sv}(o@ay@ays)b)", &properties, peek.session().c_str(), no_parameters,
                                           value, "text/plain", TRUE));
  g_variant_unref(made);
}

}  // namespace kestrun::testing
