// The display texts of a ride start's errors.
#include "kestrun/client/ride/ride_start_error.hpp"

#include <fmt/format.h>

namespace kestrun::client {

// Turns a failed ride start into one line of display text, picking the sentence by kind and
// filling it from up to two stored strings. What first_ and second_ hold depends on the kind: a
// path and a reason where a file or binary is at fault, otherwise a single detail or nothing.
std::string RideStartError::text() const {
  switch (kind_) {
    case Kind::ServerSpawn: return fmt::format("could not start the server binary {}: {}", first_, second_);
    case Kind::NotListening: return fmt::format("the server did not start listening within {}", first_);
    case Kind::ExitedBeforeListening: return fmt::format("the server exited before it started listening: {}", first_);
    case Kind::NoLocalPort: return fmt::format("could not allocate a local port for the server: {}", first_);
    case Kind::InvalidRouteFile: return fmt::format("invalid route file {}: {}", first_, second_);
    case Kind::RideClient: return fmt::format("ride client error: {}", first_);
    case Kind::AlreadyFinished: return "the ride has already finished";
    case Kind::TaskEnded: return fmt::format("the ride task ended unexpectedly: {}", first_);
    case Kind::Catalogue: return fmt::format("could not read the world catalogue: {}", first_);
    case Kind::NotARoad: return fmt::format("this server is riding \"{}\", which is not a road you have", first_);
    case Kind::WorldNotDownloaded:
      return fmt::format("this server is riding \"{}\", but its world has not been downloaded", first_);
    case Kind::DifferentVersion:
      // Covers a ride digest that differs and, when the server sent no digest, route points that
      // do not match.
      return fmt::format("this server is riding a different version of \"{}\" than you have", first_);
    case Kind::DraftProfile: return fmt::format("the draft's ride profile at {} could not be read: {}", first_, second_);
    case Kind::RideProfile: return fmt::format("the ride profile at {} could not be read: {}", first_, second_);
    case Kind::StartLockBusy:
      // The 60s is literal text, so a change of START_LOCK_LIMIT does not reach it.
      return fmt::format("the ride start lock 127.0.0.1:{} stayed busy for 60s", START_LOCK_PORT);
    case Kind::StartLockFailed:
      return fmt::format("could not take the ride start lock 127.0.0.1:{}: {}", START_LOCK_PORT, first_);
  }
  // Reached only when kind_ matches no case; without a default label, compilers can warn about a
  // kind that has no text.
  return {};
}

}  // namespace kestrun::client
