// The binary snapshot encoder of the ride server: the exact bytes that
// `decode_snapshot` reads, with each rider's flags set from what it carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrun/expected.hpp"
#include "kestrun/protocol/messages.hpp"

namespace kestrun::protocol_server {

// The payload of a kind-1 frame. A snapshot the binary form cannot carry
// (a non-finite float, a name over 32 bytes, a country, live figures or set
// mark without a name, a country of other than A-Z, a set mark outside 1 to
// 4) is refused with a sentence saying which rider and why.
expected<std::vector<std::uint8_t>, std::string> encode_snapshot(const protocol::Snapshot& snapshot);

// The whole kind-1 frame.
expected<std::vector<std::uint8_t>, std::string> encode_snapshot_frame(const protocol::Snapshot& snapshot);

}  // namespace kestrun::protocol_server
