# Third-party libraries, as imported targets so that their headers are SYSTEM.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(spdlog REQUIRED)

# Standalone Asio is header-only; Debian ships no CMake package for it.
find_path(KESTRUN_ASIO_INCLUDE asio.hpp REQUIRED)
add_library(kestrun_asio INTERFACE IMPORTED GLOBAL)
target_include_directories(kestrun_asio SYSTEM INTERFACE "${KESTRUN_ASIO_INCLUDE}")
target_compile_definitions(kestrun_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  # Asio picks aligned_alloc only when a libstdc++ header came before it, so
  # translation units disagree on how its memory is freed; one way for all.
  ASIO_DISABLE_STD_ALIGNED_ALLOC
  # Asio 1.22 looks for clang's coroutines only with libc++; libstdc++'s
  # <coroutine> serves clang 16 as well. Its per-thread reuse of coroutine
  # frames breaks under clang when a coroutine resumes on another thread.
  $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>
  $<$<CXX_COMPILER_ID:Clang>:ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING>)
target_link_libraries(kestrun_asio INTERFACE Threads::Threads)
add_library(kestrun::asio ALIAS kestrun_asio)

# tl::expected stands in for std::expected where the compiler cannot use it.
find_path(KESTRUN_TL_EXPECTED_INCLUDE tl/expected.hpp REQUIRED)

# Debian's cpp-httplib is a compiled library built with OpenSSL; its
# pkg-config file carries CPPHTTPLIB_OPENSSL_SUPPORT, which every user of
# the header must see so that the classes match the library's.
pkg_check_modules(KESTRUN_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(kestrun::httplib ALIAS PkgConfig::KESTRUN_HTTPLIB)
