// Texts of the channels' errors.
#include "kestrun/runtime/channels.hpp"

#include <fmt/format.h>

namespace kestrun::runtime {

std::string RecvError::text() const {
  switch (kind) {
    case Kind::Lagged:
      return fmt::format("receiver lagged behind and missed {} values", missed);
    case Kind::Closed:
      return "channel closed";
    // Leaves the switch rather than returning, so the last return also serves a kind outside the
    // enumerators and every path gives text.
    case Kind::Empty:
      break;
  }
  return "channel empty";
}

}  // namespace kestrun::runtime
