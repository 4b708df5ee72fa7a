// The directory's operations, each a signed-in account's request already
// checked: the replies, and what each account keeps of its round trips.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "services/exchange.hpp"
#include "services/state.hpp"

namespace kestrun::services {

// A refusal: {"error": {"reason", "message"}, "client_download_url"}.
Reply refusal(const State& state, int status, std::string_view reason, std::string_view message);

// Gives the signed-in account the configured filmed routes, packaged and
// ready to ride, where it holds none of that id.
void seed_filmed_routes(State& state, std::int64_t now);

// `operation` is the path after /v1/ ("session", "rides/list", ...), asked
// by the account `sub`.
Reply answer_operation(State& state, const std::string& sub, const std::string& operation,
                       const wire::Value& request, std::int64_t now);

}  // namespace kestrun::services
