/*
 * Turns a host and port into TCP endpoints through Asio's resolver. SystemResolver starts lookup
 * as a separate task and waits on its join, so a cancelled caller can leave while the query runs
 * on. Lookup errors come back as values, not exceptions.
 */
#include "kestrun/transport/resolver.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrun/runtime/runtime.hpp"

namespace kestrun::transport {

namespace {

using Addresses = expected<std::vector<asio::ip::tcp::endpoint>, std::error_code>;

asio::awaitable<Addresses> lookup(std::string host, std::uint16_t port) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  std::error_code error;
  // The port is passed as decimal text, and numeric_service keeps it from being looked up as a
  // service name.
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::ip::resolver_base::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return unexpected(error);
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<Addresses> resolve(std::string host, std::uint16_t port) override {
    // Asio's lookup ignores cancellation, so it runs as a task of its own and
    // only the wait for it here is cancelled.
    auto task = runtime::spawn(co_await asio::this_coro::executor, lookup(std::move(host), port));
    auto out = co_await task.join();
    // A join without a result is reported as an aborted operation; the lookup's own error travels
    // inside the joined value.
    if (!out) co_return unexpected(make_error_code(asio::error::operation_aborted));
    co_return std::move(*out);
  }
};

}  // namespace

Resolver& system_resolver() {
  static SystemResolver resolver;
  return resolver;
}

}  // namespace kestrun::transport
