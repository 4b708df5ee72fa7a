# Writes OUT, a C++ source defining the function SYMBOL() that returns the
# files FILES (a ;-list, in that order) as name and text pairs. Run by
# kestrun_embed_files at build time: cmake -DOUT=… -DSYMBOL=… -DNAMESPACE=… -DFILES=… -P
# The list comes with its separators escaped, to stay one argument.
string(REPLACE "\\;" ";" FILES "${FILES}")
set(body "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(name "${file}" NAME)
  string(APPEND body "const char ${SYMBOL}_${index}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(${SYMBOL}_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from the files it names; do not edit.
#include <array>
#include <span>
#include <string_view>

#include \"kestrun/embedded_file.hpp\"

// The names carry the symbol: a unity batch may hold two tables.
namespace {
${body}
const std::array<kestrun::EmbeddedFile, ${index}> ${SYMBOL}_table{{
${entries}}};
}  // namespace

namespace ${NAMESPACE} {
std::span<const kestrun::EmbeddedFile> ${SYMBOL}() { return ${SYMBOL}_table; }
}  // namespace ${NAMESPACE}
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
