// The model identities: every model and geometric tool a bake's heavy
// stages may use (licence, version, checkpoint digest) and the data
// providers of the fuse sources, carried inside the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrun/wire/value.hpp"

namespace kestrun::footage {

// The parsed document, built once on first use and shared read-only.
// Its text always parses; a broken one stops the program.
const wire::Value& model_identities();

// The names under `kind` in the identities' models, in byte order; empty
// for a kind the document lacks or that is no object.
std::vector<std::string> model_names_of_kind(std::string_view kind);

}  // namespace kestrun::footage
