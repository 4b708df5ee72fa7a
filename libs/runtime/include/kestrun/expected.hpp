// The one result type of fallible operations: std::expected where the
// standard library offers it (g++ 12), tl::expected where it does not
// (clang 16 cannot see libstdc++ 12's <expected>).
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>

namespace kestrun {
template <class T, class E>
using expected = std::expected<T, E>;
using std::bad_expected_access;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
}  // namespace kestrun

#else
#include <tl/expected.hpp>

namespace kestrun {
template <class T, class E>
using expected = tl::expected<T, E>;
using tl::bad_expected_access;
using tl::unexpect;
using tl::unexpect_t;
using tl::unexpected;
}  // namespace kestrun

#endif
