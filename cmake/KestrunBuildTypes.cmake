# Build types of our own; read before project() so that enabling the languages
# does not leave their flags empty.

# CI: quick to compile, still checks asserts.
set(CMAKE_CXX_FLAGS_CI "-O1" CACHE STRING "C++ flags of the CI build")
set(CMAKE_C_FLAGS_CI "-O1" CACHE STRING "C flags of the CI build")
set(CMAKE_EXE_LINKER_FLAGS_CI "" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS_CI "" CACHE STRING "")
set(CMAKE_STATIC_LINKER_FLAGS_CI "" CACHE STRING "")
set(CMAKE_MODULE_LINKER_FLAGS_CI "" CACHE STRING "")
mark_as_advanced(CMAKE_CXX_FLAGS_CI CMAKE_C_FLAGS_CI CMAKE_EXE_LINKER_FLAGS_CI
  CMAKE_SHARED_LINKER_FLAGS_CI CMAKE_STATIC_LINKER_FLAGS_CI
  CMAKE_MODULE_LINKER_FLAGS_CI)
