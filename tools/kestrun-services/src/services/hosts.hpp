// The three file hosts beside the directory: the piece host that takes
// footage uploads, the video host that serves route packages, and the
// update server.
#pragma once

#include <cstdint>

#include "services/exchange.hpp"
#include "services/state.hpp"

namespace kestrun::services {

// PUT /pieces/<route>/<part>/<number>?key=K, at a URL the directory issued.
Reply answer_pieces(State& state, const Incoming& in);
// GET of a file under the video root; package files need a token.
Reply answer_video(State& state, const Incoming& in, std::int64_t now);
// GET /updates/latest.json and /updates/files/<name>.
Reply answer_updates(State& state, const Incoming& in);

}  // namespace kestrun::services
