/*
 * Checks a directory reply for a playable video, accepting it only with an https URL and a
 * whole-number expiry.
 */
#include "kestrun/client/online/filmed_routes.hpp"

#include <string_view>

namespace kestrun::client {

expected<FilmedVideoAnswer, std::string> parse_filmed_video_answer(const wire::Value& reply) {
  constexpr std::string_view scheme = "https://";
  const wire::Value* url = reply.is_object() ? reply.find("url") : nullptr;
  // Also catches a reply that is no object, so the second lookup below can call find without
  // asking again.
  if (url == nullptr || !url->is_string() || !url->as_string().starts_with(scheme)) {
    return unexpected(std::string("the directory's answer named no video"));
  }
  // Integers only: 12.0 is written as a fraction and is no Unix second.
  const wire::Value* expires = reply.find("expires_at_s");
  if (expires == nullptr || expires->kind() != wire::Value::Kind::unsigned_integer) {
    return unexpected(std::string("the directory's answer said no expiry"));
  }
  return FilmedVideoAnswer{url->as_string(), expires->as_u64()};
}

}  // namespace kestrun::client
