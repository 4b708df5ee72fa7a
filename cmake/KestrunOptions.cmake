# Build options, compiler flags and tools that every target shares.

set(KESTRUN_SANITIZE OFF CACHE STRING
  "Sanitizers: OFF, ON (address and undefined behaviour) or thread")
set_property(CACHE KESTRUN_SANITIZE PROPERTY STRINGS OFF ON address thread)
option(KESTRUN_WERROR "Treat warnings as errors" OFF)
option(KESTRUN_WEB "Build the front end (web/dist) with npm" ON)
option(KESTRUN_BENCH "Build the benchmarks" OFF)
option(KESTRUN_FUZZ "Build the fuzz targets (clang and libFuzzer)" OFF)
# Test builds only: updates are checked against the build folder's test key.
option(KESTRUN_UPDATER_TEST_KEY
  "Trust the test key test-keys/updates.pub in place of KESTRUN_UPDATER_PUBKEY_FILE (test builds only)" OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND KESTRUN_UPDATER_TEST_KEY)
  message(FATAL_ERROR
    "A Release build trusts the shipped updater key alone: configure it without KESTRUN_UPDATER_TEST_KEY "
    "(cmake --preset release), or test with another build type.")
endif()
# The environment's test settings (the README's "Test settings") point the
# program at stand-ins; a build to ship reads none of them.
option(KESTRUN_TEST_SETTINGS
  "Read the test settings of the environment (KESTRUN_TEST_CA_FILE and the others the README lists)" ON)
option(KESTRUN_PCH "Precompile the heavy third-party headers" ON)
# Most of a source's compile time goes to the headers and the templates they
# instantiate, which a batch of sources shares.
option(KESTRUN_UNITY "Compile the libraries' and tests' sources in batches (unity build)" ON)
set(KESTRUN_UNITY_BATCH 32 CACHE STRING "Sources per batch of a unity build")

# Third-party headers come in through imported targets, whose include
# folders are SYSTEM, so these warnings only speak of our own code.
add_compile_options(-Wall -Wextra -Wpedantic)
if(KESTRUN_WERROR)
  add_compile_options(-Werror)
endif()
# g++ 12 pairs a coroutine frame's operator delete with the wrong operator new
# (Asio's awaitable frames) and warns where nothing is mismatched.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-mismatched-new-delete)
endif()

if(KESTRUN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
elseif(KESTRUN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KESTRUN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR
      "KESTRUN_FUZZ needs clang with libFuzzer: configure with the fuzz preset")
  endif()
  if(KESTRUN_SANITIZE)
    message(FATAL_ERROR "KESTRUN_FUZZ brings its own sanitizers: leave KESTRUN_SANITIZE off")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# What the compiler writes names the source tree relatively (__FILE__, debug
# info), so a checkout in another folder makes the same objects.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")

find_program(KESTRUN_CCACHE ccache)
if(KESTRUN_CCACHE)
  # Precompiled headers are cached only with this sloppiness. Paths under the
  # checkout are hashed relative to it, and the build folder is left out of
  # the hash, so that a clone elsewhere compiles from the same cache.
  set(launcher "${CMAKE_COMMAND}" -E env
    "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
    "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" "CCACHE_NOHASHDIR=1"
    "${KESTRUN_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=mold" KESTRUN_LINKER_MOLD)
if(KESTRUN_LINKER_MOLD)
  add_link_options(-fuse-ld=mold)
else()
  check_linker_flag(CXX "-fuse-ld=lld" KESTRUN_LINKER_LLD)
  if(KESTRUN_LINKER_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
