// The footage library's data, carried in it at build time
// (libs/footage/data): "identities.json" and "quality-preset.json".
#pragma once

#include <span>
#include <string_view>

#include "kestrun/embedded_file.hpp"

namespace kestrun::footage::detail {

std::span<const EmbeddedFile> footage_data_files();

// The text of the embedded file named `name`; empty when there is none.
std::string_view footage_data(std::string_view name);

}  // namespace kestrun::footage::detail
