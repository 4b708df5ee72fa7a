// The keyring store over libsecret, on the session bus.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "kestrun/identity/store.hpp"

namespace kestrun::identity {

namespace {

// Finds items by service, username and target only; the name is not
// matched either, so items another client version wrote are found.
const SecretSchema* session_schema() {
  static const SecretSchema schema = {
      "com.dovozudi.desktop.Session",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

}  // namespace

struct KeyringEntry::Handle {
  std::string service;
  std::string user;
  GDBusConnection* connection = nullptr;
  SecretService* secrets = nullptr;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (secrets != nullptr) g_object_unref(secrets);
    if (connection != nullptr) g_object_unref(connection);
  }

  // A closed connection answers nothing at all, which must not read as
  // "nothing kept".
  // And libsecret answers "nothing found" when no secret service owns its
  // name: the service is started (as the bus would) or the call refused.
  expected<void, SessionStoreError> usable() const {
    if (g_dbus_connection_is_closed(connection)) {
      return unexpected(SessionStoreError::denied("the session bus connection is closed"));
    }
    if (gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(secrets))) {
      g_free(owner);
      return {};
    }
    GError* error = nullptr;
    GVariant* started = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 25000,
        nullptr, &error);
    if (started == nullptr) return unexpected(SessionStoreError::denied(take_error(error, "no secret service")));
    g_variant_unref(started);
    return {};
  }

  // The three attributes an item is found by; the fourth when it is written.
  Attributes attributes(bool with_application) const {
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    const auto put = [&](const char* key, std::string_view value) {
      g_hash_table_insert(table.get(), g_strdup(key), g_strndup(value.data(), value.size()));
    };
    put("service", service);
    put("username", user);
    put("target", KEYRING_TARGET);
    if (with_application) put("application", KEYRING_APPLICATION);
    return table;
  }
};

const std::string& KeyringEntry::service() const { return handle_->service; }
const std::string& KeyringEntry::user() const { return handle_->user; }

expected<KeyringEntry, SessionStoreError> keyring_entry(std::string_view service, std::string_view user) {
  auto handle = std::make_shared<KeyringEntry::Handle>();
  handle->service = std::string(service);
  handle->user = std::string(user);

  GError* error = nullptr;
  handle->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (handle->connection == nullptr) {
    return unexpected(SessionStoreError::denied(take_error(error, "the session bus could not be reached")));
  }
  // The shared session connection ends the process when the bus goes by
  // default; a keyring that went away is only a refusal here.
  g_dbus_connection_set_exit_on_close(handle->connection, FALSE);
  if (g_dbus_connection_is_closed(handle->connection)) {
    return unexpected(SessionStoreError::denied("the session bus connection is closed"));
  }
  // A service proxy of the entry's own (not libsecret's shared one); no
  // call is made yet, so a bus without a secret service still gives one.
  handle->secrets = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  if (handle->secrets == nullptr) {
    return unexpected(SessionStoreError::denied(take_error(error, "the secret service could not be reached")));
  }
  return KeyringEntry(std::move(handle));
}

expected<std::shared_ptr<KeyringSessionStore>, SessionStoreError> keyring_session_store() {
  auto entry = keyring_entry(KEYRING_SERVICE, KEYRING_USER);
  if (!entry) return unexpected(entry.error());
  return std::make_shared<KeyringSessionStore>(std::move(*entry));
}

expected<std::optional<Wire>, SessionStoreError> KeyringSessionStore::load() {
  auto& h = entry_.handle();
  if (auto open = h.usable(); !open) return unexpected(open.error());
  GError* error = nullptr;
  const Attributes attributes = h.attributes(false);
  SecretValue* value = secret_service_lookup_sync(h.secrets, session_schema(), attributes.get(), nullptr, &error);
  if (value == nullptr) {
    if (error == nullptr) return std::optional<Wire>{};
    return unexpected(SessionStoreError::denied(take_error(error, "the keyring could not be read")));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  const std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  secret_value_unref(value);
  auto wire = wire_from_json(text);
  if (!wire) return unexpected(wire.error());
  return std::optional<Wire>(std::move(*wire));
}

expected<void, SessionStoreError> KeyringSessionStore::save(const Wire& wire) {
  auto text = wire_to_json(wire);
  if (!text) return unexpected(text.error());
  auto& h = entry_.handle();
  if (auto open = h.usable(); !open) return unexpected(open.error());
  GError* error = nullptr;
  SecretValue* value = secret_value_new(text->data(), static_cast<gssize>(text->size()), "text/plain");
  const Attributes full = h.attributes(true);
  const gboolean stored = secret_service_store_sync(h.secrets, session_schema(), full.get(), SECRET_COLLECTION_DEFAULT,
                                                    "Dovozudi sign-in", value, nullptr, &error);
  secret_value_unref(value);
  if (stored == FALSE) return unexpected(SessionStoreError::denied(take_error(error, "the keyring refused the item")));

  // An item of another client version would be found beside this one and
  // could be the one a later load reads: it goes now that ours is in.
  const Attributes finding = h.attributes(false);
  GList* items = secret_service_search_sync(h.secrets, session_schema(), finding.get(), SECRET_SEARCH_ALL, nullptr,
                                            &error);
  if (error != nullptr) return unexpected(SessionStoreError::denied(take_error(error, "the keyring search failed")));
  std::string failure;
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    GHashTable* attributes = secret_item_get_attributes(item);
    const auto* application = static_cast<const gchar*>(g_hash_table_lookup(attributes, "application"));
    const bool ours = application != nullptr && std::string_view(application) == KEYRING_APPLICATION;
    g_hash_table_unref(attributes);
    if (ours || !failure.empty()) continue;
    if (secret_item_delete_sync(item, nullptr, &error) == FALSE) {
      failure = take_error(error, "an older keyring item could not be removed");
      error = nullptr;
    }
  }
  g_list_free_full(items, g_object_unref);
  if (!failure.empty()) return unexpected(SessionStoreError::denied(failure));
  return {};
}

expected<void, SessionStoreError> KeyringSessionStore::can_save() {
  auto& h = entry_.handle();
  if (auto open = h.usable(); !open) return unexpected(open.error());
  // Reading a property of the collection behind the alias a save uses: the
  // service answers "no such object" when the alias leads nowhere. Nothing
  // is unlocked or created, so nothing can prompt.
  GError* error = nullptr;
  GVariant* label = g_dbus_connection_call_sync(
      h.connection, "org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
      "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Label"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
  if (label == nullptr) {
    return unexpected(SessionStoreError::denied(take_error(error, "the keyring has no collection to keep a sign-in in")));
  }
  g_variant_unref(label);
  return {};
}

expected<void, SessionStoreError> KeyringSessionStore::clear() {
  auto& h = entry_.handle();
  if (auto open = h.usable(); !open) return unexpected(open.error());
  GError* error = nullptr;
  const Attributes attributes = h.attributes(false);
  // False without an error: there was no item, which counts as cleared.
  if (secret_service_clear_sync(h.secrets, session_schema(), attributes.get(), nullptr, &error) == FALSE &&
      error != nullptr) {
    return unexpected(SessionStoreError::denied(take_error(error, "the keyring item could not be removed")));
  }
  return {};
}

}  // namespace kestrun::identity
