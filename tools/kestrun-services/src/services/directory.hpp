// The directory's JSON API, and the two sinks beside it: the feedback
// service's ingest and the analytics endpoint.
#pragma once

#include <cstdint>

#include "services/exchange.hpp"
#include "services/state.hpp"

namespace kestrun::services {

// POST /v1/session and /v1/<operation>.
Reply answer_directory(State& state, const Incoming& in, std::int64_t now);

// POST /api/v1/ingest: 200 {} for a JSON report.
Reply answer_tellbox(const Incoming& in);
// POST /api/send: 200 {"cache": "c<n>"} for a JSON event.
Reply answer_footfall(State& state, const Incoming& in);

}  // namespace kestrun::services
