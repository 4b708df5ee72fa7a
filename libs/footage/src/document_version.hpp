// The version test of the documents whose `version` must be there: the
// track report and the review sheet.
#pragma once

#include <cstdint>
#include <limits>

#include "kestrun/expected.hpp"
#include "kestrun/footage/error.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::footage::detail {

// A non-negative integer `version` equal to `expected_version` passes; any
// other non-negative integer fails as found (at most 4294967295); a missing
// one, or one that is negative, a real number or no number, as found 0.
inline expected<void, FootageError> require_version(const wire::Value& tree, std::uint32_t expected_version) {
  const wire::Value* version = tree.is_object() ? tree.find("version") : nullptr;
  std::uint32_t found = 0;
  if (version != nullptr && version->kind() == wire::Value::Kind::unsigned_integer) {
    constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t v = version->as_u64();
    if (v == expected_version) return {};
    found = static_cast<std::uint32_t>(v < cap ? v : cap);
  }
  return unexpected(FootageError{errors::Version{found, expected_version}});
}

}  // namespace kestrun::footage::detail
