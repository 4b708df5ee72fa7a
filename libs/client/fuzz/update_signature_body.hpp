// What the update_signature fuzz target checks of one input, as a plain
// function: libFuzzer calls it, and a test replays the committed corpus
// through it.
#pragma once

#include <cstdint>
#include <span>

namespace kestrun::client::fuzzing {

// Arbitrary bytes as the signature of a fixed package, checked against a
// fixed key. The first byte picks the form (its value modulo 3):
//   0  the rest is the signature as the manifest gives it, Base64 text;
//   1  the rest is the signature file, Base64-encoded here;
//   2  the rest is the file's pieces, each encoded here: the decoded
//      signature line (74 bytes), the decoded global signature (64 bytes),
//      then the trusted comment.
// A signature that fails fails as a signature, never as the key or the
// package; one that holds no longer holds over a changed package.
bool update_signature_body(std::span<const std::uint8_t> data);

}  // namespace kestrun::client::fuzzing
