// What the directory_replies fuzz target checks of one input, as a plain
// function: libFuzzer calls it, and a test replays the committed corpus
// through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::client::fuzzing {

// The first byte picks a family of the directory's replies (session grant,
// account, progression, social, leaderboards, server routes, training and
// upload answers, stored rides); the rest is the reply's body. Every reply
// type of the family is read from it both ways the client reads replies:
// straight from the text, and from the parsed value. True when each reads
// or fails with a message.
bool directory_replies_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::client::fuzzing
