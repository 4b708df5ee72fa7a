/*
 * Asks the directory for the state of a linked service, or to link or unlink it, each as a call
 * with an empty object under the service's path. connect_service and disconnect_service work on
 * any ServiceLink and turn a directory error into its code as text.
 */
#include "kestrun/client/online/service_link.hpp"

#include "kestrun/runtime/log.hpp"

namespace kestrun::client {

namespace {
constexpr std::string_view kServiceLinkTarget = "kestrun_client::links";
}

asio::awaitable<expected<wire::Value, DirectoryError>> DirectoryServiceLink::status() {
  co_return co_await call_directory(link_, service_, wire::Value::object(), SERVICE_LINK_TIMEOUT);
}

asio::awaitable<expected<wire::Value, DirectoryError>> DirectoryServiceLink::link() {
  co_return co_await call_directory(link_, service_ + "/link", wire::Value::object(), SERVICE_LINK_TIMEOUT);
}

asio::awaitable<expected<wire::Value, DirectoryError>> DirectoryServiceLink::unlink() {
  co_return co_await call_directory(link_, service_ + "/unlink", wire::Value::object(), SERVICE_UNLINK_TIMEOUT);
}

// A missing or non-boolean "connected" counts as not connected.
bool reply_connected(const wire::Value& reply) {
  const wire::Value* connected = reply.find("connected");
  return connected != nullptr && connected->is_bool() && connected->as_bool();
}

asio::awaitable<expected<void, std::string>> connect_service(ServiceLink& service, const LinkOpener& open) {
  auto reply = co_await service.link();
  if (!reply) co_return unexpected(directory_error_code(reply.error()));
  const wire::Value* url = reply->find("authorize_url");
  if (url == nullptr || !url->is_string() || !url->as_string().starts_with("https://")) {
    log::warn(kServiceLinkTarget, "the directory gave no https address to connect at");
    co_return unexpected(std::string("unreadable_answer"));
  }
  // Success means only that the opener accepted the address; whether the service got connected is
  // for a later status call to tell.
  co_return open(url->as_string());
}

asio::awaitable<expected<void, std::string>> disconnect_service(ServiceLink& service) {
  auto reply = co_await service.unlink();
  if (!reply) co_return unexpected(directory_error_code(reply.error()));
  co_return expected<void, std::string>{};
}

}  // namespace kestrun::client
