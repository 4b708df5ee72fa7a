# Helpers that give every library, test, benchmark, fuzz target and tool the
# same shape.

# Names of kestrun libraries may be given bare ("runtime"); anything else is
# passed through as a target or library name.
function(_kestrun_resolve out)
  set(resolved)
  foreach(dep IN LISTS ARGN)
    if(TARGET kestrun_${dep})
      list(APPEND resolved kestrun_${dep})
    else()
      list(APPEND resolved ${dep})
    endif()
  endforeach()
  set(${out} ${resolved} PARENT_SCOPE)
endfunction()

# _kestrun_unity(<target> [BATCH n]): the target's sources compile in batches
# of KESTRUN_UNITY_BATCH (or n). A source whose own names clash with another's
# in a batch is set apart with SKIP_UNITY_BUILD_INCLUSION.
function(_kestrun_unity target)
  if(NOT KESTRUN_UNITY)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BATCH" "")
  if(NOT arg_BATCH)
    set(arg_BATCH ${KESTRUN_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${arg_BATCH})
  # g++ warns of a class that holds a type of internal linkage when the class
  # is in an included file, which every source of a batch but the first is.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# One object library carries the precompiled GoogleTest headers; every test
# executable reuses it instead of compiling them again.
function(kestrun_gtest_pch)
  if(NOT KESTRUN_PCH)
    return()
  endif()
  add_library(kestrun_gtest_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/gtest_pch.cpp")
  target_link_libraries(kestrun_gtest_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(kestrun_gtest_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# Where a network namespace can be made, tests that bind the application's
# fixed loopback ports run each in one of their own instead of taking turns
# (KESTRUN_OWN_NETWORK_LAUNCHER: the command to put before theirs, or empty).
option(KESTRUN_OWN_NETWORK "Tests that bind fixed loopback ports run in network namespaces of their own where possible" ON)
set(KESTRUN_OWN_NETWORK_LAUNCHER "")
if(KESTRUN_OWN_NETWORK)
  set(own_network "${PROJECT_SOURCE_DIR}/scripts/lib/own_network.sh")
  execute_process(COMMAND /bin/sh "${own_network}" --check RESULT_VARIABLE own_network_status
    OUTPUT_QUIET ERROR_QUIET)
  if(own_network_status EQUAL 0)
    set(KESTRUN_OWN_NETWORK_LAUNCHER /bin/sh "${own_network}")
  endif()
endif()

# kestrun_test(<target> SOURCES ... [DEPENDS ...] [LABELS ...]
#              [RESOURCE_LOCK ...] [NETWORK_LOCK ...] [TIMEOUT seconds])
# A GoogleTest executable whose tests CTest discovers when it runs them.
# NETWORK_LOCK: locks of loopback ports; where the tests can run in networks
# of their own they do, and take none of them.
function(kestrun_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT"
    "SOURCES;DEPENDS;LABELS;RESOURCE_LOCK;NETWORK_LOCK")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "kestrun_test(${target}): no SOURCES")
  endif()
  if(NOT arg_LABELS)
    set(arg_LABELS unit)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  _kestrun_resolve(deps ${arg_DEPENDS})
  add_executable(${target} ${arg_SOURCES})
  set_property(GLOBAL APPEND PROPERTY KESTRUN_TEST_TARGETS ${target})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gmock GTest::gtest_main)
  if(TARGET kestrun_gtest_pch)
    target_precompile_headers(${target} REUSE_FROM kestrun_gtest_pch)
  endif()
  if(arg_NETWORK_LOCK AND KESTRUN_OWN_NETWORK_LAUNCHER)
    # The discovery and each test run through the emulator.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${KESTRUN_OWN_NETWORK_LAUNCHER})
  else()
    list(APPEND arg_RESOURCE_LOCK ${arg_NETWORK_LOCK})
  endif()
  _kestrun_unity(${target})
  # A test's name is GoogleTest's own, so it doubles as a --gtest_filter;
  # with values in them a third of the names carried a byte dump.
  gtest_discover_tests(${target}
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    TEST_LIST ${target}_TESTS)
  # gtest_discover_tests flattens list-valued properties (two labels, two
  # locks), so they are set by a script CTest runs after the discovery. The
  # label shard.<target> lets a run pick one executable's tests (the
  # sanitizer stage runs them shard by shard).
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  set(locks "")
  if(arg_RESOURCE_LOCK)
    set(locks "RESOURCE_LOCK [==[${arg_RESOURCE_LOCK}]==]")
  endif()
  file(WRITE "${script}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES\n"
    "    LABELS [==[${arg_LABELS};shard.${target}]==] TIMEOUT ${arg_TIMEOUT} ${locks})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# kestrun_library(<name> [DEPENDS ...] [PRIVATE_DEPENDS ...] [AREAS ...]
#                 [TEST_DEPENDS ...] [TEST_LABELS ...] [PCH <header> ...])
# Makes kestrun_<name> from libs/<name>/{include,src} and, when there are
# libs/<name>/tests/*_test.cpp, the test executable <name>_tests. A library
# grouped by area keeps each area's sources in src/<area> (and folders
# under it) and its tests in tests/<area>, which become the test executable
# <name>_<area>_tests; a folder under tests/<area> is a test executable the
# library's own CMakeLists makes.
function(kestrun_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" ""
    "DEPENDS;PRIVATE_DEPENDS;AREAS;TEST_DEPENDS;TEST_LABELS;PCH")
  set(dir "${PROJECT_SOURCE_DIR}/libs/${name}")
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/src/*.cpp")
  foreach(area IN LISTS arg_AREAS)
    # An area's sources may sit in folders of their own (ride/core).
    file(GLOB_RECURSE area_sources CONFIGURE_DEPENDS "${dir}/src/${area}/*.cpp")
    list(APPEND sources ${area_sources})
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "kestrun_library(${name}): ${dir}/src holds no sources")
  endif()
  set(target kestrun_${name})
  add_library(${target} STATIC ${sources})
  add_library(kestrun::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC "${dir}/include" PRIVATE "${dir}/src")
  _kestrun_resolve(deps ${arg_DEPENDS})
  _kestrun_resolve(private_deps ${arg_PRIVATE_DEPENDS})
  target_link_libraries(${target} PUBLIC ${deps} PRIVATE ${private_deps})
  if(arg_PCH AND KESTRUN_PCH)
    target_precompile_headers(${target} PRIVATE ${arg_PCH})
  endif()
  _kestrun_unity(${target})

  if(BUILD_TESTING)
    file(GLOB tests CONFIGURE_DEPENDS "${dir}/tests/*_test.cpp")
    if(tests)
      kestrun_test(${name}_tests
        SOURCES ${tests}
        DEPENDS ${target} kestrun_test_support ${arg_TEST_DEPENDS}
        LABELS ${arg_TEST_LABELS})
    endif()
    foreach(area IN LISTS arg_AREAS)
      file(GLOB tests CONFIGURE_DEPENDS "${dir}/tests/${area}/*_test.cpp")
      if(tests)
        kestrun_test(${name}_${area}_tests
          SOURCES ${tests}
          DEPENDS ${target} kestrun_test_support ${arg_TEST_DEPENDS}
          LABELS ${arg_TEST_LABELS})
        target_include_directories(${name}_${area}_tests PRIVATE "${dir}/tests")
      endif()
    endforeach()
  endif()
endfunction()

# kestrun_tool(<name> SOURCES ... [DEPENDS ...])
# A program of ours (a stand-in peer, a helper) in the shared bin folder.
function(kestrun_tool name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS")
  _kestrun_resolve(deps ${arg_DEPENDS})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${deps})
endfunction()

# kestrun_bench(<name> SOURCES ... [DEPENDS ...]) makes <name>_bench.
function(kestrun_bench name)
  if(NOT KESTRUN_BENCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS")
  find_package(benchmark REQUIRED)
  _kestrun_resolve(deps ${arg_DEPENDS})
  add_executable(${name}_bench ${arg_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${deps} benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY KESTRUN_BENCH_TARGETS ${name}_bench)
endfunction()

# kestrun_fuzz(<name> SOURCES ... [DEPENDS ...]) makes the libFuzzer target
# <name>_fuzz; its seed inputs live in fuzz/corpus/<name>.
function(kestrun_fuzz name)
  if(NOT KESTRUN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS")
  _kestrun_resolve(deps ${arg_DEPENDS})
  add_executable(${name}_fuzz ${arg_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE ${deps})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KESTRUN_FUZZ_TARGETS ${name})
endfunction()

# scripts/bench, scripts/fuzz and the sanitizer shards read these lists to
# know what exists.
function(kestrun_write_target_lists)
  get_property(bench GLOBAL PROPERTY KESTRUN_BENCH_TARGETS)
  get_property(fuzz GLOBAL PROPERTY KESTRUN_FUZZ_TARGETS)
  get_property(tests GLOBAL PROPERTY KESTRUN_TEST_TARGETS)
  list(JOIN bench "\n" bench_text)
  list(JOIN fuzz "\n" fuzz_text)
  list(SORT tests)
  list(JOIN tests "\n" tests_text)
  file(WRITE "${CMAKE_BINARY_DIR}/bench-targets.txt" "${bench_text}")
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "${fuzz_text}")
  file(WRITE "${CMAKE_BINARY_DIR}/test-targets.txt" "${tests_text}\n")
endfunction()

# kestrun_embed_files(<target> SYMBOL <name> NAMESPACE <ns> FILES ...)
# Carries FILES inside <target>: `std::span<const kestrun::EmbeddedFile>
# <ns>::<name>()` (declare it in the library) returns them in the given order,
# and a change to any of them rebuilds the table.
function(kestrun_embed_files target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SYMBOL;NAMESPACE" "FILES")
  if(NOT arg_SYMBOL OR NOT arg_NAMESPACE OR NOT arg_FILES)
    message(FATAL_ERROR "kestrun_embed_files(${target}): SYMBOL, NAMESPACE and FILES are needed")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${arg_SYMBOL}.cpp")
  string(REPLACE ";" "\\;" files_arg "${arg_FILES}")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DOUT=${out}" "-DSYMBOL=${arg_SYMBOL}"
      "-DNAMESPACE=${arg_NAMESPACE}" "-DFILES=${files_arg}"
      -P "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake"
    DEPENDS ${arg_FILES} "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake"
    COMMENT "Embedding ${arg_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# kestrun_all_tests_target() makes kestrun_all_tests: every test executable,
# and through their own dependencies the programs they start, and nothing
# else (no benchmarks, no application the tests do not run). Call it once
# every test is declared; the sanitizer builds build only this.
function(kestrun_all_tests_target)
  get_property(tests GLOBAL PROPERTY KESTRUN_TEST_TARGETS)
  add_custom_target(kestrun_all_tests)
  if(tests)
    add_dependencies(kestrun_all_tests ${tests})
  endif()
endfunction()
