#include "services/operations.hpp"

#include <fmt/format.h>

namespace kestrun::services {

Reply answer_operation(State& state, Account& account, const std::string& operation, const wire::Value& request,
                       std::int64_t now) {
  (void)account;
  (void)request;
  (void)now;
  return refusal(state, 404, "unknown_operation", fmt::format("the directory has no operation {}", operation));
}

}  // namespace kestrun::services
