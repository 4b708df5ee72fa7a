// A file carried inside the executable: its name and its whole text.
#pragma once

#include <string_view>

namespace kestrun {

struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

}  // namespace kestrun
