// UTF-8 encoding of one character, for readers that resolve escapes and
// character references.
#pragma once

#include <string>

namespace kestrun::wire {

// Appends the UTF-8 bytes of a Unicode scalar value (no surrogates).
void append_utf8(std::string& out, unsigned code_point);

}  // namespace kestrun::wire
