// The control API on its own plain-HTTP port: scripted rules, the request
// log, tokens for an account, and whom the authorize step signs in.
#pragma once

#include <cstdint>

#include "services/exchange.hpp"
#include "services/state.hpp"

namespace kestrun::services {

Reply answer_control(State& state, const Incoming& in, std::int64_t now);

}  // namespace kestrun::services
